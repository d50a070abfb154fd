#include "pipeline/convert/converter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "pipeline/base/writeback.h"
#include "pipeline/convert/encode_steps.h"
#include "pipeline/convert/encoded_file_state.h"
#include "pipeline/convert/ffmpeg_log.h"
#include "pipeline/convert/joined_input.h"
#include "pipeline/convert/plan.h"
#include "pipeline/convert/publish.h"
#include "pipeline/media/probe.h"
#include "pipeline/output.h"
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

EncodedFile::EncodedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
EncodedFile::EncodedFile(EncodedFile&&) noexcept = default;
EncodedFile& EncodedFile::operator=(EncodedFile&&) noexcept = default;
EncodedFile::~EncodedFile() = default;

const std::string& EncodedFile::partial_path() const {
    return state_->partials.front()->path();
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
    // Its picture sizes are sampled beside the encode (SizesBeside).
    return options.source_info
               ? *options.source_info
               : probe_source(input_file_path, options.probe_duration, options.stop, console);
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
            return Failure{"Conversion stopped.", FailureKind::stopped};
        }
        return Failure{
            source.video ? "'" + input_file_path + "' has no video stream." : source.video_problem,
            source.ffprobe_missing ? FailureKind::tool_missing : FailureKind::unreadable};
    }
    if (source.encrypted) {
        const std::string reason = encrypted_reason(input_file_path);
        console.error("Error: " + reason);
        return Failure{reason, FailureKind::unreadable};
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

namespace {

// The plan of `source` and what it becomes: its notes and left-out tracks said, the outputs and
// their free name chosen.
std::unique_ptr<EncodedFile::State> plan_outputs(const std::string& input_file_path,
                                                 const std::string& output_dir,
                                                 const SourceInfo& source,
                                                 const ConvertOptions& options,
                                                 ConversionPlan& plan) {
    Console& console = *options.console;
    const OutputKind& kind = *options.kind;
    plan = plan_conversion(source, options.quality_level, options.audio_codec, kind);
    for (const auto& note : plan.notes) {
        console.info(note);
    }
    auto state = std::make_unique<EncodedFile::State>();
    for (const auto& track : plan.dropped) {
        state->dropped.push_back(dropped_track_text(track));
        console.warning("Warning: " + state->dropped.back());
    }
    state->outputs = kind.outputs(plan, source, options);
    state->base_path = kind.planned_output_path(plan, input_file_path, output_dir, options);
    std::vector<FinishedBeside> beside;
    for (std::size_t i = 1; i < state->outputs.size(); ++i) {
        beside.push_back({nullptr, state->outputs[i].get()});
    }
    state->output_path = free_output_path_beside(state->base_path, beside, console);
    say_if_shortened(input_file_path, state->base_path, console);
    state->recorded = source.recorded;
    state->recorded_clock = source.recorded_clock;
    state->camera = camera_text(source);
    state->file_time = file_time_for(input_file_path, source);
    state->console = &console;
    state->file_sync = options.file_sync;
    state->say_summary = options.say_summary;
    return state;
}

// ffmpeg up to its outputs: its options and the source, or the parts of a joined recording
// (opened into `joined_input`). `tags_input` tells whether the first part is read beside them.
Result<std::vector<std::string>> input_command(const std::string& input_file_path,
                                               const SourceInfo& source,
                                               const ConvertOptions& options,
                                               std::unique_ptr<JoinedInput>& joined_input,
                                               bool& tags_input) {
    Console& console = *options.console;
    std::vector<std::string> command = {config::FFMPEG_PATH};
    command.insert(command.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   config::FFMPEG_GLOBAL_OPTIONS.end());
    command.insert(command.end(),
                   {"-nostdin", "-y", "-progress", as_tool_path(options.progress_path)});
    if (options.encoder_threads > 0) {
        const std::string count = std::to_string(options.encoder_threads);
        command.insert(command.end(), {"-filter_threads", count, "-filter_complex_threads", count});
    }
    const bool joined = options.parts.size() > 1;
    if (const auto& later = source.later_picture_size) {
        const nlohmann::json& stream = *video_stream_of(source);
        const auto first = std::pair{number_in(stream, "width"), number_in(stream, "height")};
        console.info("The picture changes size midway (" + size_text(first) + ", later " +
                     size_text(*later) + "): every picture is scaled to the first size.");
    }
    if (joined) {
        console.info("Joining " + std::to_string(options.parts.size()) +
                     " parts of one recording: " + join_names(options.parts));
        auto opened = JoinedInput::open(options.parts, options.stop);
        if (!opened) {
            console.error("Error: " + opened.reason());
            return opened.failure();
        }
        joined_input = std::move(opened.value());
        command.insert(command.end(), joined_input->arguments().begin(),
                       joined_input->arguments().end());
    }
    // The recording's tags (its date, the camera) are the first part's: a concat list has none,
    // so the first part is read beside it for them. Fed through the pipe, the first part's bytes
    // bring their own, and a second input of a transport stream would be read to its end.
    tags_input = joined && !joins_by_bytes(options.parts);
    if (!joined || tags_input) {
        const auto input = ffmpeg_input(as_tool_path(input_file_path));
        command.insert(command.end(), input.begin(), input.end());
    }
    return command;
}

// Makes the folders of the outputs beside the first, sweeps what killed runs left where they all
// go, and refuses the encode when they would not fit; what they will take is reserved while the
// reservation lives.
Result<SpaceReservation> make_room(const EncodedFile::State& state, const ConversionPlan& plan,
                                   const ConvertOptions& options) {
    Console& console = *options.console;
    const std::string& output_path = state.output_path;
    // A killed run's unfinished files would count against the free space, and nothing else
    // would ever remove them.
    remove_stale_partial_files(directory_of(output_path), console);
    ConversionPlan sized = plan;
    sized.estimated_bytes = state.outputs.front()->estimated_bytes();
    for (std::size_t i = 1; i < state.outputs.size(); ++i) {
        const Output& output = *state.outputs[i];
        const std::string folder = directory_of(output.path_for(output_path));
        if (folder != directory_of(output_path)) {
            if (const std::error_code ec = make_folders(folder, *options.file_sync); ec) {
                return failed(console, "Cannot create the " + output.noun() + " folder '" + folder +
                                           "': " + ec.message());
            }
            remove_stale_partial_files(folder, console);
        }
        if (sized.estimated_bytes && output.estimated_bytes()) {
            *sized.estimated_bytes += *output.estimated_bytes();
        }
    }
    return reserve_space(output_path, sized, console);
}

// Opens the hidden file of each output and adds the output to `command`. The files are ours and
// empty. Left to itself ffmpeg opens them with O_TRUNC, and ext4 takes a truncated file for one
// being replaced: ffmpeg's close then allocates and queues the whole encode for writing before it
// can exit (about 60 ms for 150 MB).
std::optional<Failure> open_outputs(EncodedFile::State& state, bool tags_input,
                                    const std::vector<std::string>& threads,
                                    SpaceReservation& space, std::vector<std::string>& command) {
    Console& console = *state.console;
    for (std::size_t i = 0; i < state.outputs.size(); ++i) {
        const Output& output = *state.outputs[i];
        const std::string path = output.path_for(state.output_path);
        try {
            state.partials.push_back(std::make_unique<PartialFile>(path));
        } catch (const std::system_error& e) {
            const std::string where =
                i == 0 ? std::string("output directory") : output.noun() + " folder";
            return failed(console, "Cannot write into the " + where + " " + e.what());
        }
        if (const std::string line = output.start_line(path); !line.empty()) {
            console.info(line);
        }
        space.add_file(state.partials.back()->path());
        const auto arguments = tags_from_first_part(output.ffmpeg_arguments(), tags_input);
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.insert(command.end(), threads.begin(), threads.end());
        command.insert(command.end(),
                       {"-truncate", "0", as_tool_path(state.partials.back()->path())});
    }
    return std::nullopt;
}

// What each input was as the encode begins; fails for a part of a joined recording that is not
// there, which would end the joined input early and let the output pass for the whole recording.
Result<std::vector<std::optional<SourceStamp>>> stamp_inputs(const std::vector<std::string>& inputs,
                                                             bool joined, Console& console) {
    std::vector<std::optional<SourceStamp>> stamps;
    for (const auto& input : inputs) {
        int error = 0;
        stamps.push_back(stamp_of(input, error));
        if (joined && !stamps.back()) {
            const std::string reason = "Cannot read '" + input +
                                       "', a part of the recording: " + std::strerror(error) + ".";
            console.error("Error: " + reason);
            // It was there when the recording was probed.
            return Failure{reason, FailureKind::source_changed};
        }
    }
    return stamps;
}

// What a failed or stopped ffmpeg run means for the item; its files are removed.
Failure encode_failure(EncodedFile::State& state, const std::string& input_file_path,
                       const ToolResult& result, const ConvertOptions& options) {
    Console& console = *options.console;
    if (result.outcome == ToolExit::not_found) {
        console.error(
            "Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.");
        return Failure{"FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.",
                       FailureKind::tool_missing};
    }
    if (result.stopped) {
        console.warning("Conversion stopped; removed the partial output '" +
                        state.partials.front()->path() + "'.");
        state.remove_partials();
        return Failure{"Conversion stopped.", FailureKind::stopped};
    }
    console.error("Error during FFmpeg conversion: " + result.description() + "\nCheck " +
                  options.log_path + " for details.");
    const std::string log = print_log_tail(options.log_path, console);
    state.remove_partials();
    if (log.find("No space left on device") != std::string::npos) {
        return Failure{
            "Not enough space in '" + directory_of(state.output_path) +
                "': the disk filled up during the conversion, and the unfinished file was "
                "removed.",
            SpaceShortage{}};
    }
    return encoder_failure(input_file_path, result, log);
}

// After a run that succeeded: why its files cannot stand for the source (a source changed under
// it, a joined input that ended early); nothing when they can.
std::optional<Failure> encode_problem(EncodedFile::State& state,
                                      const std::vector<std::string>& inputs,
                                      const std::vector<std::optional<SourceStamp>>& stamps,
                                      JoinedInput* joined_input, Console& console) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (auto change = source_change(inputs[i], stamps[i])) {
            console.error("Error: " + *change);
            state.remove_partials();
            return Failure{std::move(*change), FailureKind::source_changed};
        }
    }
    if (joined_input) {
        if (auto problem = joined_input->finish()) {
            console.error("Error: " + *problem);
            state.remove_partials();
            return Failure{std::move(*problem)};
        }
    }
    return std::nullopt;
}

