/*
 * Turns a plan into the output object that a conversion encodes with and afterwards checks.
 * expected_output() gathers from the plan, the source and the options what the written file must
 * hold when it is read back. PlannedOutput takes those expectations and the ffmpeg arguments of
 * the plan's kind once, in its constructor; after the encode, check() holds the file to them and
 * completes the summary with what the plan decided. The plan's kind must be set beforehand, since
 * it is dereferenced without a test.
 */
#include "pipeline/convert/planned_output.h"

#include "pipeline/convert/converter.h"
#include "pipeline/convert/encode_steps.h"
#include "pipeline/output_kind.h"

namespace vc {
namespace {

class PlannedOutput final : public Output {
  public:
    // Everything is read from the plan and the source here and kept as members, because the
    // methods called later are given neither.
    PlannedOutput(const ConversionPlan& plan, const SourceInfo& source,
                  const ConvertOptions& options)
        : expected_(expected_output(plan, source, options)),
          arguments_(plan.kind->ffmpeg_output_arguments(plan, options)),
          estimated_bytes_(plan.estimated_bytes),
          deinterlaced_(plan.deinterlaced),
          variable_source_(plan.timing.variable),
          scaled_from_width_(plan.unscaled_width),
          scaled_from_height_(plan.unscaled_height) {
        // Both sizes are kept for the warning in check(). A later size presupposes a video stream,
        // so the pointer is dereferenced directly.
        if (const auto& later = source.later_picture_size) {
            const nlohmann::json& stream = *video_stream_of(source);
            size_change_.emplace(std::pair{number_in(stream, "width"), number_in(stream, "height")},
                                 *later);
        }
    }

    std::string noun() const override { return "converted file"; }

    std::vector<std::string> ffmpeg_arguments() const override { return arguments_; }

    // As the first output it takes the chosen path unchanged; outputs beside it derive their names
    // from that same path.
    std::string path_for(const std::string& first_path) const override { return first_path; }

    std::optional<std::uintmax_t> estimated_bytes() const override { return estimated_bytes_; }

    Result<OutputSummary> check(const std::string& path, const std::string&,
                                std::vector<std::string>& warnings,
                                std::stop_token stop) const override {
        auto checked = check_output(path, expected_, warnings, std::move(stop));
        // Only a successful result holds a summary, so a failure goes back before value() is
        // touched.
        if (!checked) {
            return checked;
        }
        OutputSummary& summary = checked.value();
        // The written file cannot show by itself that it was deinterlaced, scaled up or made
        // constant from a variable rate, so the summary gets this from the plan.
        summary.deinterlaced = deinterlaced_;
        summary.variable_source = variable_source_;
        summary.scaled_from_width = scaled_from_width_;
        summary.scaled_from_height = scaled_from_height_;
        summary.size_changes = size_change_.has_value();
        if (size_change_) {
            warnings.push_back(encode_steps::size_text({summary.width, summary.height}) +
                               " throughout, where its source changes from " +
                               encode_steps::size_text(size_change_->first) + " to " +
                               encode_steps::size_text(size_change_->second) + " midway");
        }
        return checked;
    }

    std::string check_failure(const std::string& reason) const override {
        return "The converted file failed its check: " + reason;
    }

    std::string summary_line(const OutputSummary& summary, const std::string&) const override {
        // The qualification is needed: inside the class the plain name finds this two-argument
        // member, which hides the namespace's function.
        return vc::summary_line(summary);
    }

  private:
    ExpectedOutput expected_;
    std::vector<std::string> arguments_;
    std::optional<std::uintmax_t> estimated_bytes_;
    bool deinterlaced_;
    // Made constant from a variable rate (the summary says so).
    bool variable_source_;
    // The source's picture as it is, when the output is scaled up from it; 0 otherwise.
    int scaled_from_width_;
    int scaled_from_height_;
    // The first and a later picture size, when the source's changes midway.
    std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> size_change_;
};

}  // namespace

ExpectedOutput expected_output(const ConversionPlan& plan, const SourceInfo& source,
                               const ConvertOptions& options) {
    ExpectedOutput expected;
    expected.kind = plan.kind;
    expected.profile = plan.profile;
    expected.pix_fmt = plan.pix_fmt;
    expected.audio_codecs = plan.audio_codecs;
    expected.data_codecs = plan.data_codecs;
    // The picture's duration and the container's are kept apart, as they can differ, for instance
    // when the sound outlasts the picture. Either is 0 when unknown.
    expected.source_duration = source_video_duration(source);
    expected.source_container_duration = source.duration.value_or(0);
    // An average of 0 would divide by zero, so the interval then keeps its default. An average of
    // 25 gives 0.04.
    if (plan.timing.variable && plan.timing.average > 0) {
        expected.source_frame_interval = 1 / plan.timing.average;
    }
    // Only a source joined from several parts gets a part count and a frame count: 60 seconds at a
    // rate of 25 give 1500 frames. An unknown duration or rate makes the count 0.
    if (options.parts.size() > 1) {
        expected.source_parts = static_cast<int>(options.parts.size());
        expected.source_frames = expected.source_duration * plan.frame_rate;
    }
    expected.dnxhd_rate = plan.dnxhd_rate;
    expected.scan = plan.scan;
    expected.width = plan.width;
    expected.height = plan.height;
    // A sound-only source has no video stream, and the pixel aspect then keeps its default.
    if (const nlohmann::json* stream = video_stream_of(source)) {
        expected.pixel_aspect = shown_pixel_aspect(*stream);
    }
    expected.sound_only = plan.sound_only;
    expected.frame_rate = plan.frame_rate;
    expected.recorded = source.recorded;
    // Runs last, so that the kind finds the common expectations filled in and can add to them or
    // replace them.
    plan.kind->add_expectations(expected, plan);
    return expected;
}

// Callers get the object through its base class, as PlannedOutput is visible in this source file
// only.
std::unique_ptr<Output> planned_output(const ConversionPlan& plan, const SourceInfo& source,
                                       const ConvertOptions& options) {
    return std::make_unique<PlannedOutput>(plan, source, options);
}

std::vector<std::unique_ptr<Output>> OutputKind::outputs(const ConversionPlan& plan,
                                                         const SourceInfo& source,
                                                         const ConvertOptions& options) const {
    std::vector<std::unique_ptr<Output>> list;
    // The list is filled with push_back because an initializer list copies its elements and a
    // unique_ptr cannot be copied.
    list.push_back(planned_output(plan, source, options));
    return list;
}

}  // namespace vc
