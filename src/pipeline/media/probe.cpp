/*
 * Finds out what a media file holds, by running ffprobe or by reading the file in the program
 * itself, and turns the JSON answer into a SourceInfo. The main path first turns away unreadable
 * files, starts a side read of the first frames, sorts the answer's streams by type, then takes
 * the length, the encryption and the recording tags; what is read from inside the stream comes
 * last, because it fills gaps the tags left. Small readers beneath it take single values out of
 * the JSON and give zero or empty text when a key is absent. A recording in several parts is
 * probed part by part and its lengths added up.
 */
#include "pipeline/media/probe.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/media/file_description.h"
#include "pipeline/media/first_pictures.h"
#include "pipeline/media/source_file.h"
#include "pipeline/media/stream_metadata.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/tool_commands.h"

namespace vc {
namespace {

// ffprobe may print chatter from hardware-decoder probing on some boards; it is noise to users.
std::string filtered_error_text(const std::string& err) {
    // Noise lines are dropped whole and the rest rejoined without a trailing newline, so an answer
    // of nothing but noise becomes empty text and video_probe prints no Stderr line for it.
    std::string kept;
    bool first = true;
    for (const auto& line : split_lines(err)) {
        if (line.find("mpp_soc") != std::string::npos ||
            line.find("mpp_platform") != std::string::npos) {
            continue;
        }
        if (!first) {
            kept += '\n';
        }
        kept += line;
        first = false;
    }
    return kept;
}

std::vector<std::string> stream_query(const std::string& selector, const std::string& fields,
                                      const std::string& file_path) {
    return ffprobe_command({"-v", "error", "-select_streams", selector, "-show_entries",
                            "stream=" + fields, "-of", "json"},
                           as_tool_path(file_path));
}

// More than a message: video_probe hands this exact text back as the problem, and probe_source
// compares with it to set ffprobe_missing. Another wording at either place would break that test.
constexpr const char* FFPROBE_MISSING =
    "ffprobe not found. Please ensure FFmpeg is installed and in your PATH.";
const std::string FFPROBE_NOT_FOUND = std::string("Error: ") + FFPROBE_MISSING;

std::string not_found_description(const std::string& program) {
    return "[Errno " + std::to_string(ENOENT) + "] " + std::strerror(ENOENT) + ": '" + program +
           "'";
}

// The protocol ffprobe refused to open for the file ("http" from "Protocol 'http' not on
// whitelist 'file,pipe'!"): the file is a playlist or list of addresses elsewhere.
std::optional<std::string> refused_protocol(const std::string& errors) {
    constexpr std::string_view start = "Protocol '";
    for (const auto& line : split_lines(errors)) {
        // For "Protocol 'http' not on whitelist", `at` is 0 and the opening text is 10 characters
        // long, so the closing quote is found at 14 and the name is the 4 characters from 10. A
        // line without the opening text leaves `end` at npos and is passed over.
        const size_t at = line.find(start);
        const size_t end = at == std::string::npos ? at : line.find('\'', at + start.size());
        if (end != std::string::npos && line.find("not on whitelist", end) != std::string::npos) {
            return line.substr(at + start.size(), end - at - start.size());
        }
    }
    return std::nullopt;
}

// The last line of ffprobe's error text, with the file named: ffprobe usually starts its line with
// the path already. `otherwise` when it said nothing.
std::string explanation_of(const std::string& errors, const std::string& otherwise,
                           const std::string& file_path) {
    // Looked for in every line before the last one is taken, because the refusal need not be the
    // last thing ffprobe said.
    if (const auto protocol = refused_protocol(errors)) {
        return "'" + file_path + "' refers to other addresses (" + *protocol +
               "); only files on this computer are read.";
    }
    const std::string line = last_nonblank_line(errors);
    if (line.empty()) {
        return "'" + file_path + "': " + otherwise;
    }
    // `file_path` must be spelled as the tool was given it, or the search misses it and the path
    // appears twice in the message. Both callers therefore pass the tool path.
    return line.find(file_path) != std::string::npos ? line : "'" + file_path + "': " + line;
}

// Runs a probe command and parses its JSON. When the tool is missing or fails, the result is
// empty, `problem` holds the reason and the console has been told. Error text from a run that
// succeeded is printed too but does not fail the probe. Output that is not JSON throws nlohmann's
// parse error to the caller.
std::optional<nlohmann::json> video_probe(const std::vector<std::string>& command,
                                          std::stop_token stop, Console& console,
                                          std::string& problem) {
    // The path is read back from the command itself, so a command passed here must end with the
    // file.
    const std::string& file_path = command.back();
    const auto result = run_captured(command, stop);
    if (result.outcome == ToolExit::not_found) {
        console.error(FFPROBE_NOT_FOUND);
        problem = FFPROBE_MISSING;
        return std::nullopt;
    }
    require_text(result);
    const std::string errors = filtered_error_text(result.err);
    if (result.outcome == ToolExit::failed) {
        console.error("Error running ffprobe: " + result.description());
    }
    if (!errors.empty()) {
        console.error("ffprobe Stderr: " + errors);
    }
    if (result.outcome == ToolExit::failed) {
        problem = explanation_of(errors, result.description(), file_path);
        return std::nullopt;
    }
    return nlohmann::json::parse(result.out);
}

// The source probe's answer read in the program itself; what the libraries said of a file they
// could not read goes where ffprobe's error text would.
std::optional<nlohmann::json> described_source(const std::string& file_path, std::stop_token stop,
                                               Console& console, std::string& problem) {
    const std::string tool_path = as_tool_path(file_path);
    auto described =
        describe_file(tool_path, DescribedParts{.packets = SOURCE_PACKETS_READ}, std::move(stop));
    if (described) {
        return std::move(described.value());
    }
    // A stop is not an error of the file: its reason is kept as the problem, but nothing is
    // printed.
    if (described.failure().kind == FailureKind::stopped) {
        problem = described.reason();
        return std::nullopt;
    }
    problem = explanation_of(described.reason(), "could not be read", tool_path);
    console.error("Error: " + problem);
    return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> get_video_info(const std::string& file_path, std::stop_token stop,
                                             Console& console) {
    // Needed by video_probe's signature and then dropped; the console has already been given the
    // failure.
    std::string problem;
    return video_probe(
        stream_query("v:0", "codec_name,width,height,avg_frame_rate,duration_ts,bit_rate,pix_fmt",
                     file_path),
        std::move(stop), console, problem);
}

std::optional<nlohmann::json> get_audio_info(const std::string& file_path, std::stop_token stop,
                                             Console& console) {
    const auto result = run_captured(
        stream_query("a:0", "codec_name,sample_rate,channels,bit_rate", file_path), stop);
    if (result.outcome == ToolExit::not_found) {
        console.error(FFPROBE_NOT_FOUND);
        return std::nullopt;
    }
    require_text(result);
    if (result.outcome == ToolExit::failed) {
        // Unlike video_probe, this prints ffprobe's error text unfiltered, and says nothing of it
        // when the run succeeded.
        console.error("Error running ffprobe: " + result.description() + "\nStderr: " + result.err);
        return std::nullopt;
    }
    return nlohmann::json::parse(result.out);
}

// No stream is selected, so one run describes them all and probe_source sorts them by codec_type.
// A field that is read further down, such as field_order or the rotation side data, has to be
// named here, or ffprobe leaves it out and the readers take it for absent.
std::vector<std::string> source_probe_command(const std::string& file_path) {
    return ffprobe_command(
        {"-v", "error", "-show_entries",
         "stream=index,codec_type,codec_name,codec_tag_string,profile,width,height,pix_fmt,bit_"
         "rate,"
         "avg_frame_rate,"
         "r_frame_rate,"
         "duration,nb_frames,color_transfer,color_primaries,color_space,field_order,"
         "sample_aspect_ratio,sample_fmt,sample_rate,channels,bits_per_sample,"
         "bits_per_raw_sample:stream_side_data=rotation,side_data_type:stream_disposition="
         "attached_pic:stream_tags=creation_time,rotate:packet=stream_index:packet_side_data="
         "side_data_type:format=duration,start_time:format_tags",
         // The first packets show whether the streams are encrypted.
         "-read_intervals", "%+#" + std::to_string(SOURCE_PACKETS_READ), "-of", "json"},
        as_tool_path(file_path));
}

// Reads a whole number that may be given as a number or as text, since ffprobe writes some, such
// as bit_rate, in quotes. Text is read up to its first non-digit, so "24 bits" gives 24; an absent
// key, text without leading digits or one too large for an int gives 0, which callers take as
// unknown.
int number_in(const nlohmann::json& stream, const char* key) {
    const auto it = stream.find(key);
    if (it == stream.end()) {
        return 0;
    }
    if (it->is_number_integer()) {
        return it->get<int>();
    }
    if (it->is_string()) {
        int value = 0;
        const std::string& text = it->get_ref<const std::string&>();
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }
    return 0;
}

// Reads a rate written as a fraction or a plain number: "30000/1001" gives about 29.97 and "25" is
// divided by the initial 1. "0/0", which ffprobe writes for an unknown rate, gives 0, because the
// denominator is tested before the division is made.
double rate_in(const nlohmann::json& stream, const char* key) {
    const std::string text = stream.value(key, "");
    const auto slash = text.find('/');
    double num = 0;
    double den = 1;
    if (slash == std::string::npos) {
        std::from_chars(text.data(), text.data() + text.size(), num);
    } else {
        std::from_chars(text.data(), text.data() + slash, num);
        std::from_chars(text.data() + slash + 1, text.data() + text.size(), den);
    }
    return den > 0 && std::isfinite(num / den) ? num / den : 0;
}

namespace {

bool is_cover_picture(const nlohmann::json& stream) {
    const auto disposition = stream.find("disposition");
    return disposition != stream.end() && disposition->is_object() &&
           number_in(*disposition, "attached_pic") != 0;
}

}  // namespace

// The larger of the two stated depths, raised to 32 for samples stored as s32 or s32p: a stream
// that states 24 bits in s32 samples gives 32. The result is 0 when the stream states no depth and
// its format is another one, as with compressed audio decoded to floats.
int audio_source_bits(const nlohmann::json& stream) {
    int bits =
        std::max(number_in(stream, "bits_per_raw_sample"), number_in(stream, "bits_per_sample"));
    const auto format = stream.find("sample_fmt");
    if (format != stream.end() && format->is_string() &&
        format->get_ref<const std::string&>().starts_with("s32")) {
        bits = std::max(bits, 32);
    }
    return bits;
}

Scan scan_of(const nlohmann::json& stream) {
    const std::string order = stream.value("field_order", "");
    if (order == "tt" || order == "tb") {
        return Scan::top_field_first;
    }
    if (order == "bb" || order == "bt") {
        return Scan::bottom_field_first;
    }
    // An absent or unknown order ends here as well, so this answer can mean that the stream said
    // nothing. That is why probe_source then adds the first frames' flags.
    return Scan::progressive;
}

std::string scan_text(Scan scan) {
    switch (scan) {
        case Scan::top_field_first:
            return "top field first";
        case Scan::bottom_field_first:
            return "bottom field first";
        case Scan::progressive:
            break;
    }
    return "progressive";
}

// Works out the bits per sample from the format's name, in steps that depend on their order: the
// byte order is cut off first so that digits stand at the end, then names that break the pattern
// are settled, then the trailing number is read. "yuv420p10le" becomes "yuv420p10" and gives 10;
// an empty or unfamiliar name gives 8.
int pix_fmt_bit_depth(const std::string& pix_fmt) {
    std::string name = pix_fmt;
    if (name.ends_with("le") || name.ends_with("be")) {
        name.resize(name.size() - 2);
    }
    // Packed 16-bit-per-sample formats name the bits of the whole pixel.
    for (const char* wide : {"rgb48", "bgr48", "rgba64", "bgra64", "ya16"}) {
        if (name == wide) {
            return 16;
        }
    }
    // The semi-planar formats name layout and depth together: "p010" is 4:2:0 in 10 bits.
    if (name.size() == 4 && name[0] == 'p' &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(c); })) {
        // The first digit names the layout and the other two the depth: "p010" gives "10" and
        // "p416" gives "16". The test above has made sure that they are digits, so stoi cannot
        // throw.
        return std::stoi(name.substr(2));
    }
    // Elsewhere the depth is the number at the end ("yuv420p10", "gbrp12", "gray10", "x2rgb10");
    // other trailing numbers are layouts ("rgb565", "nv12").
    std::size_t start = name.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) {
        --start;
    }
    // Stays 0 when the name has no digits at its end, as in "yuv420p", and the range test below
    // turns that into 8.
    int bits = 0;
    std::from_chars(name.data() + start, name.data() + name.size(), bits);
    // What stands before the number tells a depth from a layout: in "yuv420p10" it is a 'p', in
    // "nv12" a 'v', so the 12 is ignored and the answer is 8. The `start > 0` test guards the look
    // at the character before, for names that are empty or all digits.
    const bool depth_suffix = start > 0 && (name[start - 1] == 'p' || name.starts_with("gray") ||
                                            name.starts_with("x2") || name.starts_with("xyz"));
    return depth_suffix && bits > 8 && bits <= 16 ? bits : 8;
}

