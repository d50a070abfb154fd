#include "app/cli/json_report.h"

#include <optional>

#include "pipeline/convert/output_check.h"
#include "pipeline/kinds.h"
#include "pipeline/sources/probe.h"

namespace vc::cli {

nlohmann::ordered_json json_result(const ItemOutcome& outcome, const OutputKind& kind) {
    // In the order the manual lists them, for people reading the lines.
    using json = nlohmann::ordered_json;
    json line;
    line["input"] = outcome.item.source;
    if (outcome.item.parts.size() > 1) {
        line["parts"] = outcome.item.parts;
    }
    const auto& result = outcome.result;
    line["output"] = result ? json(result->path) : json(nullptr);
    line["ok"] = result.ok();
    line["purpose"] = kind_word(kind);
    if (result) {
        line["reason"] = nullptr;
    } else {
        line["reason"] = result.reason().empty() ? outcome.failure_text : result.reason();
    }
    const std::optional<vc::OutputSummary> checked =
        result ? result->checked : std::optional<vc::OutputSummary>();
    const auto field = [&](const char* name, auto member) {
        line[name] = checked ? json((*checked).*member) : json(nullptr);
    };
    field("profile", &vc::OutputSummary::profile);
    field("pix_fmt", &vc::OutputSummary::pix_fmt);
    field("width", &vc::OutputSummary::width);
    field("height", &vc::OutputSummary::height);
    field("frame_rate", &vc::OutputSummary::frame_rate);
    field("constant_frame_rate", &vc::OutputSummary::constant_frame_rate);
    field("audio_tracks", &vc::OutputSummary::audio_tracks);
    field("audio_bits", &vc::OutputSummary::audio_bits);
    field("duration", &vc::OutputSummary::duration);
    field("size_bytes", &vc::OutputSummary::size_bytes);
    field("dnxhd_rate", &vc::OutputSummary::dnxhd_rate);
    field("deinterlaced", &vc::OutputSummary::deinterlaced);
    line["scan"] = checked ? json(vc::scan_text(checked->scan)) : json(nullptr);
    line["summary"] = result && !result->summary.empty() ? json(result->summary) : json(nullptr);
    line["warnings"] = result ? json(result->warnings) : json::array();
    line["seconds"] = outcome.seconds;
    line["recorded"] = result && result->recorded
                           ? json(vc::recorded_time_text(*result->recorded, result->recorded_clock))
                           : json(nullptr);
    line["dropped"] = result ? json(result->dropped) : json::array();
    line["camera"] = result && !result->camera.empty() ? json(result->camera) : json(nullptr);
    line["proxy"] =
        result && !result->proxy_path.empty() ? json(result->proxy_path) : json(nullptr);
    return line;
}

}  // namespace vc::cli
