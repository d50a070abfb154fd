/*
 * Derives a second, smaller plan from that of an editing copy and later compares the two finished
 * files. plan_proxy copies the editing copy's plan and replaces what concerns the picture, so that
 * maps, sound and metadata stay the same; proxy_ffmpeg_arguments turns the result into output
 * options. check_proxy needs both files complete, as it probes the two of them. Codec, size and
 * sound tracks are held to fixed values or ExpectedProxy, but shape, frame count and timecode to
 * the editing copy itself.
 */
#include "pipeline/edit/proxy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "pipeline/convert/output_check.h"
#include "pipeline/media/probe.h"
#include "pipeline/output_kind.h"

namespace vc {
namespace {

// One profile in two spellings: the first goes into the plan for the encoder, the second is what
// ffprobe reports and check_proxy compares. Change them together, or good proxies will fail the
// check.
constexpr const char* PROXY_PROFILE = "dnxhr_lb";
constexpr const char* PROXY_PROBE_PROFILE = "DNXHR LB";
constexpr const char* PROXY_PIX_FMT = "yuv422p";

constexpr int MIN_WIDTH = config::DNXHR_MIN_WIDTH;
constexpr int MIN_HEIGHT = config::DNXHR_MIN_HEIGHT;

// Both divisions drop their remainder before the doubling: 1078 by 4 gives 269, then 134, then
// 268. The lower bound of 2 keeps a tiny side from becoming 0.
int even_part(int side, int divisor) {
    return std::max(2, side / divisor / 2 * 2);
}

std::string size_text(int width, int height) {
    return std::to_string(width) + "×" + std::to_string(height);
}

std::string aspect_text(double aspect) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", aspect);
    return text;
}

// What the check reads of a file: its streams' codecs, sizes and frame counts (from the index,
// without reading the pictures), and the timecode.
const std::vector<std::string> CHECK_ENTRIES = {
    "-show_entries",
    "stream=codec_type,codec_name,profile,width,height,sample_aspect_ratio,pix_fmt,nb_frames:"
    "stream_side_data=rotation:stream_tags=timecode"};

// The pointer leads into `answer`, which must outlive it. Null means that no stream has this type
// or that the list is malformed.
const nlohmann::json* first_stream_of(const nlohmann::json& answer, const std::string& type) {
    const auto streams = answer.find("streams");
    if (streams == answer.end() || !streams->is_array()) {
        return nullptr;
    }
    for (const auto& stream : *streams) {
        if (stream.is_object() && stream.value("codec_type", "") == type) {
            return &stream;
        }
    }
    return nullptr;
}

// ffprobe writes this count as a string. A missing or unreadable one gives -1, which no real count
// can equal.
long frames_in(const nlohmann::json& stream) {
    const auto it = stream.find("nb_frames");
    if (it == stream.end() || !it->is_string()) {
        return -1;
    }
    try {
        return std::stol(it->get<std::string>());
    } catch (const std::exception&) {
        return -1;
    }
}

// The timecode the file carries: the picture's tag, else its timecode track's; "" for none.
std::string timecode_in(const nlohmann::json& answer) {
    for (const char* type : {"video", "data"}) {
        if (const auto* stream = first_stream_of(answer, type)) {
            if (std::string timecode = tag_in(*stream, "timecode"); !timecode.empty()) {
                return timecode;
            }
        }
    }
    return {};
}

// Keeps the file's order, and a track without a codec name still takes a place as "", so that the
// comparison with the promised list sees both number and order.
std::vector<std::string> audio_codecs_in(const nlohmann::json& answer) {
    std::vector<std::string> codecs;
    for (const auto& stream : answer.value("streams", nlohmann::json::array())) {
        if (stream.is_object() && stream.value("codec_type", "") == "audio") {
            codecs.push_back(stream.value("codec_name", ""));
        }
    }
    return codecs;
}

}  // namespace

