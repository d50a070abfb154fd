#pragma once

#include <filesystem>
#include <string>

#include "pipeline/tools/tool_environment.h"

namespace vc {

// An empty folder of one download's own under the temporary directory, which yt-dlp gets as its
// home; removed with whatever is in it when the object goes.
class PrivateHome {
  public:
    // Throws std::system_error when the folder cannot be made.
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// yt-dlp's environment: `program`'s (the program's own) without the ffmpeg settings and without
// any PYTHON* variable, with user site-packages and plugins turned off, and with HOME,
// XDG_CONFIG_HOME and XDG_CACHE_HOME in `home`, so that no configuration file, plugin or Python
// module from the user's folders, the working directory or the environment reaches it. The proxies
// and the desktop's keyring variables stay: downloads and browser cookies need them.
Environment downloader_environment(const Environment& program, const std::filesystem::path& home);

// What yt-dlp gets after "--cookies-from-browser" for the user's `choice`
// ("BROWSER[+KEYRING][:PROFILE][::CONTAINER]"): the browser's profile folder named as a path,
// found under the home and XDG_CONFIG_HOME of `program` as yt-dlp would find it, since yt-dlp
// itself sees only its private home. A choice of a browser yt-dlp does not read on Linux, or with a
// path already, goes as it came (a "~" at the start of the path made the real home's).
std::string cookies_source(const std::string& choice, const Environment& program);

}  // namespace vc
