#include "pipeline/sources/recordings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/sources/probe.h"
#include "pipeline/sources/source_file.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/tool_commands.h"

namespace vc {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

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
    if (upper.size() != 12 || !upper.ends_with(".MP4")) {
        return std::nullopt;
    }
    const std::string_view stem = std::string_view(upper).substr(0, 8);
    GoProName name;
    name.extension = file_name.substr(8);
    name.recording = std::string(stem.substr(4, 4));
    if (!all_digits(name.recording)) {
        return std::nullopt;
    }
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
    if (name.chapter < 1 || (name.scheme == "GP" && name.chapter < 2)) {
        return std::nullopt;
    }
    return name;
}

// The file name of another chapter of the same recording.
std::string chapter_file_name(const GoProName& name, int chapter) {
    if (name.scheme == "GP") {
        return (chapter == 1 ? "GOPR" : "GP" + two_digits(chapter - 1)) + name.recording +
               name.extension;
    }
    return name.scheme + two_digits(chapter) + name.recording + name.extension;
}

// The parts of recordings grouped so far: which group each file belongs to.
class Groups {
  public:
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
            const auto& members = members_[group_of_[i]];
            if (members.front() != i) {
                continue;
            }
            Recording recording;
            for (const std::size_t member : members) {
                recording.parts.push_back(files[member]);
            }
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
            const std::string key =
                path.parent_path().string() + '/' + names[i]->scheme + names[i]->recording;
            recordings[key].emplace_back(names[i]->chapter, i);
        }
    }
    for (auto& [key, chapters] : recordings) {
        std::sort(chapters.begin(), chapters.end());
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
            numbered.emplace(std::pair{fs::path(files[i]).parent_path().string(), *number}, i);
        }
    }
    for (const auto& [place, index] : numbered) {
        const auto next = numbered.find({place.first, place.second + 1});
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
        const auto next = numbered.find({place.first, place.second + 1});
        if (next != numbered.end() && continues(files[index], files[next->second])) {
            groups.join(index, next->second);
        }
    }
}

// ffprobe's JSON answer about `file`, or nothing when it could not tell.
std::optional<nlohmann::json> ask_ffprobe(std::vector<std::string> arguments,
                                          const std::string& file, std::stop_token stop) {
    if (unreadable_source(file)) {
        return std::nullopt;
    }
    arguments.insert(arguments.begin(), {"-v", "error"});
    arguments.insert(arguments.end(), {"-of", "json"});
    const auto command = ffprobe_command(arguments, as_tool_path(file));
    const ToolResult result = run_captured(command, std::move(stop));
    if (result.outcome != ToolExit::succeeded) {
        return std::nullopt;
    }
    auto answer = nlohmann::json::parse(result.out, nullptr, false);
    if (answer.is_discarded()) {
        return std::nullopt;
    }
    return answer;
}

// What must be the same in two parts of one recording, and where its timeline lies.
struct SpannedFile {
    nlohmann::json formats = nlohmann::json::array();
    double frame_rate = 0;
    double start = 0;
    double duration = 0;
};

// How far ffprobe reads into a file whose first look found no picture parameters: enough for a
// camcorder's file cut seconds before its next key frame.
const std::vector<std::string> LONGER_LOOK = {"-probesize", "64M", "-analyzeduration", "60M"};

std::optional<SpannedFile> probe_spanned_file(const std::string& file, std::stop_token stop,
                                              bool look_further = false) {
    std::vector<std::string> arguments = look_further ? LONGER_LOOK : std::vector<std::string>{};
    arguments.insert(arguments.end(), {"-show_entries",
                                       "stream=codec_type,codec_name,width,height,pix_fmt,r_frame_"
                                       "rate,sample_rate,channels:format=start_time,duration"});
    const auto answer = ask_ffprobe(std::move(arguments), file, std::move(stop));
    if (!answer || !answer->contains("streams") || !answer->contains("format")) {
        return std::nullopt;
    }
    SpannedFile spanned;
    for (const auto& stream : (*answer)["streams"]) {
        if (stream.value("codec_type", "") == "video" && spanned.frame_rate == 0) {
            spanned.frame_rate = rate_in(stream, "r_frame_rate");
        }
        spanned.formats.push_back(stream);
    }
    const auto& format = (*answer)["format"];
    const auto start = parse_duration(format.value("start_time", ""));
    const auto duration = parse_duration(format.value("duration", ""));
    if (spanned.frame_rate <= 0 || !start || !duration) {
        return std::nullopt;
    }
    spanned.start = *start;
    spanned.duration = *duration;
    return spanned;
}

