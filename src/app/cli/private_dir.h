#pragma once

#include <filesystem>
#include <string>

namespace vc::cli {

// This run's own directory for ffmpeg's log and progress files, so copies of the program running
// side by side in one directory never share them. Removed with its content at the end.
class PrivateDir {
  public:
    // Throws std::runtime_error when the directory cannot be made.
    PrivateDir();
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace vc::cli
