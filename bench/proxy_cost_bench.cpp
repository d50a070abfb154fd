// What a half-size proxy adds to a conversion: the same H.264 clip converted for editing without a
// proxy and with one (both written by one ffmpeg run from one decode), in alternating order, at
// 1080p and at 4K; it prints table rows for bench/run. The clips are grainy and at a camera's bit
// rate, as costly to decode as footage: a clean test pattern decodes in a fraction of the time, and
// would make the proxy's own encode look larger than it is beside a real conversion.
//
//   proxy_cost_bench [RUNS]    RUNS pairs at each size (3 when absent)
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline/convert/converter.h"
#include "pipeline/edit/edit_kind.h"

namespace {

namespace fs = std::filesystem;

double convert_seconds(const std::string& clip, const std::string& out, vc::ProxySize proxy) {
    fs::remove_all(out);
    fs::create_directory(out);
    vc::ConvertOptions options;
    options.kind = &vc::edit_kind();
    options.proxy = proxy;
    std::ostringstream quiet;
    auto* const previous = std::cout.rdbuf(quiet.rdbuf());
    bool converted = false;
    const double seconds = seconds_of([&] { converted = vc::convert_video(clip, out, options); });
    std::cout.rdbuf(previous);
    if (!converted) {
        throw std::runtime_error("convert_video failed for " + clip);
    }
    return seconds;
}

struct Case {
    const char* label;
    const char* size;
    const char* rate;  // as a camera records it
    int seconds;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    try {
        const ScratchDir dir;
        fs::current_path(dir.path());
        for (const Case& c :
             {Case{"1080p25", "1920x1080", "20M", 10}, Case{"4K 2160p25", "3840x2160", "60M", 4}}) {
            const std::string clip = dir / "clip.mp4";
            make_camera_clip(clip, c.size, c.rate, c.seconds / 2);
            std::vector<double> ratios, plain, with_proxy;
            for (int run = 0; run < runs; ++run) {
                double alone = 0, both = 0;
                if (run % 2 == 0) {
                    alone = convert_seconds(clip, dir / "out", vc::ProxySize::none);
                    both = convert_seconds(clip, dir / "out", vc::ProxySize::half);
                } else {
                    both = convert_seconds(clip, dir / "out", vc::ProxySize::half);
                    alone = convert_seconds(clip, dir / "out", vc::ProxySize::none);
                }
                plain.push_back(alone);
                with_proxy.push_back(both);
                ratios.push_back(both / alone);
            }
            const double ratio = median(ratios);
            std::cout << "| Proxy: editing copy with a half-size proxy ÷ without, wall time, "
                      << c.seconds << " s " << c.label << " H.264 at " << c.rate
                      << "b/s with grain to DNxHR SQ, median of " << runs << " interleaved pair"
                      << (runs == 1 ? "" : "s") << " | " << fixed(ratio, 3) << " ("
                      << fixed(median(with_proxy), 2) << " s vs " << fixed(median(plain), 2)
                      << " s) | ≤ 1.3 | " << (ratio <= 1.3 ? "met" : "**missed**") << " |\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "proxy_cost_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
