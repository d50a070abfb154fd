#include "pipeline/convert/converter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "pipeline/base/folders.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/convert/encode_steps.h"
#include "pipeline/convert/ffmpeg_log.h"
#include "pipeline/convert/joined_input.h"
#include "pipeline/convert/plan.h"
#include "pipeline/convert/publish.h"
#include "pipeline/media/probe.h"
#include "pipeline/output_kind.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/tool_commands.h"

namespace vc {
namespace {

using namespace encode_steps;

// "-threads N" for the option's count, after an output's arguments (its encoder); nothing for
// ffmpeg's default. The decoder keeps its own: its frames in flight cost little beside the
// encoder's threads (see the engine's machine_share.cpp).
std::vector<std::string> thread_arguments(int threads) {
    if (threads <= 0) {
        return {};
    }
    return {"-threads", std::to_string(threads)};
}

bool has_streams(const std::optional<nlohmann::json>& info) {
    if (!info || !info->is_object()) {
        return false;
    }
    const auto it = info->find("streams");
    return it != info->end() && !it->is_null() && !it->empty();
}

}  // namespace

std::string free_output_path(const std::string& base_path, Console& console) {
    return first_free_path(base_path, [&base_path, &console](const std::string& next) {
        console.warning("Warning: Output file '" + base_path + "' already exists. Trying '" + next +
                        "'.");
    });
}

struct EncodedFile::State {
    std::optional<PartialFile> partial;
    std::string base_path;
    std::string output_path;
    ExpectedOutput expected;
    bool deinterlaced = false;
    // Made constant from a variable rate (the summary says so).
    bool variable_source = false;
    // What the finished file is dated: when the recording began, else when the source was last
    // changed. Nothing when neither is known.
    std::optional<std::timespec> file_time;
    RecordedClock recorded_clock;
    std::string camera;
    // The sentences that said which of the source's tracks were left out.
    std::vector<std::string> dropped;
    // The proxy written beside the output, when one was asked for.
    std::optional<PartialFile> proxy_partial;
    ExpectedProxy proxy_expected;
    // The source's picture as it is, when the output is scaled up from it; 0 otherwise.
    int scaled_from_width = 0;
    int scaled_from_height = 0;
    // The first and a later picture size, when the source's changes midway.
    std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> size_change;
    // What ffmpeg's log said of the source: where it is damaged, whether no picture decoded.
    LogFindings found_in_log;
    Console* console = nullptr;
    bool say_summary = true;
    FileSync* file_sync = nullptr;
};

EncodedFile::EncodedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
EncodedFile::EncodedFile(EncodedFile&&) noexcept = default;
EncodedFile& EncodedFile::operator=(EncodedFile&&) noexcept = default;
EncodedFile::~EncodedFile() = default;

const std::string& EncodedFile::partial_path() const {
    return state_->partial->path();
}

SourceInfo analyze_source(const std::string& input_file_path, const ConvertOptions& options) {
    Console& console = *options.console;
    console.info("Analyzing input file: " + printable(input_file_path));
    if (options.parts.size() > 1) {
        // The parts of one recording are all of one size.
        return options.source_info
                   ? *options.source_info
                   : probe_recording(options.parts, options.probe_duration, options.stop, console);
    }
    SourceInfo source = options.source_info ? *options.source_info
                                            : probe_source(input_file_path, options.probe_duration,
                                                           options.stop, console);
    if (video_stream_of(source) && !source.encrypted) {
        source.later_picture_size = later_picture_size(input_file_path, source, options.stop);
    }
    return source;
}

namespace {

// Why `source` cannot be converted to `kind` at all, after an error line; nothing when it can:
// it has a picture with a size, or sound only and a kind that converts that.
std::optional<Failure> source_problem(const std::string& input_file_path, const SourceInfo& source,
                                      const OutputKind& kind, const ConvertOptions& options) {
    Console& console = *options.console;
    const bool sound_only = is_sound_only(source);
    if (!has_streams(source.video) && !sound_only) {
        console.error("Error: Could not retrieve video stream information. Aborting conversion.");
        if (options.stop.stop_requested()) {
            return Failure{"Conversion stopped."};
        }
        return Failure{source.video ? "'" + input_file_path + "' has no video stream."
                                    : source.video_problem};
    }
    if (source.encrypted) {
        const std::string reason = encrypted_reason(input_file_path);
        console.error("Error: " + reason);
        return Failure{reason};
    }
    if (sound_only) {
        if (kind.converts_sound_only()) {
            return std::nullopt;
        }
        const std::string reason = "'" + input_file_path + "' " + sound_only_refusal(kind) + ".";
        console.error("Error: " + reason);
        return Failure{reason};
    }
    const auto& stream = (*source.video)["streams"][0];
    if (!stream.is_object()) {
        throw std::runtime_error("The video stream information is not an object: " + stream.dump());
    }
    for (const char* member : {"width", "height"}) {
        if (!stream.contains(member)) {
            console.error("Error parsing video stream info: '" + std::string(member) + "'");
            return Failure{"ffprobe gave no '" + std::string(member) + "' for the video of '" +
                           input_file_path + "'."};
        }
        if (!stream[member].is_number_integer()) {
            throw std::runtime_error("The video stream's " + std::string(member) +
                                     " is not a whole number: " + stream.dump());
        }
    }
    return std::nullopt;
}

}  // namespace

Result<EncodedFile> encode_source(const std::string& input_file_path, const std::string& output_dir,
                                  const SourceInfo& source, const ConvertOptions& options) {
    const std::stop_token& stop = options.stop;
    Console& console = *options.console;
    if (auto problem = source_problem(input_file_path, source, *options.kind, options)) {
        return *problem;
    }
    // The picture; nullptr for a source with sound only.
    const nlohmann::json* stream = video_stream_of(source);
    const OutputKind& kind = *options.kind;
    const ConversionPlan plan =
        plan_conversion(source, options.quality_level, options.audio_codec, kind);
    for (const auto& note : plan.notes) {
        console.info(note);
    }
    std::vector<std::string> dropped;
    for (const auto& track : plan.dropped) {
        dropped.push_back(dropped_track_text(track));
        console.warning("Warning: " + dropped.back());
    }
    std::optional<ConversionPlan> proxy_plan;
    if (options.proxy != ProxySize::none && plan_takes_proxy(plan)) {
        proxy_plan = plan_proxy(plan, source, options.proxy);
    }

    auto state = std::make_unique<EncodedFile::State>();
    state->base_path = kind.planned_output_path(plan, input_file_path, output_dir, options);
    state->output_path = proxy_plan ? free_output_path_with_proxy(state->base_path, console)
                                    : free_output_path(state->base_path, console);
    say_if_shortened(input_file_path, state->base_path, console);
    state->expected.kind = &kind;
    state->expected.profile = plan.profile;
    state->expected.pix_fmt = plan.pix_fmt;
    state->expected.audio_codecs = plan.audio_codecs;
    state->expected.data_codecs = plan.data_codecs;
    state->dropped = std::move(dropped);
    state->expected.source_duration = source_video_duration(source);
    state->expected.source_container_duration = source.duration.value_or(0);
    if (plan.timing.variable && plan.timing.average > 0) {
        state->expected.source_frame_interval = 1 / plan.timing.average;
    }
    if (options.parts.size() > 1) {
        state->expected.source_parts = static_cast<int>(options.parts.size());
        state->expected.source_frames = state->expected.source_duration * plan.frame_rate;
    }
    state->expected.dnxhd_rate = plan.dnxhd_rate;
    state->expected.scan = plan.scan;
    state->expected.width = plan.width;
    state->expected.height = plan.height;
    if (stream) {
        state->expected.pixel_aspect = shown_pixel_aspect(*stream);
    }
    state->expected.sound_only = plan.sound_only;
    state->expected.frame_rate = plan.frame_rate;
    if (plan.unscaled_width > 0) {
        state->scaled_from_width = plan.unscaled_width;
        state->scaled_from_height = plan.unscaled_height;
    }
    state->expected.recorded = source.recorded;
    state->recorded_clock = source.recorded_clock;
    state->camera = camera_text(source);
    kind.add_expectations(state->expected, plan);
    if (proxy_plan) {
        state->proxy_expected = {proxy_plan->width, proxy_plan->height, proxy_plan->audio_codecs};
    }
    state->deinterlaced = plan.deinterlaced;
    state->variable_source = plan.timing.variable;
    state->file_time = file_time_for(input_file_path, source);
    state->console = &console;
    state->file_sync = options.file_sync;
    state->say_summary = options.say_summary;
    const std::string& output_path = state->output_path;
    console.info("Converting '" + printable(input_file_path) + "' to '" + printable(output_path) +
                 "'");

    std::vector<std::string> command = {config::FFMPEG_PATH};
    command.insert(command.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   config::FFMPEG_GLOBAL_OPTIONS.end());
    command.insert(command.end(),
                   {"-nostdin", "-y", "-progress", as_tool_path(options.progress_path)});
    const std::vector<std::string> threads = thread_arguments(options.encoder_threads);
    if (!threads.empty()) {
        const std::string count = threads[1];
        command.insert(command.end(), {"-filter_threads", count, "-filter_complex_threads", count});
    }
    const bool joined = options.parts.size() > 1;
    if (const auto& later = source.later_picture_size) {
        const auto first = std::pair{number_in(*stream, "width"), number_in(*stream, "height")};
        state->size_change.emplace(first, *later);
        console.info("The picture changes size midway (" + size_text(first) + ", later " +
                     size_text(*later) + "): every picture is scaled to the first size.");
    }
    std::unique_ptr<JoinedInput> joined_input;
    if (joined) {
        console.info("Joining " + std::to_string(options.parts.size()) +
                     " parts of one recording: " + join_names(options.parts));
        auto opened = JoinedInput::open(options.parts, stop);
        if (!opened) {
            console.error("Error: " + opened.reason());
            return Failure{opened.reason()};
        }
        joined_input = std::move(opened.value());
        command.insert(command.end(), joined_input->arguments().begin(),
                       joined_input->arguments().end());
    }
    // The recording's tags (its date, the camera) are the first part's: a concat list has none,
    // so the first part is read beside it for them. Fed through the pipe, the first part's bytes
    // bring their own, and a second input of a transport stream would be read to its end.
    const bool tags_input = joined && !joins_by_bytes(options.parts);
    if (!joined || tags_input) {
        const auto input = ffmpeg_input(as_tool_path(input_file_path));
        command.insert(command.end(), input.begin(), input.end());
    }
    if (!has_streams(source.audio)) {
        console.warning("Warning: No audio stream found or parsed. Output will be video-only.");
    }
    const auto output_arguments =
        tags_from_first_part(kind.ffmpeg_output_arguments(plan, options), tags_input);
    command.insert(command.end(), output_arguments.begin(), output_arguments.end());
    command.insert(command.end(), threads.begin(), threads.end());

    // A killed run's unfinished files would count against the free space, and nothing else
    // would ever remove them.
    remove_stale_partial_files(directory_of(output_path), console);
    const std::string proxy_path = proxy_path_for(output_path);
    ConversionPlan sized = plan;
    if (proxy_plan) {
        if (const std::error_code ec = make_folders(directory_of(proxy_path), *options.file_sync);
            ec) {
            const std::string reason = "Cannot create the proxy folder '" +
                                       directory_of(proxy_path) + "': " + ec.message();
            console.error("Error: " + reason);
            return Failure{reason + "."};
        }
        remove_stale_partial_files(directory_of(proxy_path), console);
        if (sized.estimated_bytes && proxy_plan->estimated_bytes) {
            *sized.estimated_bytes += *proxy_plan->estimated_bytes;
        }
    }
    auto space = reserve_space(output_path, sized, console);
    if (!space) {
        return space.failure();
    }

    ToolResult result;
    const std::vector<std::string> inputs =
        joined ? options.parts : std::vector<std::string>{input_file_path};
    std::vector<std::optional<SourceStamp>> sources_before;
    std::optional<PartialFile>& partial = state->partial;
    try {
        const UniqueFd log = open_log_file(options.log_path);
        try {
            partial.emplace(output_path);
        } catch (const std::system_error& e) {
            const std::string reason =
                std::string("Cannot write into the output directory ") + e.what();
            console.error("Error: " + reason);
            return Failure{reason + "."};
        }
        // The partial file is ours and empty. Left to itself ffmpeg opens it with O_TRUNC, and
        // ext4 takes a truncated file for one being replaced: ffmpeg's close then allocates and
        // queues the whole encode for writing before it can exit (about 60 ms for 150 MB).
        command.insert(command.end(), {"-truncate", "0", as_tool_path(partial->path())});
        space.value().add_file(partial->path());
        if (proxy_plan) {
            try {
                state->proxy_partial.emplace(proxy_path);
            } catch (const std::system_error& e) {
                const std::string reason =
                    std::string("Cannot write into the proxy folder ") + e.what();
                console.error("Error: " + reason);
                return Failure{reason + "."};
            }
            space.value().add_file(state->proxy_partial->path());
            console.info("Writing its proxy to '" + proxy_path + "'");
            const auto proxy_arguments =
                tags_from_first_part(proxy_ffmpeg_arguments(*proxy_plan), tags_input);
            command.insert(command.end(), proxy_arguments.begin(), proxy_arguments.end());
            command.insert(command.end(), threads.begin(), threads.end());
            command.insert(command.end(),
                           {"-truncate", "0", as_tool_path(state->proxy_partial->path())});
        }
        if (options.on_encode_start) {
            const bool known = source.duration && *source.duration > 0;
            options.on_encode_start(known ? source.duration : std::nullopt);
        }
        for (const auto& input : inputs) {
            int error = 0;
            sources_before.push_back(stamp_of(input, error));
            // A part that is not there would end the joined input early, and the output would
            // pass for the whole recording.
            if (joined && !sources_before.back()) {
                const std::string reason = "Cannot read '" + input +
                                           "', a part of the recording: " + std::strerror(error) +
                                           ".";
                console.error("Error: " + reason);
                partial->remove();
                return Failure{reason};
            }
        }
        RunOptions run_options;
        run_options.pause = options.pause;
        if (joined_input) {
            run_options.descriptor_3 = joined_input->child_descriptor();
        }
        result = run_logged(command, log.get(), stop, run_options);
    } catch (const std::exception& e) {
        console.error(std::string("An unexpected error occurred: ") + e.what());
        return Failure{std::string("An unexpected error occurred: ") + e.what()};
    }

    switch (result.outcome) {
        case ToolExit::succeeded:
            // Now, while the log is this encode's: the next may start before the check.
            state->found_in_log = findings_in_log(options.log_path);
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                if (auto change = source_change(inputs[i], sources_before[i])) {
                    console.error("Error: " + *change);
                    partial->remove();
                    state->proxy_partial.reset();
                    return Failure{std::move(*change)};
                }
            }
            if (joined_input) {
                if (auto problem = joined_input->finish()) {
                    console.error("Error: " + *problem);
                    partial->remove();
                    state->proxy_partial.reset();
                    return Failure{std::move(*problem)};
                }
            }
            return EncodedFile(std::move(state));
        case ToolExit::not_found:
            console.error(
                "Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.");
            return Failure{"FFmpeg not found. Please ensure FFmpeg is installed and in your PATH."};
        case ToolExit::failed:
            break;
    }
    if (result.stopped) {
        console.warning("Conversion stopped; removed the partial output '" + partial->path() +
                        "'.");
        partial->remove();
        state->proxy_partial.reset();
        return Failure{"Conversion stopped."};
    }
    console.error("Error during FFmpeg conversion: " + result.description() + "\nCheck " +
                  options.log_path + " for details.");
    const std::string log = print_log_tail(options.log_path, console);
    partial->remove();
    state->proxy_partial.reset();
    if (log.find("No space left on device") != std::string::npos) {
        return Failure{
            "Not enough space in '" + directory_of(output_path) +
                "': the disk filled up during the conversion, and the unfinished file was "
                "removed.",
            SpaceShortage{}};
    }
    return encoder_failure(input_file_path, result, log);
}