// Whether ffprobe could not read `value`: a size of 0, a format it calls "unknown", nothing.
bool unread(const nlohmann::json& value) {
    return value.is_null() || value == 0 || value == "unknown" || value == "0/0";
}

// Whether the streams `next` holds are those of `first`: the same count, and each member the
// same wherever ffprobe could read it in `next`.
bool formats_match(const nlohmann::json& first, const nlohmann::json& next) {
    if (first.size() != next.size()) {
        return false;
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
        for (const auto& [member, value] : first[i].items()) {
            const auto there = next[i].find(member);
            if (there != next[i].end() && !unread(*there) && *there != value) {
                return false;
            }
        }
    }
    return true;
}

// Whether the probe found the picture's size.
bool knows_picture_size(const SpannedFile& file) {
    for (const auto& stream : file.formats) {
        if (stream.value("codec_type", "") == "video") {
            return stream.value("width", 0) > 0 && stream.value("height", 0) > 0;
        }
    }
    return false;
}

// What tells a numbered file's place in a recording.
struct NumberedFile {
    nlohmann::json formats = nlohmann::json::array();
    double duration = 0;
    // Where the file begins by its timecode, in seconds from midnight.
    std::optional<double> timecode;
    std::optional<std::chrono::sys_seconds> recorded;
};

// "01:02:03:12" (or with ';' or '.' before the frames, as drop-frame timecode writes it) in
// seconds from midnight, at `rate` frames a second.
std::optional<double> timecode_seconds(const std::string& text, double rate) {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;
    char separator = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c%3d%n", &hours, &minutes, &seconds, &separator,
                    &frames, &consumed) != 5 ||
        static_cast<std::size_t>(consumed) != text.size() ||
        (separator != ':' && separator != ';' && separator != '.') || hours > 23 || minutes > 59 ||
        seconds > 59 || rate <= 0) {
        return std::nullopt;
    }
    return hours * 3600.0 + minutes * 60.0 + seconds + frames / std::round(rate);
}

std::optional<NumberedFile> probe_numbered_file(const std::string& file, std::stop_token stop) {
    const auto answer =
        ask_ffprobe({"-show_entries",
                     "stream=codec_type,codec_name,width,height,pix_fmt,r_frame_rate,sample_"
                     "rate,channels:stream_tags=timecode,creation_time:format=duration:"
                     "format_tags=timecode,creation_time"},
                    file, std::move(stop));
    if (!answer || !answer->contains("streams") || !answer->contains("format")) {
        return std::nullopt;
    }
    const auto& format = (*answer)["format"];
    const auto duration = parse_duration(format.value("duration", ""));
    if (!duration) {
        return std::nullopt;
    }
    NumberedFile numbered;
    numbered.duration = *duration;
    std::string timecode = tag_in(format, "timecode");
    std::string recorded = tag_in(format, "creation_time");
    double rate = 0;
    for (const auto& stream : (*answer)["streams"]) {
        const std::string type = stream.value("codec_type", "");
        if (timecode.empty()) {
            timecode = tag_in(stream, "timecode");
        }
        if (type != "video" && type != "audio") {
            continue;
        }
        if (type == "video" && rate == 0) {
            rate = rate_in(stream, "r_frame_rate");
            if (recorded.empty()) {
                recorded = tag_in(stream, "creation_time");
            }
        }
        nlohmann::json kept = stream;
        kept.erase("tags");
        numbered.formats.push_back(std::move(kept));
    }
    numbered.timecode = timecode_seconds(timecode, rate);
    numbered.recorded = parse_creation_time(recorded);
    return numbered;
}

