#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/base/console.h"
#include "pipeline/base/result.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/convert/plan.h"
#include "pipeline/convert/space_ledger.h"
#include "pipeline/media/probe.h"
#include "pipeline/tools/process.h"

// The steps of an encode that are not the encode itself: what the source was when it began, the
// log, the free space, the output's date and tags, and what ffmpeg's log says afterwards.
namespace vc::encode_steps {

// An error line and the failure it ends in, with a full stop.
Failure failed(Console& console, const std::string& reason);

// What a source file was when ffmpeg began reading it. ffmpeg ends without an error when a file
// is cut short under it (a card pulled out, a copy overwritten), and would leave a short output
// that passes for a finished one.
struct SourceStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::timespec modified{};
};

std::optional<SourceStamp> stamp_of(const std::string& path, int& error);

// Why the output cannot stand for `path` when the source is no longer what `before` saw.
std::optional<std::string> source_change(const std::string& path,
                                         const std::optional<SourceStamp>& before);

Failure encoder_failure(const std::string& input, const ToolResult& result, const std::string& log);

// Opens the log file for ffmpeg's output, emptied. Throws std::system_error when it cannot.
UniqueFd open_log_file(const std::string& log_path);

// A source whose name leaves no room for the output's additions gives a shorter one (see
// generate_output_path); the user is told, as the output cannot be found by the source's name.
void say_if_shortened(const std::string& input_file_path, const std::string& output_path,
                      Console& console);

// Refuses a conversion whose output would not fit in the free space of its directory, less what
// the other encodes under way into the same file system have still to write. When it fits, the
// output's estimate is reserved there until the reservation goes (nothing is reserved when too
// little is known of the source to tell).
Result<SpaceReservation> reserve_space(const std::string& output_path, const ConversionPlan& plan,
                                       Console& console);

// Editors sort and group clips by their files' dates, so an output is dated like its recording.
std::optional<std::timespec> file_time_for(const std::string& input_file_path,
                                           const SourceInfo& source);

// "'a.MP4', 'b.MP4'".
std::string join_names(const std::vector<std::string>& paths);

// An output's arguments with the file's tags taken from ffmpeg's second input, the first part of
// a joined recording, instead of the joined input (a concat list carries no tags of its own).
std::vector<std::string> tags_from_first_part(std::vector<std::string> arguments,
                                              bool second_input);

std::string size_text(std::pair<int, int> size);

// The first picture size of the source unlike its first one, when its size changes midway: ffmpeg
// then scales every later picture to the first size (its -autoscale), so the output keeps one.
std::optional<std::pair<int, int>> later_picture_size(const std::string& input,
                                                      const SourceInfo& source,
                                                      const std::stop_token& stop);

// The picture sizes of a source sampled on a thread of their own, beside its encode: a size that
// changes midway is rare, so the encode does not wait for the samples, and is begun again with
// the step that holds the sizes to one when they find a change.
class SizesBeside {
  public:
    // Starts the samples of `input`; `found` is called on their thread when they find a later
    // size unlike the first. `source` must outlive the object.
    SizesBeside(const std::string& input, const SourceInfo& source, std::stop_token stop,
                std::function<void()> found);
    // Waits for the samples: the later size, when they found one.
    std::optional<std::pair<int, int>> later_size();

    // Whether a source has sizes to sample: a picture of one file, not encrypted.
    static bool worth_sampling(const SourceInfo& source, bool joined);

  private:
    std::optional<std::pair<int, int>> later_;
    std::jthread thread_;
};

// What ffmpeg's log says of the source once ffmpeg has ended: where it is damaged
// (damage_text), and whether no picture of it decoded (nothing_decoded_text). Both "" when it
// says neither, or when the log cannot be read (which only a failure reports).
struct LogFindings {
    std::string damage;
    std::string nothing_decoded;
};
LogFindings findings_in_log(const std::string& log_path);

}  // namespace vc::encode_steps
