#include "pipeline/sources/recordings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/media/probe.h"
#include "pipeline/media/source_file.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/tool_commands.h"

// Whether two files carry one recording on, by a look into them: the formats they hold, and the
// clocks and timelines that run from one into the next.
namespace vc {
namespace {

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

}  // namespace vc
