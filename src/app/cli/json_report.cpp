/*
 * Turns the outcome of one item into a single line of JSON on standard output. json_result builds
 * the object, and write_json_line serialises it and hands it to write_all. The object type keeps
 * insertion order, so the order of the assignments is the order of the keys. Most keys are written
 * even when there is no value, as null or an empty array; the byte copies and the parts appear
 * only when needed.
 */
#include "app/cli/json_report.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/cli/console.h"
#include "pipeline/base/text.h"

#include "pipeline/convert/output_check.h"
#include "pipeline/kinds.h"
#include "pipeline/media/probe.h"

namespace vc::cli {
namespace {

using json = nlohmann::ordered_json;

// Puts the exact bytes of `path` under `name` when its text cannot carry them.
void add_bytes(json& line, const char* name, const std::string& path) {
    // The serialiser replaces invalid UTF-8, which would lose the real file name, so the base64
    // copy lets a reader recover it. For valid text the key is left out.
    if (!vc::is_valid_utf8(path)) {
        line[name] = base64(path);
    }
}

}  // namespace

std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // The cast to unsigned char comes first because a negative char would be sign-extended and
        // fill the upper bits of the group.
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (left > 1) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        if (left > 2) {
            group |= static_cast<unsigned char>(bytes[i + 2]);
        }
        // Missing bytes stay zero in the group and their digits become '='. The single byte "M"
        // (0x4D) gives the group 0x4D0000, whose first two digits are 19 and 16, hence "TQ==".
        text += digits[(group >> 18) & 63];
        text += digits[(group >> 12) & 63];
        text += left > 1 ? digits[(group >> 6) & 63] : '=';
        text += left > 2 ? digits[group & 63] : '=';
    }
    return text;
}

bool write_json_line(const ItemOutcome& outcome, const OutputKind& kind) {
    // An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so
    // the final '\n' is the only one. With the default error handler, dump would throw on a path
    // that is not valid UTF-8.
    const std::string line =
        json_result(outcome, kind).dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
    return write_all(STDOUT_FILENO, line);
}

nlohmann::ordered_json json_result(const ItemOutcome& outcome, const OutputKind& kind) {
    // In the order the manual lists them, for people reading the lines.
    json line;
    line["input"] = outcome.item.source;
    add_bytes(line, "input_bytes", outcome.item.source);
    if (outcome.item.parts.size() > 1) {
        line["parts"] = outcome.item.parts;
        if (!std::all_of(outcome.item.parts.begin(), outcome.item.parts.end(),
                         [](const std::string& part) { return vc::is_valid_utf8(part); })) {
            // One bad part is enough to encode them all, so that entry i here matches entry i of
            // "parts".
            json parts = json::array();
            for (const auto& part : outcome.item.parts) {
                parts.push_back(base64(part));
            }
            line["parts_bytes"] = parts;
        }
    }
    const auto& result = outcome.result;
    // Both branches are wrapped in json because the conditional operator needs a common type for a
    // string and null.
    line["output"] = result ? json(result->path) : json(nullptr);
    if (result) {
        add_bytes(line, "output_bytes", result->path);
    }
    line["ok"] = result.ok();
    line["purpose"] = kind_word(kind);
    if (result) {
        line["reason"] = nullptr;
    } else {
        // The failure's own reason comes first; failure_text stands in when that is empty.
        line["reason"] = result.reason().empty() ? outcome.failure_text : result.reason();
    }
    line["failure_kind"] = result ? json(nullptr) : json(failure_kind_word(result.failure().kind));
    // Empty both for a failed item and for a result that carries no summary of its output; the
    // fields below are null in either case.
    const std::optional<vc::OutputSummary> checked =
        result ? result->checked : std::optional<vc::OutputSummary>();
    // Takes a pointer to member, so one lambda serves members of different types, and the summary
    // is read only when there is one.
    const auto field = [&](const char* name, auto member) {
        line[name] = checked ? json((*checked).*member) : json(nullptr);
    };
    // A sound file has no picture to describe.
    const bool picture = checked && !checked->sound_only;
    // For a sound-only output these keys are null, while the audio, duration and size fields keep
    // their values.
    const auto picture_field = [&](const char* name, auto member) {
        line[name] = picture ? json((*checked).*member) : json(nullptr);
    };
    picture_field("profile", &vc::OutputSummary::profile);
    picture_field("pix_fmt", &vc::OutputSummary::pix_fmt);
    picture_field("width", &vc::OutputSummary::width);
    picture_field("height", &vc::OutputSummary::height);
    picture_field("frame_rate", &vc::OutputSummary::frame_rate);
    picture_field("constant_frame_rate", &vc::OutputSummary::constant_frame_rate);
    field("audio_tracks", &vc::OutputSummary::audio_tracks);
    field("audio_bits", &vc::OutputSummary::audio_bits);
    field("duration", &vc::OutputSummary::duration);
    field("size_bytes", &vc::OutputSummary::size_bytes);
    picture_field("dnxhd_rate", &vc::OutputSummary::dnxhd_rate);
    picture_field("deinterlaced", &vc::OutputSummary::deinterlaced);
    line["scan"] = picture ? json(vc::scan_text(checked->scan)) : json(nullptr);
    line["summary"] = result && !result->summary.empty() ? json(result->summary) : json(nullptr);
    // A failed item gets an empty array here and in "dropped", not null, so a reader can loop over
    // either without a check.
    line["warnings"] = result ? json(result->warnings) : json::array();
    line["seconds"] = outcome.seconds;
    // The order of the tests matters: result is checked before its recorded time is looked at, and
    // that time is dereferenced only when present.
    line["recorded"] = result && result->recorded
                           ? json(vc::recorded_time_text(*result->recorded, result->recorded_clock))
                           : json(nullptr);
    line["dropped"] = result ? json(result->dropped) : json::array();
    line["camera"] = result && !result->camera.empty() ? json(result->camera) : json(nullptr);
    line["proxy"] =
        result && !result->proxy_path.empty() ? json(result->proxy_path) : json(nullptr);
    if (result && !result->proxy_path.empty()) {
        add_bytes(line, "proxy_bytes", result->proxy_path);
    }
    return line;
}

}  // namespace vc::cli