// One encode of encode_source. With `later_found`, the picture sizes are sampled beside it when
// the source has no later size yet; when they find one, the encode is stopped, its files removed,
// and the size is given back there, for an encode begun again with it.
Result<EncodedFile> encode_once(const std::string& input_file_path, const std::string& output_dir,
                                const SourceInfo& source, const ConvertOptions& options,
                                std::optional<std::pair<int, int>>* later_found) {
    Console& console = *options.console;
    if (options.kind == nullptr) {
        throw std::invalid_argument("No kind of output to make of '" + input_file_path + "'.");
    }
    if (auto problem = source_problem(input_file_path, source, *options.kind, options)) {
        return *problem;
    }
    ConversionPlan plan;
    auto state = plan_outputs(input_file_path, output_dir, source, options, plan);
    console.info("Converting '" + printable(input_file_path) + "' to '" +
                 printable(state->output_path) + "'");
    std::unique_ptr<JoinedInput> joined_input;
    bool tags_input = false;
    auto command = input_command(input_file_path, source, options, joined_input, tags_input);
    if (!command) {
        return command.failure();
    }
    if (!has_streams(source.audio)) {
        console.warning("Warning: No audio stream found or parsed. Output will be video-only.");
    }
    auto space = make_room(*state, plan, options);
    if (!space) {
        return space.failure();
    }
    const bool joined = options.parts.size() > 1;
    const std::vector<std::string> inputs =
        joined ? options.parts : std::vector<std::string>{input_file_path};
    ToolResult result;
    std::vector<std::optional<SourceStamp>> stamps;
    try {
        const UniqueFd log = open_log_file(options.log_path);
        if (auto problem =
                open_outputs(*state, tags_input, thread_arguments(options.encoder_threads),
                             space.value(), command.value())) {
            return *problem;
        }
        if (options.on_encode_start) {
            const bool known = source.duration && *source.duration > 0;
            options.on_encode_start(known ? source.duration : std::nullopt);
        }
        auto stamped = stamp_inputs(inputs, joined, console);
        if (!stamped) {
            state->partials.front()->remove();
            return stamped.failure();
        }
        stamps = std::move(stamped.value());
        RunOptions run_options;
        run_options.pause = options.pause;
        if (joined_input) {
            run_options.descriptor_3 = joined_input->child_descriptor();
        }
        std::vector<int> written;
        for (const auto& partial : state->partials) {
            written.push_back(partial->fd());
        }
        WritebackWhileWriting writeback(std::move(written));
        std::stop_source again;
        const std::stop_callback stop_again(options.stop, [&again] { again.request_stop(); });
        std::optional<SizesBeside> sizes;
        if (later_found && !source.later_picture_size &&
            SizesBeside::worth_sampling(source, joined)) {
            sizes.emplace(input_file_path, source, options.stop,
                          [&again] { again.request_stop(); });
        }
        result = run_logged(command.value(), log.get(), again.get_token(), run_options);
        if (sizes && !options.stop.stop_requested()) {
            if (const auto later = sizes->later_size()) {
                state->remove_partials();
                *later_found = later;
                return Failure{"The picture changes size midway."};
            }
        }
        if (result.outcome == ToolExit::succeeded) {
            writeback.finish();
        }
    } catch (const std::exception& e) {
        console.error(std::string("An unexpected error occurred: ") + e.what());
        return Failure{std::string("An unexpected error occurred: ") + e.what()};
    }
    if (result.outcome != ToolExit::succeeded) {
        return encode_failure(*state, input_file_path, result, options);
    }
    // Now, while the log is this encode's: the next may start before the check.
    state->found_in_log = findings_in_log(options.log_path);
    if (auto problem = encode_problem(*state, inputs, stamps, joined_input.get(), console)) {
        return *problem;
    }
    return EncodedFile(std::move(state));
}

}  // namespace

Result<EncodedFile> encode_source(const std::string& input_file_path, const std::string& output_dir,
                                  const SourceInfo& source, const ConvertOptions& options) {
    std::optional<std::pair<int, int>> later;
    auto encoded = encode_once(input_file_path, output_dir, source, options, &later);
    if (!later) {
        return encoded;
    }
    SourceInfo resized = source;
    resized.later_picture_size = later;
    ConvertOptions again = options;
    again.on_encode_start = nullptr;  // whoever follows the encode has been told of its start
    return encode_once(input_file_path, output_dir, resized, again, nullptr);
}

Result<ConvertedFile> convert_video(const std::string& input_file_path,
                                    const std::string& output_dir, const ConvertOptions& options) {
    const SourceInfo source = analyze_source(input_file_path, options);
    auto encoded = encode_source(input_file_path, output_dir, source, options);
    if (!encoded) {
        return encoded.failure();
    }
    return finish_conversion(std::move(encoded.value()), options.stop);
}

}  // namespace vc