// Whether `next` begins where `previous` ends by every clock both keep, and they keep one.
bool clocks_carry_on(const NumberedFile& previous, const NumberedFile& next) {
    constexpr double MOST = 1.0;
    constexpr double DAY = 24 * 3600.0;
    bool compared = false;
    if (previous.timecode && next.timecode) {
        // A timecode passes midnight back to 00:00:00:00.
        const double gap =
            std::remainder(*next.timecode - (*previous.timecode + previous.duration), DAY);
        if (std::abs(gap) > MOST) {
            return false;
        }
        compared = true;
    }
    if (previous.recorded && next.recorded) {
        const double gap =
            std::chrono::duration<double>(*next.recorded - *previous.recorded).count() -
            previous.duration;
        if (std::abs(gap) > MOST) {
            return false;
        }
        compared = true;
    }
    return compared;
}

// Whether the GoPro chapter `next` carries on `previous`: the same formats, a timecode that runs
// on where both keep one, and recording times no farther apart than the two chapters last. A
// camera stamps each chapter the same way, at its start, its end or between, so that two chapters
// of one recording are stamped at most both their lengths apart; without either clock their
// names and formats are all there is to go by.
bool chapters_continue(const std::optional<NumberedFile>& previous,
                       const std::optional<NumberedFile>& next) {
    constexpr double MOST = 1.0;
    constexpr double DAY = 24 * 3600.0;
    if (!previous || !next || previous->formats != next->formats) {
        return false;
    }
    if (previous->timecode && next->timecode &&
        std::abs(std::remainder(*next->timecode - (*previous->timecode + previous->duration),
                                DAY)) > MOST) {
        return false;
    }
    if (previous->recorded && next->recorded) {
        const double apart =
            std::chrono::duration<double>(*next->recorded - *previous->recorded).count();
        return apart >= -MOST && apart <= previous->duration + next->duration + MOST;
    }
    return true;
}

bool numbered_files_continue(const std::optional<NumberedFile>& previous,
                             const std::optional<NumberedFile>& next) {
    return previous && next && previous->formats == next->formats &&
           clocks_carry_on(*previous, *next);
}

// The decoding times of the picture packets ffprobe reads in `interval` of `file`.
std::vector<double> picture_decode_times(const std::string& file, const std::string& interval,
                                         std::stop_token stop) {
    std::vector<double> times;
    const auto answer = ask_ffprobe(
        {"-select_streams", "v:0", "-read_intervals", interval, "-show_entries", "packet=dts_time"},
        file, std::move(stop));
    if (answer && answer->contains("packets")) {
        for (const auto& packet : (*answer)["packets"]) {
            if (const auto time = parse_duration(packet.value("dts_time", ""))) {
                times.push_back(*time);
            }
        }
    }
    return times;
}

// "5.240": a time as ffprobe reads it, whatever the locale.
std::string seconds_text(double seconds) {
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), std::max(seconds, 0.0),
                                   std::chars_format::fixed, 3)
                         .ptr;
    return std::string(text.data(), end);
}

// MPEG transport streams count time in 33 bits of a 90 kHz clock, which wraps.
constexpr double TRANSPORT_CLOCK_WRAP = 8589934592.0 / 90000.0;

// A spanned file as ffprobe reads it, looking further into a file whose first look found no
// picture size (one cut far from its next key frame).
std::optional<SpannedFile> look_into_spanned_file(const std::string& file, std::stop_token stop) {
    auto spanned = probe_spanned_file(file, stop);
    if (spanned && !knows_picture_size(*spanned)) {
        spanned = probe_spanned_file(file, stop, true);
    }
    return spanned;
}

