/*
 * Builds argument vectors in which the protocol whitelist comes before the input it governs,
 * because ffmpeg applies an option to the next file named.
 */
#include "pipeline/tools/tool_commands.h"

#include "pipeline/base/config.h"

namespace vc {

std::vector<std::string> ffprobe_command(const std::vector<std::string>& arguments,
                                         const std::string& path) {
    std::vector<std::string> command = {config::FFPROBE_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"-protocol_whitelist", INPUT_PROTOCOLS, path});
    return command;
}

std::vector<std::string> ffmpeg_input(const std::string& path,
                                      const std::vector<std::string>& options) {
    std::vector<std::string> input = {"-protocol_whitelist", INPUT_PROTOCOLS};
    // These must stay ahead of -i: after it, ffmpeg would apply them to whatever file comes next.
    input.insert(input.end(), options.begin(), options.end());
    input.insert(input.end(), {"-i", path});
    return input;
}

}  // namespace vc
