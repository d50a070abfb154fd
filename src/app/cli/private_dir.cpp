/*
 * Makes a uniquely named directory on construction and removes it with its content on destruction.
 */
#include "app/cli/private_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vc::cli {

namespace fs = std::filesystem;

PrivateDir::PrivateDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    // mkdtemp writes the final name over the six X's, so it needs a writable string.
    std::string pattern = (fs::absolute(base) / "video-converter-cli-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("Cannot make a temporary directory in '" + base.string() +
                                 "': " + std::strerror(errno));
    }
    path_ = pattern;
}

PrivateDir::~PrivateDir() {
    std::error_code ec;
    // The error is dropped because a destructor must not throw.
    fs::remove_all(path_, ec);
}

}  // namespace vc::cli