// plan.kind is followed without a test, so it must be set.
bool plan_takes_proxy(const ConversionPlan& plan) {
    return plan.kind->takes_proxies() && !plan.sound_only;
}

// A quarter tries 4, then 2; a half tries just 2. Both sides must reach the minimum: a quarter of
// 960×540 would be 240×134, too narrow for 256, so the result is 480×270.
std::pair<int, int> proxy_dimensions(int width, int height, ProxySize size) {
    for (int divisor = size == ProxySize::quarter ? 4 : 2; divisor > 1; divisor /= 2) {
        const int w = even_part(width, divisor);
        const int h = even_part(height, divisor);
        if (w >= MIN_WIDTH && h >= MIN_HEIGHT) {
            return {w, h};
        }
    }
    // The whole size is not measured against the minimum here, as plan_edit has already scaled a
    // smaller picture up to it.
    return {even_part(width, 1), even_part(height, 1)};
}

ConversionPlan plan_proxy(const ConversionPlan& intermediate, const SourceInfo& source,
                          ProxySize size) {
    ConversionPlan proxy = intermediate;
    proxy.profile = PROXY_PROFILE;
    proxy.pix_fmt = PROXY_PIX_FMT;
    // The editing copy may be interlaced DNxHD with a fixed bit rate. The proxy is progressive
    // DNxHR, so the copied rate and scan must go, or they would describe the wrong format and
    // distort the size estimate.
    proxy.dnxhd_rate = 0;
    proxy.scan = Scan::progressive;
    proxy.notes.clear();
    std::tie(proxy.width, proxy.height) =
        proxy_dimensions(intermediate.width, intermediate.height, size);
    std::string filter;
    // The scan is read from the source, not from the copied plan: an editing copy that keeps its
    // fields has deinterlaced unset, yet its proxy still needs the filter.
    const nlohmann::json* video = video_stream_of(source);
    const Scan scan = video ? picture_scan(*video) : Scan::progressive;
    proxy.deinterlaced = scan != Scan::progressive;
    if (proxy.deinterlaced) {
        // Deinterlacing must come before the scale, which would blend lines of the two fields.
        // send_frame gives one frame for each source frame, so the count still matches the editing
        // copy in check_proxy; one per field would double it. The trailing comma chains the scale
        // filter.
        filter = std::string("bwdif=mode=send_frame:parity=") +
                 (scan == Scan::top_field_first ? "tff" : "bff") + ":deint=all,";
    }
    // The scale keeps the picture's shape: a non-square pixel stays as wide as it was.
    filter += "scale=" + std::to_string(proxy.width) + ":" + std::to_string(proxy.height);
    // Replaces the copied options as a whole: the editing copy's bit rate, field flags and own
    // filters must not reach the proxy.
    proxy.video_arguments = {"-vf", filter};
    // The copied estimate is the editing copy's. Without a duration or frame rate it stays empty,
    // and proxy_plan_text leaves the size out.
    proxy.estimated_bytes.reset();
    if (proxy.duration > 0 && proxy.frame_rate > 0) {
        proxy.estimated_bytes =
            estimate_output_bytes(proxy.profile, proxy.width, proxy.height, proxy.frame_rate,
                                  proxy.duration, proxy.sound);
    }
    return proxy;
}

// The codec is fixed to the one that check_proxy demands, whatever codec the editing copy was
// given.
std::vector<std::string> proxy_ffmpeg_arguments(const ConversionPlan& proxy) {
    return encode_arguments(proxy, config::DEFAULT_VIDEO_CODEC);
}

// Just builds the path and does not create the folder. A bare "a.mov" gives "Proxy/a.mov".
std::string proxy_path_for(const std::string& intermediate_path) {
    const std::filesystem::path path(intermediate_path);
    return (path.parent_path() / PROXY_FOLDER / path.filename()).string();
}

std::string proxy_plan_text(const ConversionPlan& proxy) {
    std::string text = "+ proxy " + size_text(proxy.width, proxy.height);
    if (proxy.estimated_bytes) {
        text += " · about " + human_size(*proxy.estimated_bytes);
    }
    return text;
}

