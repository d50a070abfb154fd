#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/result.h"

// A recording a camera split into several files, read by ffmpeg as one input, so that the decoder
// carries on across every cut and no frame is lost at a join.
namespace vc {

// Whether the parts are MPEG transport streams (.MTS, .M2TS, .TS): a camera cuts those at a byte
// boundary in the middle of a group of pictures, so they are joined by their bytes.
bool joins_by_bytes(const std::vector<std::string>& parts);

// The text of ffmpeg's concat list for `parts`: one "file 'file:/abs/path'" line each, the path
// made absolute, each ' written as '\'' , and after it "duration S" with the part's picture length
// from `durations` where that holds one ("" where unknown). Without it the next part would begin
// where the longer of the picture and the sound ends, and a repeated picture would fill the gap.
// Fails for a path that holds a line end, which the list cannot carry.
Result<std::string> concat_list_text(const std::vector<std::string>& parts,
                                     const std::vector<std::string>& durations = {});

// ffmpeg's input for the parts of one recording. Chapters cut at key frames (MP4, MOV) go through
// the concat demuxer with a list in a private folder; transport streams are fed, byte after byte,
// through a pipe that the child reads as its descriptor 3. The object owns the list's folder and
// the thread that feeds the pipe, and cleans up both when it goes.
class JoinedInput {
  public:
    // Fails when the list cannot be written or the pipe made.
    static Result<std::unique_ptr<JoinedInput>> open(const std::vector<std::string>& parts,
                                                     std::stop_token stop);
    ~JoinedInput();
    JoinedInput(const JoinedInput&) = delete;
    JoinedInput& operator=(const JoinedInput&) = delete;

    // What goes where "-i file" would, as ffmpeg_input makes it: "-f", "concat", "-safe", "0",
    // "-i", list, or "-f", "mpegts", "-i", "pipe:3", after the protocols they may use.
    const std::vector<std::string>& arguments() const;
    // The descriptor the child must hold as its descriptor 3; nothing for the concat list.
    std::optional<int> child_descriptor() const;
    // Called once ffmpeg has ended: lets go of the pipe and waits for the feeding thread. The
    // reason when a part could not be read whole, so that a short output is not taken for the
    // recording.
    std::optional<std::string> finish();

    struct State;

  private:
    explicit JoinedInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vc