// Whether the spanned file `next` (read as `after`) carries on `previous` (read as `before`).
bool spanned_files_continue(const std::string& previous, const std::optional<SpannedFile>& before,
                            const std::string& next, const std::optional<SpannedFile>& after,
                            std::stop_token stop) {
    if (!before || !after || !formats_match(before->formats, after->formats)) {
        return false;
    }
    // The last seconds of the earlier file, and the first picture of the later one.
    const std::string end_of_before = seconds_text(before->start + before->duration - 2) + "%";
    const auto last = picture_decode_times(previous, end_of_before, stop);
    const auto first = picture_decode_times(next, "%+#1", stop);
    if (last.empty() || first.empty()) {
        return false;
    }
    double gap = first.front() - *std::max_element(last.begin(), last.end());
    if (gap < -TRANSPORT_CLOCK_WRAP / 2) {
        gap += TRANSPORT_CLOCK_WRAP;
    }
    const double frame = 1 / before->frame_rate;
    return gap > 0 && gap <= 2 * frame + 0.001;
}

// What `probe` gives for `file`, asked once for each file.
template <typename Answer, typename Probe>
const Answer& asked_once(std::map<std::string, Answer>& known, const std::string& file,
                         Probe probe) {
    auto found = known.find(file);
    if (found == known.end()) {
        found = known.emplace(file, probe(file)).first;
    }
    return found->second;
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

bool is_transport_stream(const std::string& path) {
    const std::string extension = uppercase(fs::path(path).extension().string());
    return extension == ".MTS" || extension == ".M2TS" || extension == ".TS";
}

std::optional<int> avchd_number_of(const std::string& path) {
    const fs::path file(path);
    const std::string name = uppercase(file.filename().string());
    const auto dot = name.find('.');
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
    recordings_among(files, [&asked](const std::string&, const std::string&) {
        asked = true;
        return false;
    });
    return asked;
}

bool spanned_file_continues(const std::string& previous, const std::string& next,
                            std::stop_token stop) {
    return spanned_files_continue(previous, look_into_spanned_file(previous, stop), next,
                                  look_into_spanned_file(next, stop), stop);
}

bool numbered_file_continues(const std::string& previous, const std::string& next,
                             std::stop_token stop) {
    return numbered_files_continue(probe_numbered_file(previous, stop),
                                   probe_numbered_file(next, stop));
}

bool gopro_chapter_continues(const std::string& previous, const std::string& next,
                             std::stop_token stop) {
    return chapters_continue(probe_numbered_file(previous, stop), probe_numbered_file(next, stop));
}

ContinuesRecording continues_by_look(std::stop_token stop) {
    // A file in the middle of a recording is compared with the one before it and the one after:
    // it is read once.
    struct Known {
        std::map<std::string, std::optional<SpannedFile>> spanned;
        std::map<std::string, std::optional<NumberedFile>> numbered;
    };
    auto known = std::make_shared<Known>();
    return [known, stop](const std::string& previous, const std::string& next) {
        if (is_transport_stream(previous) && is_transport_stream(next)) {
            const auto look = [&stop](const std::string& file) {
                return look_into_spanned_file(file, stop);
            };
            const auto& before = asked_once(known->spanned, previous, look);
            return spanned_files_continue(previous, before, next,
                                          asked_once(known->spanned, next, look), stop);
        }
        const auto look = [&stop](const std::string& file) {
            return probe_numbered_file(file, stop);
        };
        const auto& before = asked_once(known->numbered, previous, look);
        const auto& after = asked_once(known->numbered, next, look);
        if (gopro_chapter_of(previous) && gopro_chapter_of(next)) {
            return chapters_continue(before, after);
        }
        return numbered_files_continue(before, after);
    };
}

std::optional<NumberedName> numbered_name_of(const std::string& path) {
    const fs::path file(path);
    const std::string name = file.filename().string();
    // A recorder's numbered files ("ZOOM0001.WAV") are takes of their own, never one split.
    if (parse_gopro_name(name) || avchd_number_of(path) || is_sound_file_name(name)) {
        return std::nullopt;
    }
    const std::string stem = uppercase(file.stem().string());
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
