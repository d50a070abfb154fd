#include "pipeline/sources/download_environment.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include "pipeline/base/folders.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

// The user's home as Python's expanduser finds it: HOME, else the password database.
fs::path real_home(const Environment& program) {
    if (std::string home = value_in(program, "HOME"); !home.empty()) {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
        return entry->pw_dir;
    }
    return "/";
}

fs::path config_home(const Environment& program) {
    const std::string xdg = value_in(program, "XDG_CONFIG_HOME");
    return xdg.empty() ? real_home(program) / ".config" : fs::path(xdg);
}

bool is_there(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Firefox's folder of profiles: the first that exists of where Firefox itself, its newer
// releases, the snap and the flatpak keep it.
fs::path firefox_folder(const Environment& program) {
    const fs::path home = real_home(program);
    for (const fs::path& folder :
         {home / ".mozilla/firefox", config_home(program) / "mozilla/firefox",
          home / "snap/firefox/common/.mozilla/firefox",
          home / ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
        if (is_there(folder)) {
            return folder;
        }
    }
    return home / ".mozilla/firefox";
}

// The browser's folder on Linux as yt-dlp's cookie reader has it, or nothing for a browser it
// does not read there.
std::optional<fs::path> browser_folder(const std::string& browser, const Environment& program) {
    static const std::map<std::string, std::string> chromium_based = {
        {"brave", "BraveSoftware/Brave-Browser"},
        {"chrome", "google-chrome"},
        {"chromium", "chromium"},
        {"edge", "microsoft-edge"},
        {"opera", "opera"},
        {"vivaldi", "vivaldi"}};
    if (browser == "firefox") {
        return firefox_folder(program);
    }
    const auto it = chromium_based.find(browser);
    if (it == chromium_based.end()) {
        return std::nullopt;
    }
    return config_home(program) / it->second;
}

// A choice taken apart as yt-dlp reads it.
struct CookiesChoice {
    std::string browser;
    std::string keyring;  // with its "+", or empty
    std::string profile;
    std::string container;  // with its "::", or empty
};

CookiesChoice parts_of(const std::string& choice) {
    CookiesChoice parts;
    std::string rest = choice;
    if (const size_t at = rest.find("::"); at != std::string::npos) {
        parts.container = rest.substr(at);
        rest.erase(at);
    }
    if (const size_t at = rest.find(':'); at != std::string::npos) {
        parts.profile = rest.substr(at + 1);
        rest.erase(at);
    }
    if (const size_t at = rest.find('+'); at != std::string::npos) {
        parts.keyring = rest.substr(at);
        rest.erase(at);
    }
    // yt-dlp reads the browser's name in any case.
    for (char& c : rest) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    parts.browser = rest;
    return parts;
}

}  // namespace

PrivateHome::PrivateHome()
    : path_(make_private_folder(temporary_folder(), "video-converter-yt-dlp-")) {}

PrivateHome::~PrivateHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Environment downloader_environment(const Environment& program, const fs::path& home) {
    Environment environment = without(program, [](std::string_view name) {
        return is_ffmpeg_setting(name) || name.starts_with("PYTHON") || name == "appdata" ||
               name == "APPDATA";
    });
    // A yt-dlp installed with `pip install --user` lives in the real home's user base, which the
    // private HOME would hide.
    environment =
        with(std::move(environment), "PYTHONUSERBASE", (real_home(program) / ".local").string());
    environment = with(std::move(environment), "YTDLP_NO_PLUGINS", "1");
    environment = with(std::move(environment), "HOME", home.string());
    environment = with(std::move(environment), "XDG_CONFIG_HOME", (home / "config").string());
    return with(std::move(environment), "XDG_CACHE_HOME", (home / "cache").string());
}

std::string cookies_source(const std::string& choice, const Environment& program) {
    CookiesChoice parts = parts_of(choice);
    const auto folder = browser_folder(parts.browser, program);
    if (!folder) {
        return choice;
    }
    if (parts.profile == "~") {
        parts.profile = real_home(program).string();
    } else if (parts.profile.starts_with("~/")) {
        parts.profile = (real_home(program) / parts.profile.substr(2)).string();
    }
    // yt-dlp takes a profile with a slash in it for a path; Opera has no profiles.
    if (parts.profile.find('/') == std::string::npos) {
        parts.profile =
            (parts.profile.empty() || parts.browser == "opera" ? *folder : *folder / parts.profile)
                .string();
    }
    return parts.browser + parts.keyring + ":" + parts.profile + parts.container;
}

}  // namespace vc