Result<ConvertedFile> finish_conversion(EncodedFile encoded, std::stop_token stop) {
    EncodedFile::State& state = *encoded.state_;
    PartialFile& partial = *state.partial;
    Console& console = *state.console;
    std::vector<std::string> differences;
    auto checked = check_output(partial.path(), state.expected, differences, stop);
    if (!checked) {
        if (stop.stop_requested()) {
            console.warning("Conversion stopped; removed the partial output '" + partial.path() +
                            "'.");
            return Failure{"Conversion stopped."};
        }
        std::string reason = "The converted file failed its check: " + checked.reason();
        if (!state.found_in_log.nothing_decoded.empty()) {
            reason += "; " + state.found_in_log.nothing_decoded;
        } else if (!state.found_in_log.damage.empty()) {
            reason += "; the source is " + state.found_in_log.damage;
        }
        console.error("Error: " + reason);
        return Failure{reason + "."};
    }
    PartialFile* proxy = state.proxy_partial ? &*state.proxy_partial : nullptr;
    if (proxy) {
        const auto proxy_checked =
            check_proxy(proxy->path(), partial.path(), state.proxy_expected, stop);
        if (!proxy_checked) {
            if (stop.stop_requested()) {
                console.warning("Conversion stopped; removed the partial output '" +
                                partial.path() + "'.");
                return Failure{"Conversion stopped."};
            }
            const std::string reason = "The proxy failed its check: " + proxy_checked.reason() +
                                       "; neither it nor its editing copy was kept";
            console.error("Error: " + reason);
            return Failure{reason + "."};
        }
    }
    // Before the rename, so that the file never shows under its name with the wrong date.
    if (state.file_time) {
        const std::timespec times[2] = {{0, UTIME_OMIT}, *state.file_time};
        for (const PartialFile* file : {&partial, proxy}) {
            if (file && ::utimensat(AT_FDCWD, file->path().c_str(), times, 0) != 0) {
                console.warning("Warning: Could not date '" + file->path() +
                                "': " + std::strerror(errno));
            }
        }
    }
    auto published =
        publish(partial, proxy, state.base_path, state.output_path, *state.file_sync, console);
    if (!published) {
        return Failure{published.reason()};
    }
    checked.value().deinterlaced = state.deinterlaced;
    checked.value().variable_source = state.variable_source;
    checked.value().scaled_from_width = state.scaled_from_width;
    checked.value().scaled_from_height = state.scaled_from_height;
    checked.value().size_changes = state.size_change.has_value();
    if (state.size_change) {
        differences.push_back(size_text({checked->width, checked->height}) +
                              " throughout, where its source changes from " +
                              size_text(state.size_change->first) + " to " +
                              size_text(state.size_change->second) + " midway");
    }
    if (!state.found_in_log.damage.empty()) {
        differences.push_back("made from a source " + state.found_in_log.damage +
                              ": pictures or sound from there on may be broken or missing");
    }
    ConvertedFile converted;
    converted.path = *published;
    converted.checked = *checked;
    converted.summary = summary_line(*checked);
    converted.recorded = state.expected.recorded;
    converted.recorded_clock = state.recorded_clock;
    converted.camera = state.camera;
    converted.dropped = state.dropped;
    if (proxy) {
        converted.proxy_path = proxy_path_for(converted.path);
    }
    for (const auto& difference : differences) {
        converted.warnings.push_back("'" + converted.path + "' is " + difference + ".");
        console.warning("Warning: " + converted.warnings.back());
    }
    if (state.say_summary) {
        console.info(converted.summary);
    }
    if (proxy) {
        console.info("Proxy: '" + converted.proxy_path + "'");
    }
    return converted;
}

