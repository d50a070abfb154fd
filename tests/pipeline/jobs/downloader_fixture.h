#pragma once

// What the tests of the download share: download_video run with a console that keeps what it says.
#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/sources/downloader.h"
#include "support.h"

namespace download_test {

using vc::test::lines_of;

struct Captured {
    std::optional<std::string> result;
    std::string reason;              // why it failed
    std::vector<std::string> lines;  // said on standard error
};

inline Captured download(const std::string& url, const std::optional<std::string>& output_dir,
                         const std::optional<std::string>& cookies = std::nullopt,
                         std::stop_token stop = {}) {
    vc::test::RecordingConsole console;
    Captured captured;
    const auto got = vc::download_video(url, output_dir, cookies, std::move(stop), {}, console);
    if (got) {
        captured.result = *got;
    } else {
        captured.reason = got.reason();
    }
    EXPECT_EQ(console.out(), "");
    captured.lines = lines_of(console.err());
    return captured;
}

}  // namespace download_test
