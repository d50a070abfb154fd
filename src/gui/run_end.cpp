/*
 * Turns the record of a finished run into the words the user sees: the status line, the bar, the
 * box and a desktop notice. end_messages and notice_text sort a run in the same order: cancelled,
 * nothing ran, no failures, one item, several items. Counts of failures come from the outcomes,
 * while the totals shown come from item_count. Only log_tail_for_box reads a file; the rest work
 * on the run handed to them and keep no state.
 */
#include "gui/run_end.h"

#include <QFileInfo>
#include <exception>
#include <system_error>

#include "pipeline/base/text.h"
#include "pipeline/engine/recording_items.h"

namespace {

QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

// Why an item failed: its reason, or the short text of its stage when there is none.
QString why_failed(const vc::ItemOutcome& outcome) {
    const std::string& reason = outcome.result.reason();
    return to_q(reason.empty() ? outcome.failure_text : reason);
}

// The error box of a run of one item: what failed, why, and the log's tail.
QString single_failure_text(const vc::ItemOutcome& outcome, const std::string& log_tail) {
    // The reason is added only when it differs from the failure text, so that the box does not say
    // the same sentence twice.
    std::string text = "An error occurred: " + outcome.failure_text;
    const std::string& reason = outcome.result.reason();
    if (!reason.empty() && reason != outcome.failure_text) {
        text += "\n\n" + reason;
    }
    if (!log_tail.empty()) {
        text += "\n\n" + log_tail;
    }
    return to_q(text);
}

// One failed item in the list of the end box, naming it once: "broken.mp4: Invalid data found when
// processing input", or the reason alone when it quotes the item itself.
QString failure_line(const vc::ItemOutcome& outcome) {
    // Only a leading "source: " is cut off. With the source "/a/x.mp4", the reason "/a/x.mp4: bad
    // data" becomes "x.mp4: bad data", while "cannot open /a/x.mp4" still names the item and
    // stands alone.
    const QString reason = reason_without_source(outcome.item, why_failed(outcome));
    if (reason.contains(to_q(outcome.item.source))) {
        return reason;
    }
    return item_name(outcome.item) + QStringLiteral(": ") + reason;
}

// The one box of a run of several items in which some failed: how many were converted, and each
// failed item on a line with why. Open Folder is offered when any was converted.
void several_failed(const RunOutcome& run, EndMessages& said) {
    const std::size_t count = run.item_count;
    const std::size_t converted = run.converted();
    QString text = converted == 0
                       ? QStringLiteral("None of the %1 files could be converted:").arg(count)
                       : QStringLiteral("%1 of %2 files were converted. Not converted:")
                             .arg(converted)
                             .arg(count);
    text += QLatin1Char('\n');
    for (const vc::ItemOutcome& outcome : run.outcomes) {
        // A cancelled outcome gets no line, so the list can be shorter than the count minus the
        // converted.
        if (!outcome.result && !outcome.cancelled) {
            text += QStringLiteral("\n") + failure_line(outcome);
        }
        // Each converted item overwrites the folder, so the box offers that of the last one
        // converted. It stays empty when none was.
        if (outcome.result) {
            said.folder = QFileInfo(to_q(outcome.result->path)).absolutePath();
        }
    }
    said.box_text = text;
    if (converted == 0) {
        said.box = EndMessages::Box::error;
        said.box_title = QStringLiteral("Nothing converted");
    } else {
        said.box = EndMessages::Box::success;
        said.box_title = QStringLiteral("%1 of %2 converted").arg(converted).arg(count);
    }
}

}  // namespace

std::size_t RunOutcome::converted() const {
    std::size_t count = 0;
    for (const auto& outcome : outcomes) {
        count += outcome.result ? 1 : 0;
    }
    return count;
}

// An outcome that was cancelled and has no result counts neither here nor in converted(), so the
// two need not add up to the number of outcomes.
std::size_t RunOutcome::failed() const {
    std::size_t count = 0;
    for (const auto& outcome : outcomes) {
        count += !outcome.result && !outcome.cancelled ? 1 : 0;
    }
    return count;
}

QString item_name(const vc::JobItem& item) {
    return item.is_address ? to_q(item.source) : to_q(vc::recording_name(item));
}

