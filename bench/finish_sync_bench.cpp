// What forcing a finished file to disk costs its finish stage: a file of 150 MB (or as given; about
// 8 s of 1080p DNxHR SQ) is written into the page cache as ffmpeg leaves it, then either
// forced to disk around its rename (data, rename, folder) or only renamed. Interleaved pairs, the
// disk emptied of dirty pages before each, so that neither pays for the other's writing. The
// finish stage runs while the next item encodes, so this is time off the queue's critical path.
//
// Usage: finish_sync_bench [PAIRS [MEGABYTES]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/base/unique_fd.h"

namespace {

// A file of `megabytes` written the way ffmpeg writes, left open for the finish.
vc::UniqueFd write_file(const std::string& path, int megabytes) {
    vc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
        throw std::runtime_error("cannot make " + path);
    }
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 2654435761u >> 24);
    }
    for (int i = 0; i < megabytes; ++i) {
        block[0] = static_cast<char>(i);
        if (::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    return fd;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 7;
    const int megabytes = argc > 2 ? std::atoi(argv[2]) : 150;
    const ScratchDir dir;
    std::vector<double> durable;
    std::vector<double> plain;
    for (int pair = 0; pair < pairs; ++pair) {
        for (const bool forced : {pair % 2 == 0, pair % 2 != 0}) {
            const std::string partial = dir / (".clip.partial-" + std::to_string(pair) + ".mov");
            const std::string final_name =
                dir / ("clip_" + std::to_string(pair) + (forced ? "_forced" : "_plain") + ".mov");
            // Nothing of an earlier file still waiting to be written; this one's data all is.
            ::sync();
            const vc::UniqueFd fd = write_file(partial, megabytes);
            const double seconds = seconds_of([&] {
                if (forced) {
                    vc::system_file_sync().sync_data(fd.get(), partial);
                }
                if (vc::move_without_replacing(partial, final_name) != 0) {
                    throw std::runtime_error("cannot rename");
                }
                if (forced) {
                    vc::system_file_sync().sync_folder(dir.path().string());
                }
            });
            (forced ? durable : plain).push_back(seconds);
            ::unlink(final_name.c_str());
        }
    }
    const double forced_ms = median(durable) * 1000;
    const double plain_ms = median(plain) * 1000;
    std::printf(
        "| Finishing a %d MB finished file (about 8 s of 1080p DNxHR SQ): data and folder forced "
        "to "
        "disk around the rename, against the rename alone, median of %d interleaved pairs "
        "(`finish_sync_bench %d %d`; on the finish thread, beside the next encode) | %s ms "
        "vs %s ms | | |\n",
        megabytes, pairs, pairs, megabytes, fixed(forced_ms, 0).c_str(),
        fixed(plain_ms, 2).c_str());
    return 0;
}