// Returns the first mismatch as the reason. An editing copy that cannot be read fails the check
// too, as there is then nothing to compare with.
Result<ProxySummary> check_proxy(const std::string& proxy_path,
                                 const std::string& intermediate_path,
                                 const ExpectedProxy& expected, std::stop_token stop) {
    auto answer = describe_output(proxy_path, CHECK_ENTRIES, stop);
    if (!answer) {
        return Failure{answer.reason()};
    }
    auto full = describe_output(intermediate_path, CHECK_ENTRIES, stop);
    if (!full) {
        return Failure{full.reason()};
    }
    const nlohmann::json* video = first_stream_of(*answer, "video");
    if (!video) {
        return Failure{"the proxy has no video stream"};
    }
    const std::string profile = video->value("profile", "");
    // ffprobe names DNxHD and DNxHR as the same codec, so the profile is what tells LB from the
    // others.
    if (video->value("codec_name", "") != config::DEFAULT_VIDEO_CODEC ||
        profile != PROXY_PROBE_PROFILE) {
        return Failure{"the proxy's video is " + video->value("codec_name", "?") + " " + profile +
                       ", not " + PROXY_PROBE_PROFILE};
    }
    if (video->value("pix_fmt", "") != PROXY_PIX_FMT) {
        return Failure{"the proxy's pixel format is " + video->value("pix_fmt", "?") + ", not " +
                       PROXY_PIX_FMT};
    }
    ProxySummary summary;
    summary.width = number_in(*video, "width");
    summary.height = number_in(*video, "height");
    if (summary.width != expected.width || summary.height != expected.height) {
        return Failure{"the proxy is " + size_text(summary.width, summary.height) + ", not " +
                       size_text(expected.width, expected.height)};
    }
    const nlohmann::json* full_video = first_stream_of(*full, "video");
    // Both sides are rounded down to even numbers: up to two lines of 120.
    const double shape = display_aspect(*video);
    // Without a picture in the editing copy the shape is 0 and so is the tolerance, which makes a
    // proxy with a real shape fail. Otherwise 2% is allowed: at 16:9 (1.778) that is about 0.036,
    // while 1000×562 halved to 500×280 is off by about 0.006 with square pixels.
    const double full_shape = full_video ? display_aspect(*full_video) : 0;
    if (std::abs(shape - full_shape) > 0.02 * full_shape) {
        return Failure{"the proxy is shown " + aspect_text(shape) + " wide to one high, its " +
                       "editing copy " + aspect_text(full_shape)};
    }
    summary.frames = frames_in(*video);
    const long full_frames = full_video ? frames_in(*full_video) : -1;
    // A count that can be read on one side alone is a mismatch, as the other side is -1.
    if (summary.frames != full_frames) {
        return Failure{"the proxy has " + std::to_string(summary.frames) +
                       " frames and its editing copy " + std::to_string(full_frames)};
    }
    // Compares the lists whole, so number, order and codecs must all match.
    const auto codecs = audio_codecs_in(*answer);
    if (codecs != expected.audio_codecs) {
        return Failure{"the proxy has " + std::to_string(codecs.size()) + " sound tracks of " +
                       std::to_string(expected.audio_codecs.size()) + " promised"};
    }
    summary.timecode = timecode_in(*answer);
    const std::string full_timecode = timecode_in(*full);
    // Two empty timecodes are equal, so a pair without one passes; a timecode in just one of the
    // files fails.
    if (summary.timecode != full_timecode) {
        return Failure{"the proxy's timecode is '" + summary.timecode + "', not '" + full_timecode +
                       "' as its editing copy's"};
    }
    return summary;
}

// Looks at the immediate parent alone, by exact name: "a/Proxy/b.mov" matches, "a/Proxy/c/b.mov"
// does not.
bool is_in_proxy_folder(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.filename() == PROXY_FOLDER;
}

}  // namespace vc
