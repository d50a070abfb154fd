/*
 * Sorts a list of paths into recordings by file name first and by the caller's `continues` second.
 * Three passes each recognise one naming pattern, line up the files whose numbers follow each
 * other, and ask `continues` about each such pair. A yes merges the two files in a shared Groups
 * object, which works on positions in the input list and is read out once all passes have run. The
 * three patterns exclude one another, so a file is handled by one pass at most, and a file that no
 * pass joins comes out as a recording of one part.
 */
#include "pipeline/sources/recordings.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/sources/inputs.h"

namespace vc {

namespace fs = std::filesystem;

namespace {

// False for empty text, so a true result means there is a digit to convert. The parameter is
// unsigned char because std::isdigit is undefined for negative values, which a plain char holding
// a non-ASCII byte can have.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Pads but never cuts: 7 gives "07" and 12 gives "12". The callers here pass 1 to 99, which keeps
// the built names at the length parse_gopro_name expects.
std::string two_digits(int number) {
    return (number < 10 ? "0" : "") + std::to_string(number);
}

// A GoPro file name taken apart: "GX020042.MP4" is chapter 2 of recording "0042" in the "GX"
// scheme; "GOPR0042.MP4" chapter 1 and "GP010042.MP4" chapter 2 of the older "GP" scheme.
struct GoProName {
    std::string scheme;     // "GH", "GX" or "GP"
    std::string recording;  // the four digits
    std::string extension;  // as written (".MP4")
    int chapter = 0;
};

std::optional<GoProName> parse_gopro_name(const std::string& file_name) {
    const std::string upper = uppercase(file_name);
    // Four letters or digits, the four-digit recording number and ".MP4" make exactly 12
    // characters, so the fixed offsets below stay in range.
    if (upper.size() != 12 || !upper.ends_with(".MP4")) {
        return std::nullopt;
    }
    const std::string_view stem = std::string_view(upper).substr(0, 8);
    GoProName name;
    // Cut from the name as given, not from the upper-case copy: "gx020042.mp4" keeps ".mp4", and
    // names rebuilt for its siblings end the same way.
    name.extension = file_name.substr(8);
    name.recording = std::string(stem.substr(4, 4));
    if (!all_digits(name.recording)) {
        return std::nullopt;
    }
    // Has to come before the general case: "GOPR" has "PR" where the other names have their
    // chapter digits, and would be turned down there.
    if (stem.starts_with("GOPR")) {
        name.scheme = "GP";
        name.chapter = 1;
        return name;
    }
    const std::string_view letters = stem.substr(0, 2);
    const std::string_view chapter = stem.substr(2, 2);
    if ((letters != "GH" && letters != "GX" && letters != "GP") || !all_digits(chapter)) {
        return std::nullopt;
    }
    const int number = std::stoi(std::string(chapter));
    name.scheme = std::string(letters);
    // The older scheme numbers the chapters after GOPRnnnn from 01, the newer from its first.
    name.chapter = name.scheme == "GP" ? number + 1 : number;
    // Drops a chapter number of 00: "GX000042.MP4" would be chapter 0, and "GP000042.MP4" would
    // become chapter 1, which belongs to "GOPR0042.MP4".
    if (name.chapter < 1 || (name.scheme == "GP" && name.chapter < 2)) {
        return std::nullopt;
    }
    return name;
}

// The file name of another chapter of the same recording.
std::string chapter_file_name(const GoProName& name, int chapter) {
    // Undoes the shift made in parsing: chapter 3 of the "GP" scheme is written "GP02", while
    // chapter 3 of "GX" is "GX03".
    if (name.scheme == "GP") {
        return (chapter == 1 ? "GOPR" : "GP" + two_digits(chapter - 1)) + name.recording +
               name.extension;
    }
    return name.scheme + two_digits(chapter) + name.recording + name.extension;
}

// The parts of recordings grouped so far: which group each file belongs to.
class Groups {
  public:
    // Each file starts as the only member of a group with its own index. From then on group_of_[i]
    // names a group whose members include i, so that list is never empty.
    explicit Groups(std::size_t count) : group_of_(count) {
        for (std::size_t i = 0; i < count; ++i) {
            group_of_[i] = i;
            members_.push_back({i});
        }
        warnings_.resize(count);
    }

