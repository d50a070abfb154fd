// A program that runs a tool the way the converter does, for tests that kill it mid-run:
//
//   tool_user convert INPUT OUTPUT_DIR     convert_video at the default quality
//   tool_user group PROGRAM [ARGS…]        run_captured in a process group of its own
#include <iostream>
#include <string>
#include <vector>

#include "pipeline/edit/edit_kind.h"
#include "pipeline/tools/process.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "convert") {
        return vc::convert_video(args[1], args[2]) ? 0 : 1;
    }
    if (args.size() >= 2 && args[0] == "group") {
        vc::RunOptions options;
        options.own_process_group = true;
        const auto result =
            vc::run_captured(std::vector<std::string>(args.begin() + 1, args.end()), {}, options);
        return result.outcome == vc::ToolExit::succeeded ? 0 : 1;
    }
    std::cerr << "usage: tool_user convert INPUT OUTPUT_DIR | group PROGRAM [ARGS…]\n";
    return 2;
}