QString reason_without_source(const vc::JobItem& item, const QString& reason) {
    const QString prefix = to_q(item.source) + QStringLiteral(": ");
    // A reason that has the source in front but no ": " after it does not match the prefix and
    // comes back whole.
    return reason.startsWith(prefix) ? reason.mid(prefix.size()) : reason;
}

// A log that cannot be read gives a sentence saying so in place of the tail; the exceptions caught
// here do not reach the caller.
std::string log_tail_for_box(const std::string& path) {
    std::string log;
    try {
        log = vc::read_log_file(path);
    } catch (const std::system_error& e) {
        // This handler has to stand before the one for std::exception, the base class, which would
        // otherwise take the error and lose its code.
        if (e.code() == std::errc::no_such_file_or_directory) {
            return "Could not find log file.";
        }
        return std::string("Could not read log file: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("Could not read log file: ") + e.what();
    }
    const auto lines = vc::last_lines(log, 10);
    // The test for an empty log comes first because back() on an empty string is undefined.
    const bool ends_with_line_end = !log.empty() && (log.back() == '\n' || log.back() == '\r');
    std::string tail = "Last 10 lines of log:\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        tail += lines[i];
        // Line feeds go between lines, and after the last one only if the log ended with a line
        // end. A final '\r' also becomes '\n'.
        if (i + 1 < lines.size() || ends_with_line_end) {
            tail += '\n';
        }
    }
    return tail;
}

EndMessages end_messages(const RunOutcome& run) {
    EndMessages said;
    // Cancelling outranks everything else: outcomes that failed before the cancel are not
    // reported, and no box is shown.
    if (run.cancelled) {
        said.status = QStringLiteral("Conversion cancelled.");
        return said;
    }
    const std::size_t count = run.item_count;
    // The cases below take front() or back() of the outcomes, which needs at least one.
    if (run.outcomes.empty()) {
        // Every item was taken out before its turn.
        said.status = QStringLiteral("Ready");
        return said;
    }
    if (run.failed() == 0) {
        const vc::ItemOutcome& last = run.outcomes.back();
        said.status = QStringLiteral("Conversion successful!");
        said.box_text = QStringLiteral("Conversion completed successfully!");
        if (count == 1 && !last.result->summary.empty()) {
            said.status += QLatin1Char(' ') + to_q(last.result->summary);
            said.box_text += QStringLiteral("\n\n") + to_q(last.result->summary);
        } else if (count > 1) {
            said.box_text += QStringLiteral("\n\nAll %1 files were converted.").arg(count);
        }
        // No other ending fills the bar; a run converted only in part leaves it at 0.
        said.bar = 1;
        said.box = EndMessages::Box::success;
        said.box_title = QStringLiteral("Success");
        said.folder = QFileInfo(to_q(last.result->path)).absolutePath();
        return said;
    }
    if (count == 1) {
        const vc::ItemOutcome& outcome = run.outcomes.front();
        // The status line gives the reason alone; the box below adds the failure text and the
        // log's tail.
        said.status = QStringLiteral("Error: ") + why_failed(outcome);
        said.box = EndMessages::Box::error;
        said.box_title = QStringLiteral("Error");
        said.box_text = single_failure_text(outcome, run.log_tail);
        return said;
    }
    said.status = QStringLiteral("Error: %1 of %2 files could not be converted.")
                      .arg(run.failed())
                      .arg(count);
    several_failed(run, said);
    return said;
}

QString notice_text(const RunOutcome& run) {
    if (run.cancelled || run.outcomes.empty()) {
        return {};
    }
    const std::size_t count = run.item_count;
    if (run.failed() == 0) {
        return count == 1 ? QStringLiteral("Converted %1.").arg(item_name(run.outcomes[0].item))
                          : QStringLiteral("Converted %1 files.").arg(count);
    }
    if (count == 1) {
        const vc::ItemOutcome& outcome = run.outcomes[0];
        // Both texts go into one arg() call, which replaces them in a single pass. With chained
        // calls, a file name containing "%2" would itself be filled in with the reason.
        return QStringLiteral("Could not convert %1: %2")
            .arg(item_name(outcome.item), why_failed(outcome));
    }
    return QStringLiteral("%1 of %2 files could not be converted.").arg(run.failed()).arg(count);
}