    // Moves file `later` into the group of file `earlier`, after its parts.
    void join(std::size_t earlier, std::size_t later) {
        const std::size_t to = group_of_[earlier];
        const std::size_t from = group_of_[later];
        // Files already together are left alone. This also keeps the loop below from appending to
        // the very vector it walks, which would invalidate its iterators.
        if (to == from) {
            return;
        }
        for (const std::size_t member : members_[from]) {
            members_[to].push_back(member);
            group_of_[member] = to;
        }
        members_[from].clear();
    }

    void warn(std::size_t file, std::string warning) { warnings_[file] = std::move(warning); }

    // The recordings, each where its first part stood.
    std::vector<Recording> recordings(const std::vector<std::string>& files) const {
        std::vector<Recording> found;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // A group is written out only when the loop reaches its first part. With GX020042.MP4
            // at index 0 joined to GX010042.MP4 at index 1, the members are {1, 0}: index 0 is
            // skipped and index 1 yields both parts in chapter order.
            const auto& members = members_[group_of_[i]];
            if (members.front() != i) {
                continue;
            }
            Recording recording;
            for (const std::size_t member : members) {
                recording.parts.push_back(files[member]);
            }
            // Only the first part's warning is passed on. The GoPro pass warns about a file
            // instead of joining it to an earlier one, so a warned file does stand first in its
            // group.
            recording.warning = warnings_[i];
            found.push_back(std::move(recording));
        }
        return found;
    }

  private:
    std::vector<std::size_t> group_of_;
    std::vector<std::vector<std::size_t>> members_;
    std::vector<std::string> warnings_;
};

void group_gopro_chapters(const std::vector<std::string>& files,
                          const ContinuesRecording& continues, Groups& groups) {
    // By folder, scheme and recording number: the chapters (with their file's index) in order.
    std::map<std::string, std::vector<std::pair<int, std::size_t>>> recordings;
    std::vector<std::optional<GoProName>> names(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path path(files[i]);
        names[i] = parse_gopro_name(path.filename().string());
        if (names[i]) {
            // The folder is part of the key, so equal names in two folders are never compared. The
            // scheme is too, which keeps GH and GX files with the same digits apart.
            const std::string key =
                path.parent_path().string() + '/' + names[i]->scheme + names[i]->recording;
            recordings[key].emplace_back(names[i]->chapter, i);
        }
    }
    for (auto& [key, chapters] : recordings) {
        // Orders by chapter, then by input position where two files claim the same chapter.
        std::sort(chapters.begin(), chapters.end());
        // Zero means no chapter has been seen yet; parsed chapters start at 1, so it cannot be
        // mistaken for one.
        int previous = 0;
        std::size_t previous_index = 0;
        for (const auto& [chapter, index] : chapters) {
            const GoProName& name = *names[index];
            if (chapter == previous + 1 && previous != 0) {
                // Two recordings can share a number (a card used in two cameras, a counter
                // reset): the names alone do not make them one.
                if (continues(files[previous_index], files[index])) {
                    groups.join(previous_index, index);
                } else {
                    groups.warn(index, chapter_file_name(name, chapter) + " is named as chapter " +
                                           std::to_string(chapter) +
                                           " of a GoPro recording but does not carry on " +
                                           chapter_file_name(name, previous) +
                                           " (its recording time, timecode or format differs); "
                                           "it is converted without the chapters before it.");
                }
            } else {
                // Reached by the first chapter found, after a gap, and for a repeated chapter.
                // Chapters 1, 2 and 4 warn at 4 that 3 is missing; 2 and 3 alone warn at 2 that 1
                // is missing, and 3 can still join 2. A repeated chapter stays on its own without
                // a warning.
                if (chapter != 1 && chapter != previous) {
                    const int missing = previous + 1;
                    groups.warn(
                        index,
                        chapter_file_name(name, chapter) + " is chapter " +
                            std::to_string(chapter) + " of a GoPro recording whose chapter " +
                            std::to_string(missing) + " (" + chapter_file_name(name, missing) +
                            ") is missing; it is converted without the chapters before it.");
                }
            }
            // Moves on even when the pair was refused, so chapter 3 is compared with chapter 2
            // whether or not 2 joined 1.
            previous = chapter;
            previous_index = index;
        }
    }
}

void group_spanned_avchd(const std::vector<std::string>& files, const ContinuesRecording& continues,
                         Groups& groups) {
    std::map<std::pair<std::string, int>, std::size_t> numbered;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (const auto number = avchd_number_of(files[i])) {
            // emplace keeps the first file for a number: with 00001.MTS and 00001.M2TS in one
            // folder, the later one is not paired and stays by itself.
            numbered.emplace(std::pair{fs::path(files[i]).parent_path().string(), *number}, i);
        }
    }
    for (const auto& [place, index] : numbered) {
        const auto next = numbered.find({place.first, place.second + 1});
        // Links chain through the groups: once 1 and 2 are joined, joining 2 and 3 adds 3 to the
        // group that 1 began. A refused pair splits the run at that point only.
        if (next != numbered.end() && continues(files[index], files[next->second])) {
            groups.join(index, next->second);
        }
    }
}