Result<ConvertedFile> convert_video(const std::string& input_file_path,
                                    const std::string& output_dir, const ConvertOptions& options) {
    const SourceInfo source = analyze_source(input_file_path, options);
    auto encoded = encode_source(input_file_path, output_dir, source, options);
    if (!encoded) {
        return Failure{encoded.reason()};
    }
    return finish_conversion(std::move(encoded.value()), options.stop);
}

Result<ConvertedFile> convert_video(const std::string& input_file_path,
                                    const std::string& output_dir, const std::string& quality_level,
                                    const std::string& video_codec, const std::string& audio_codec,
                                    const std::string& output_suffix,
                                    const std::string& output_prefix, const std::string& output_ext,
                                    std::stop_token stop) {
    ConvertOptions options;
    options.quality_level = quality_level;
    options.video_codec = video_codec;
    options.audio_codec = audio_codec;
    options.output_suffix = output_suffix;
    options.output_prefix = output_prefix;
    options.output_ext = output_ext;
    options.stop = std::move(stop);
    return convert_video(input_file_path, output_dir, options);
}

Result<ConvertedFile> convert_video(const std::string& input_file_path,
                                    const std::string& output_dir, const std::string& quality_level,
                                    std::stop_token stop) {
    ConvertOptions options;
    options.quality_level = quality_level;
    options.stop = std::move(stop);
    return convert_video(input_file_path, output_dir, options);
}

}  // namespace vc