int video_bit_depth(const nlohmann::json& stream) {
    // The stream's own figure wins over the format's name, because 10-bit pictures may be held in
    // a wider format. A value outside 1 to 16 is ignored, and a missing pix_fmt ends as 8.
    const int raw = number_in(stream, "bits_per_raw_sample");
    if (raw > 0 && raw <= 16) {
        return raw;
    }
    return pix_fmt_bit_depth(stream.value("pix_fmt", ""));
}

// Gives empty text for a missing tag, a tag that is not text, or an object without tags. A null
// JSON value is accepted too, which probe_source relies on when the answer has no format section.
std::string tag_in(const nlohmann::json& object, const char* key) {
    const auto tags = object.is_object() ? object.find("tags") : object.end();
    if (!object.is_object() || tags == object.end() || !tags->is_object()) {
        return {};
    }
    const auto value = tags->find(key);
    return value != tags->end() && value->is_string() ? value->get<std::string>() : std::string();
}

namespace {

bool has_side_data(const nlohmann::json& object, const char* type) {
    const auto list = object.is_object() ? object.find("side_data_list") : object.end();
    if (!object.is_object() || list == object.end() || !list->is_array()) {
        return false;
    }
    return std::any_of(list->begin(), list->end(), [type](const nlohmann::json& data) {
        return data.is_object() && data.value("side_data_type", "") == type;
    });
}

// Common Encryption shows as each packet's "Encryption info", and in a file that names its keys'
// systems as the streams' "Encryption initialization data".
bool is_encrypted(const nlohmann::json& answer) {
    // One match in either list is enough. The "packets" list is there because the source probe
    // also asks for the first SOURCE_PACKETS_READ packets.
    for (const auto& [key, type] : {std::pair{"packets", "Encryption info"},
                                    std::pair{"streams", "Encryption initialization data"}}) {
        const auto list = answer.find(key);
        if (list != answer.end() && list->is_array() &&
            std::any_of(list->begin(), list->end(), [wanted = type](const nlohmann::json& item) {
                return has_side_data(item, wanted);
            })) {
            return true;
        }
    }
    return false;
}

// Fills the recording time and the camera from tags, best source first. `video` is the array
// probe_source built, so it may be empty and its first entry is the picture's stream.
void read_recording_tags(const nlohmann::json& format, const nlohmann::json& video,
                         SourceInfo& info) {
    // Apple's creationdate keeps the phone's zone and the moment the recording began, where
    // creation_time is when the file was finished.
    std::optional<RecordedTime> recorded =
        parse_recorded_time(tag_in(format, "com.apple.quicktime.creationdate"));
    if (!recorded) {
        recorded = parse_recorded_time(tag_in(format, "creation_time"));
    }
    if (!recorded && !video.empty()) {
        recorded = parse_recorded_time(tag_in(video[0], "creation_time"));
    }
    if (recorded) {
        info.recorded = recorded->when;
        info.recorded_clock = recorded->clock;
    }
    // The checks must come before the lookup: `format` is const, and reading a missing key from a
    // const JSON object with [] is undefined.
    if (format.is_object() && format.contains("tags") && format["tags"].is_object()) {
        for (const auto& [key, value] : format["tags"].items()) {
            info.quicktime_keys = info.quicktime_keys || key.starts_with("com.apple.quicktime.");
        }
    }
    // Make and model are taken together from one family of keys. If the prefixed keys give just a
    // make, the plain "model" is not read, so the pair never mixes two sources.
    for (const std::string prefix : {"com.apple.quicktime.", ""}) {
        if (info.camera_make.empty() && info.camera_model.empty()) {
            info.camera_make = tag_in(format, (prefix + "make").c_str());
            info.camera_model = tag_in(format, (prefix + "model").c_str());
        }
    }
}

// What ffprobe found no tag for, read from inside the stream.
void read_stream_tags(const std::string& file_path, std::stop_token stop, SourceInfo& info) {
    const bool has_camera = !info.camera_make.empty() || !info.camera_model.empty();
    // With both time and camera known there is nothing left to fill, and the stream need not be
    // read at all.
    if (info.recorded && has_camera) {
        return;
    }
    const auto found = read_stream_metadata(file_path, std::move(stop));
    if (!found) {
        return;
    }
    if (!info.recorded) {
        if (const auto recorded = parse_recorded_time(found->recorded)) {
            info.recorded = recorded->when;
            info.recorded_clock = recorded->clock;
        }
    }
    // `has_camera` was settled before the read, so tags found earlier are never overwritten. A
    // make is required: a model alone from the stream is not taken.
    if (!has_camera && !found->make.empty()) {
        info.camera_make = found->make;
        info.camera_model = found->model;
        info.camera_in_stream = true;
    }
}

// The first decoded frames' scan flags, read beside the source probe: a stream that says nothing
// of its fields (DV, some MPEG-2) still flags them in its pictures, and most streams give no field
// order. The read is thrown away when the stream turns out to give its own.
class FirstFramesRead {
  public:
    // The thread writes to this object through `this`, so the object must stay where it was built.
    // It holds its own copy of the path, and the caller's stop token is what can end the read
    // early.
    FirstFramesRead(const std::string& file_path, std::stop_token stop)
        : thread_([this, file_path, stop = std::move(stop)] {
              // An exception that left the thread's function would end the whole program.
              try {
                  pictures_ = first_pictures_scan(file_path, stop);
              } catch (const std::exception&) {
                  // Not read: the stream's own word stands.
              }
          }) {}

