// Output names are made from whatever file and directory names the user has: every combination
// gives a path that ends in the suffix and extension, inside the output directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/base/naming.h"
#include "pipeline/media/probe.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_split(const std::string& path) {
    const auto [stem, extension] = vc::split_extension(path);
    require(stem + extension == path);
    require(extension.empty() ||
            (extension.front() == '.' && extension.find('/') == std::string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string output_dir = input.ConsumeRandomLengthString(64);
    const std::string suffix = input.ConsumeRandomLengthString(16);
    const std::string prefix = input.ConsumeRandomLengthString(16);
    const std::string extension = input.ConsumeRandomLengthString(8);
    const std::string input_path = input.ConsumeRemainingBytesAsString();

    check_split(input_path);
    const std::string output =
        vc::generate_output_path(input_path, output_dir, suffix, prefix, extension);
    require(output.ends_with(suffix + extension));
    require(output.starts_with(output_dir));
    check_split(output);
    return 0;
}