void group_numbered_files(const std::vector<std::string>& files,
                          const ContinuesRecording& continues, Groups& groups) {
    std::map<std::pair<std::string, long>, std::size_t> numbered;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (const auto name = numbered_name_of(files[i])) {
            numbered.emplace(std::pair{name->series, name->number}, i);
        }
    }
    for (const auto& [place, index] : numbered) {
        // The digit count is part of the series, so counting does not run across a change of
        // width: after MVI_9999 comes 10000, which no four-digit name in that series can match.
        const auto next = numbered.find({place.first, place.second + 1});
        if (next != numbered.end() && continues(files[index], files[next->second])) {
            groups.join(index, next->second);
        }
    }
}

}  // namespace

std::optional<ChapterName> gopro_chapter_of(const std::string& path) {
    const fs::path file(path);
    const auto name = parse_gopro_name(file.filename().string());
    if (!name) {
        return std::nullopt;
    }
    return ChapterName{(file.parent_path() / (name->scheme + name->recording)).string(),
                       name->chapter, chapter_file_name(*name, 1)};
}

std::optional<int> avchd_number_of(const std::string& path) {
    const fs::path file(path);
    const std::string name = uppercase(file.filename().string());
    const auto dot = name.find('.');
    // The first dot must follow exactly five characters, so a name without a dot or with a second
    // extension fails here or at the comparison below. A file outside a STREAM folder is refused
    // too, and may then count as a numbered name instead.
    if (dot != 5 || uppercase(file.parent_path().filename().string()) != "STREAM") {
        return std::nullopt;
    }
    const std::string extension = name.substr(dot);
    if ((extension != ".MTS" && extension != ".M2TS") || !all_digits(name.substr(0, 5))) {
        return std::nullopt;
    }
    return std::stoi(name.substr(0, 5));
}

bool names_pair_only_by_look(const std::vector<std::string>& files) {
    bool asked = false;
    // Runs the real grouping for its questions alone and throws the result away, so the answer
    // cannot drift from what recordings_among would ask.
    recordings_among(files, [&asked](const std::string&, const std::string&) {
        asked = true;
        return false;
    });
    return asked;
}

std::optional<NumberedName> numbered_name_of(const std::string& path) {
    const fs::path file(path);
    const std::string name = file.filename().string();
    // A recorder's numbered files ("ZOOM0001.WAV") are takes of their own, never one split.
    if (parse_gopro_name(name) || avchd_number_of(path) || is_sound_file_name(name)) {
        return std::nullopt;
    }
    const std::string stem = uppercase(file.stem().string());
    // Finds the last run of digits from its end backwards. In "MVI_0042" the end is 7 and the last
    // non-digit before it is at 3, so the run starts at 4 and has 4 digits. "DSC0042_2" is
    // refused, because its last run is just "2".
    const std::size_t end = stem.find_last_of("0123456789");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t before = stem.find_last_not_of("0123456789", end);
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    const std::size_t digits = end + 1 - start;
    // Four digits at least, as cameras count, and few enough to add one to.
    if (digits < 4 || digits > 9) {
        return std::nullopt;
    }
    NumberedName numbered;
    numbered.number = std::stol(stem.substr(start, digits));
    // For "/card/MVI_0042.MOV" this gives "/card/MVI_#4#.MOV". The number itself is left out, so
    // that neighbours share the key.
    numbered.series = file.parent_path().string() + '/' + stem.substr(0, start) + '#' +
                      std::to_string(digits) + '#' + stem.substr(end + 1) +
                      uppercase(file.extension().string());
    return numbered;
}

std::vector<Recording> recordings_among(const std::vector<std::string>& files,
                                        const ContinuesRecording& continues) {
    Groups groups(files.size());
    group_gopro_chapters(files, continues, groups);
    group_spanned_avchd(files, continues, groups);
    group_numbered_files(files, continues, groups);
    return groups.recordings(files);
}

}  // namespace vc