    // Keeps the flags in `video` as "first_frames"; nothing is kept when none could be read.
    void add_to(nlohmann::json& video) {
        // The join makes the thread's result visible here, so it has to come before `pictures_` is
        // looked at. A second call would throw, as the thread can be joined once.
        thread_.join();
        if (pictures_.is_array() && !pictures_.empty()) {
            video["first_frames"] = std::move(pictures_);
        }
    }

  private:
    nlohmann::json pictures_;
    // Declared after `pictures_` on purpose: members are built in order and destroyed in reverse,
    // so the result exists before the thread starts and the thread is joined before the result
    // goes. When add_to is not called, the destructor waits for the read to end.
    std::jthread thread_;
};

}  // namespace

std::string camera_text(const SourceInfo& source) {
    const std::string& make = source.camera_make;
    const std::string& model = source.camera_model;
    // Many models repeat the make, so it is put in front only when missing, whatever the case:
    // "ACME" with "Acme X1" gives "Acme X1", and "Acme" with "X1" gives the same. Without either
    // the text is empty.
    if (make.empty() || uppercase(model).starts_with(uppercase(make))) {
        return model;
    }
    return model.empty() ? make : make + " " + model;
}

SourceInfo probe_source(const std::string& file_path, bool with_duration, std::stop_token stop,
                        Console& console) {
    SourceInfo info;
    // ffprobe would wait for ever on a FIFO's writer, and need not be started for an empty file.
    if (auto unreadable = unreadable_source(file_path)) {
        console.error("Error: " + unreadable->reason);
        info.video_problem = std::move(unreadable->reason);
        return info;
    }
    // Started before the main probe so that both run side by side, and after the check above, so
    // that no thread opens a file that would block it.
    FirstFramesRead first_frames(file_path, stop);
    // Both ways answer in one JSON layout and put their reason in `video_problem` when they fail,
    // so what follows need not know which was used.
    const auto answer =
        ffprobe_describes_files()
            ? video_probe(source_probe_command(file_path), stop, console, info.video_problem)
            : described_source(file_path, stop, console, info.video_problem);
    info.ffprobe_missing = !answer && info.video_problem == FFPROBE_MISSING;
    if (answer) {
        nlohmann::json video = nlohmann::json::array();
        nlohmann::json audio = nlohmann::json::array();
        nlohmann::json data = nlohmann::json::array();
        const auto streams = answer->find("streams");
        if (streams != answer->end() && streams->is_array()) {
            for (const auto& stream : *streams) {
                if (!stream.is_object()) {
                    throw std::runtime_error("A stream in ffprobe's answer is not an object: " +
                                             stream.dump());
                }
                const std::string type = stream.value("codec_type", "");
                // Keeps the first video stream that is not a cover picture; further video streams
                // are left out, while audio and data streams are all kept in their order.
                if (type == "video" && video.empty() && !is_cover_picture(stream)) {
                    video.push_back(stream);
                } else if (type == "audio") {
                    audio.push_back(stream);
                } else if (type == "data") {
                    data.push_back(stream);
                }
            }
        }
        // The frames are asked only when the stream names no interlaced order. For an interlaced
        // one the flags are not stored, and picture_scan goes by the stream's word.
        if (!video.empty() && scan_of(video[0]) == Scan::progressive) {
            first_frames.add_to(video[0]);
        }
        info.video = nlohmann::json{{"streams", video}};
        info.audio = nlohmann::json{{"streams", audio}};
        info.data = nlohmann::json{{"streams", data}};
        const auto format = answer->find("format");
        // Stands in when the container gives no length: it does not parse as a number, so the
        // duration stays empty, and it is the text quoted in the error below.
        std::string duration_text = "N/A";
        if (format != answer->end() && format->is_object() && format->contains("duration") &&
            (*format)["duration"].is_string()) {
            duration_text = (*format)["duration"].get<std::string>();
        }
        info.duration = parse_duration(duration_text);
        if (format != answer->end() && format->is_object()) {
            info.start_time = parse_duration(format->value("start_time", "")).value_or(0);
        }
        info.encrypted = is_encrypted(*answer);
        read_recording_tags(format != answer->end() ? *format : nlohmann::json(), video, info);
        // Must follow the tags, since it looks at which of them are still empty.
        read_stream_tags(file_path, stop, info);
        // `with_duration` decides just whether a missing length is reported; the length is stored
        // either way.
        if (with_duration && !info.duration) {
            console.error("Error getting video duration: could not convert string to float: '" +
                          strip(duration_text) + "'");
        }
    }
    return info;
}

