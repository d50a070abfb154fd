/*
 * Builds a directory tree that looks like a camera card, driven by one table of clips. Each table
 * row becomes a one-second video whose metadata is passed as extra encoder options, and a row
 * without a recording date has its file time set instead. Proxies, side files and files that only
 * look like videos are then laid around the clips, partly in folders that the clips created, so
 * the clips have to come first.
 */
#include "camera_card.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "support.h"

namespace vc::test {

namespace fs = std::filesystem;

// The rows are in ascending order of path, and a new clip belongs in its sorted place. The AVCHD
// row has no metadata at all, which makes it the one that is dated by its file.
std::vector<CardClip> card_clips() {
    return {
        {"DCIM/100APPLE/IMG_0003.MOV", "2026-05-30T18:00:05Z", "Apple", "iPhone 15", true,
         "+48.8584+002.2945/", ""},
        {"DCIM/100CANON/MVI_0001.MOV", "2026-06-01T10:11:12Z", "Canon", "EOS R5", false, "",
         "01:02:03:04"},
        {"DCIM/100GOPRO/GX010002.MP4", "2026-06-02T07:30:00Z", "GoPro", "HERO12 Black", false, "",
         ""},
        {"PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", "", "", "", false, "", ""},
        {"PRIVATE/M4ROOT/CLIP/C0004.MP4", "2026-06-03T21:45:59Z", "Sony", "ILCE-7M4", false, "",
         ""},
    };
}

// Earlier than every recording date in the table, so a date taken from the file cannot be confused
// with one taken from metadata.
long long card_file_time() {
    return 1780000000;  // 2026-05-28
}

namespace {

std::vector<std::string> metadata_options(const CardClip& clip) {
    std::vector<std::string> options;
    if (!clip.recorded.empty()) {
        options.insert(options.end(), {"-metadata", "creation_time=" + clip.recorded});
    }
    // With the prefix the phone's make is written as "com.apple.quicktime.make=Apple"; without it
    // the Canon's is plain "make=Canon".
    const std::string prefix = clip.quicktime_keys ? "com.apple.quicktime." : "";
    // The model goes out only together with a make, so a row with a model alone would lose it.
    if (!clip.make.empty()) {
        options.insert(options.end(), {"-metadata", prefix + "make=" + clip.make, "-metadata",
                                       prefix + "model=" + clip.model});
    }
    if (!clip.location.empty()) {
        options.insert(options.end(),
                       {"-metadata", (clip.quicktime_keys ? prefix + "location.ISO6709"
                                                          : std::string("location")) +
                                         "=" + clip.location});
    }
    if (!clip.timecode.empty()) {
        options.insert(options.end(), {"-timecode", clip.timecode});
    }
    // MP4 keeps a camera's name only as a metadata key; QuickTime keys need the same.
    if (clip.quicktime_keys || (clip.path.ends_with(".MP4") && !clip.make.empty())) {
        // In the table this reaches the phone clip through its keys and the GoPro and Sony clips
        // through ".MP4"; the Canon .MOV goes without. The extension is compared with its case.
        options.insert(options.end(), {"-movflags", "use_metadata_tags"});
    }
    return options;
}

}  // namespace

void make_camera_card(const std::string& top) {
    const fs::path card(top);
    for (const auto& clip : card_clips()) {
        const fs::path path = card / clip.path;
        fs::create_directories(path.parent_path());
        ClipOptions options;
        options.seconds = 1;
        options.extra = metadata_options(clip);
        if (clip.path.ends_with(".MTS")) {
            options.extra.insert(options.extra.end(), {"-f", "mpegts"});
        }
        make_clip(path.string(), options);
        if (clip.recorded.empty()) {
            // UTIME_OMIT leaves the access time alone and the second entry sets the modification
            // time. This has to follow make_clip(), since writing the file would set a new time.
            const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(card_file_time()), 0}};
            if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
                throw std::runtime_error("Cannot date " + path.string());
            }
        }
    }
    // A proxy is a real video: only its place or its extension tells it apart.
    ClipOptions proxy;
    proxy.audio = false;
    fs::create_directories(card / "PRIVATE/M4ROOT/SUB");
    make_clip((card / "PRIVATE/M4ROOT/SUB/C0004S03.MP4").string(), proxy);
    // The extension .LRV does not tell the encoder which container to write, so the format is
    // named. The proxy before it was made without this option.
    proxy.extra = {"-f", "mp4"};
    make_clip((card / "DCIM/100GOPRO/GX010002.LRV").string(), proxy);
    for (const char* side : {"DCIM/100CANON/MVI_0001.THM", "DCIM/100GOPRO/GX010002.THM",
                             "PRIVATE/M4ROOT/CLIP/C0004M01.XML"}) {
        write_file((card / side).string(), "side file\n");
    }
    for (const char* folder : {"PRIVATE/AVCHD/BDMV/CLIPINF", "PRIVATE/AVCHD/BDMV/PLAYLIST",
                               ".Trashes/501", "System Volume Information"}) {
        fs::create_directories(card / folder);
    }
    for (const char* not_a_video :
         {"PRIVATE/AVCHD/BDMV/CLIPINF/00000.CPI", "PRIVATE/AVCHD/BDMV/PLAYLIST/00000.MPL",
          "DCIM/100CANON/._MVI_0001.MOV", ".Trashes/501/deleted.MP4",
          "System Volume Information/IndexerVolumeGuid.mp4"}) {
        write_file((card / not_a_video).string(), "no video\n");
    }
}

}  // namespace vc::test