std::string encrypted_reason(const std::string& file_path) {
    return "'" + file_path + "' is encrypted (DRM): cannot be converted.";
}

// The whole text has to be one finite number once the blanks around it are gone: "12.5\n" gives
// 12.5, while "12.5s", "N/A", "inf" and empty text give nothing. Negative values pass, which start
// times need.
std::optional<double> parse_duration(const std::string& text) {
    const std::string number = strip(text);
    double value = 0;
    const char* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, value);
    if (number.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop,
                                         Console& console) {
    // These output options strip the section and the key, so the output is the bare number that
    // parse_duration expects.
    const auto command = ffprobe_command({"-v", "error", "-show_entries", "format=duration", "-of",
                                          "default=noprint_wrappers=1:nokey=1"},
                                         as_tool_path(file_path));
    const std::string& ffprobe = command.front();
    const auto result = run_captured(command, stop);
    // Each way to fail leaves its reason here, and one line at the end prints it; success returns
    // before that.
    std::string failure;
    if (result.outcome == ToolExit::not_found) {
        failure = not_found_description(ffprobe);
    } else if (result.outcome == ToolExit::failed) {
        failure = result.description();
    } else if (!is_valid_utf8(result.out)) {
        failure = "the output of '" + join_command(result.command) + "' is not valid UTF-8 text";
    } else if (const auto duration = parse_duration(result.out)) {
        return duration;
    } else {
        failure = "could not convert string to float: '" + strip(result.out) + "'";
    }
    console.error("Error getting video duration: " + failure);
    return std::nullopt;
}

}  // namespace vc

namespace vc {
namespace {

// The length of a probed file's picture: its video stream's, else its container's.
std::optional<double> picture_length(const SourceInfo& info) {
    // A stream length that is absent or does not parse, such as "N/A", falls through to the
    // container's length, which may itself be unknown.
    if (info.video && info.video->is_object()) {
        const auto& streams = (*info.video)["streams"];
        if (streams.is_array() && !streams.empty() && streams[0].contains("duration") &&
            streams[0]["duration"].is_string()) {
            if (const auto length = parse_duration(streams[0]["duration"].get<std::string>())) {
                return length;
            }
        }
    }
    return info.duration;
}

}  // namespace

SourceInfo probe_recording(const std::vector<std::string>& parts, bool with_duration,
                           std::stop_token stop, Console& console) {
    // The first part supplies everything but the lengths. `parts` must not be empty, or at()
    // throws std::out_of_range.
    SourceInfo whole = probe_source(parts.at(0), with_duration, stop, console);
    std::optional<double> container = whole.duration;
    std::optional<double> picture = picture_length(whole);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // Asked without a duration report, so a later part of unknown length prints no error for
        // that.
        const SourceInfo part = probe_source(parts[i], false, stop, console);
        const auto part_container = part.duration;
        const auto part_picture = picture_length(part);
        // One unknown length makes the sum unknown for good: parts of 10 s, unknown and 20 s give
        // nothing, not 30. The container and the picture are summed apart, because either can be
        // unknown while the other is known.
        container = container && part_container ? std::optional(*container + *part_container)
                                                : std::nullopt;
        picture = picture && part_picture ? std::optional(*picture + *part_picture) : std::nullopt;
    }
    whole.duration = container;
    if (whole.video && whole.video->is_object()) {
        // A reference into `whole`, so the changes below reach the result.
        auto& streams = (*whole.video)["streams"];
        if (streams.is_array() && !streams.empty() && streams[0].is_object()) {
            if (picture) {
                // Written as text because picture_length reads a stream's duration as text, as
                // ffprobe gives it; 12.5 becomes "12.500000".
                streams[0]["duration"] = std::to_string(*picture);
            } else {
                // Left in place, the first part's length would pass for that of the whole
                // recording.
                streams[0].erase("duration");
            }
            // The frame count of the first part says nothing of the whole.
            streams[0].erase("nb_frames");
        }
    }
    return whole;
}

}  // namespace vc
