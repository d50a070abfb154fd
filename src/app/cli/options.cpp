#include "app/cli/options.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vc::cli {

const char* const USAGE = R"(Usage: video-converter-cli [OPTION]... INPUT...
       video-converter-cli --watch [OPTION]... DIR...
Converts videos into DNxHR/PCM QuickTime (.mov) files that DaVinci Resolve
imports well, one after the other. Each INPUT is a video file, a sound file
(.wav, .mp3, .m4a, .flac, .opus, ...: it becomes a PCM .wav), a directory (its
video and sound files, not those of its subdirectories unless -r is given or it
is a camera card, nor the outputs of earlier runs) or a web address (http:// or
https://), which yt-dlp downloads into the output directory first.

Options:
  -o, --output-dir DIR   where the converted files go (default: the current
                         directory); it must exist
  -q, --quality LEVEL    low, medium (the default), high or archive
  -r, --recursive        read directories through all their subdirectories (a
                         camera card's or phone's folder, with DCIM,
                         PRIVATE/M4ROOT, PRIVATE/AVCHD or AVCHD at its top, is
                         read so without it); a clip in a subdirectory is
                         written into the same subdirectory of the output
                         directory
      --no-join          convert each file by itself: without it, the files a
                         camera split one recording into (GoPro chapters,
                         spanned AVCHD and other cameras' consecutive files)
                         become one output, named after the first
      --for PURPOSE      edit (the default): DNxHR/PCM .mov files to edit in
                         Resolve; upload: H.264/AAC .mp4 copies ("_upload.mp4")
                         of what Resolve exported, for video sites, phones and
                         browsers (H.265 Main 10 for HDR sources)
      --proxy SIZE       half or quarter: with each editing copy, a DNxHR LB
                         proxy of that size in a "Proxy" folder beside it,
                         under the same name, which Resolve links by itself;
                         written by the same ffmpeg run (none by default)
      --cookies-from-browser NAME
                         let yt-dlp use the cookies of browser NAME (firefox,
                         chrome, ...)
      --json             one JSON object per item on standard output, one line
                         each
  -j, --jobs N           encode up to N files at once (1 to 16, 1 by default),
                         or "auto": one per five processor cores, fewer while
                         the memory would not hold another; with more than
                         one, each encoder gets its share of the cores
      --watch            watch each INPUT (a directory) and its subdirectories:
                         convert what is there and not converted yet, then each
                         video or sound file that arrives, until Ctrl+C,
                         SIGTERM or SIGHUP
      --settle SECONDS   with --watch: take a file once it has not changed for
                         SECONDS (5 by default; fractions allowed) and no
                         program has it open for writing; a file moved in is
                         taken at once
      --poll             with --watch: read the directories again every settle
                         time instead of listening for changes (network shares
                         are polled without it)
  -h, --help             show this help and exit
      --version          show the version and exit
      --                 every later argument is an INPUT, even one that starts
                         with "-"

A file is named after its source with "_DR_compatible.mov" at the end
("recoded_" in front when it lands beside its source; "_1", "_2", ... when the
name is taken): nothing is overwritten. A name too long for that is shortened,
on a character's boundary. A FIFO, socket or device, an empty file and one that
cannot be read are refused before any tool starts; a directory's such files are
named in one line per directory. Progress and messages go to standard error (on
a terminal, one line per file that rewrites itself); standard output carries
only the --json results. Each of those is one object: input, output (or null),
ok, purpose ("edit" or "upload"), reason (null on success), what the check read
back from the finished file (profile, pix_fmt, width, height, frame_rate,
constant_frame_rate, audio_tracks, audio_bits, duration, size_bytes; null when
absent), summary, warnings, dropped (the source's tracks left out because
nothing can carry them: "Left out sound track 2 (apac): no decoder reads it."),
seconds, recorded (when the recording began: "2026-06-01T10:11:12Z",
"2019-04-24T22:24:00+02:00" in the camera's zone, or "2026-06-01T10:11:12" for
a camera's local time without a zone; or null), camera ("Sony ILCE-7M3", or
null) and proxy (the proxy's path, or null); a path that is not UTF-8 has its
exact bytes in base64 beside it (input_bytes, parts_bytes, output_bytes,
proxy_bytes). An output keeps its source's recording date, camera name,
location and timecode, also where the camera keeps them inside the video
stream, and is dated when the recording began.

Copies may run side by side, in one directory too: each keeps ffmpeg's log and
progress files in a private directory under $TMPDIR, removed at the end, or by
a later start after a crash. A run first removes the unfinished files that
killed runs left anywhere under its output directory. FFMPEG_PATH and
FFPROBE_PATH choose other ffmpeg and ffprobe programs.

Exit status: 0 when every item succeeded, 1 when one failed, 2 for a wrong
command line, 130 after Ctrl+C, SIGTERM or SIGHUP (the running tool is stopped,
its partial file removed, the rest skipped). A watch ends with 0 after Ctrl+C,
SIGTERM or SIGHUP (a failed item is reported, not counted), 2 when another
process watches a directory already, 1 when it cannot start.

Examples:
  video-converter-cli -o ~/Footage clip.mp4 other.mov
  video-converter-cli -o /srv/footage /media/$USER/EOS_DIGITAL   # a card
  video-converter-cli -r -q high -o ~/Footage ~/Videos/trip      # a tree
  video-converter-cli --proxy half -o ~/Footage clip.mp4
  video-converter-cli --for upload -o ~/Uploads export.mov
  video-converter-cli --json -o out https://example.org/video
  video-converter-cli --watch --for upload -o ~/Uploads ~/Exports

See video-converter-cli(1) for more.
)";

namespace {

// "5", "0.3": seconds, more than none and at most an hour.
std::chrono::milliseconds settle_time(const std::string& text) {
    const std::string problem =
        "the settle time '" + text + "' is not a number of seconds between 0.01 and 3600";
    std::size_t used = 0;
    double seconds = 0;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        throw UsageError(problem);
    }
    if (used != text.size() || !(seconds >= 0.01 && seconds <= 3600)) {
        throw UsageError(problem);
    }
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// "3", "auto": how many files encode at once, 0 for the machine to decide.
int jobs_count(const std::string& text) {
    if (text == "auto") {
        return 0;
    }
    const std::string problem = "the number of jobs '" + text + "' is not 'auto' or from 1 to 16";
    if (text.empty() || text.size() > 2 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw UsageError(problem);
    }
    const int jobs = std::stoi(text);
    if (jobs < 1 || jobs > 16) {
        throw UsageError(problem);
    }
    return jobs;
}

}  // namespace

Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    bool only_inputs = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_inputs || arg == "-" || !arg.starts_with("-")) {
            // Made absolute, an empty name would quietly stand for the working directory.
            if (arg.empty()) {
                throw UsageError("an INPUT is empty");
            }
            options.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_inputs = true;
            continue;
        }
        // The option's name and, for "--name=value" and "-oVALUE", its attached value.
        std::string name = arg;
        std::optional<std::string> attached;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                attached = arg.substr(eq + 1);
            }
        } else if (arg.size() > 2) {
            name = arg.substr(0, 2);
            attached = arg.substr(2);
        }
        const auto value = [&]() -> std::string {
            if (attached) {
                return *attached;
            }
            if (i + 1 >= args.size()) {
                throw UsageError("option '" + name + "' needs a value");
            }
            return args[++i];
        };
        const auto flag = [&] {
            if (attached) {
                throw UsageError("option '" + name + "' takes no value");
            }
            return true;
        };
        if (name == "-o" || name == "--output-dir") {
            options.output_dir = value();
            if (options.output_dir.empty()) {
                throw UsageError("the output directory is empty");
            }
        } else if (name == "-q" || name == "--quality") {
            options.quality = value();
            const auto& levels = config::QUALITY_LEVELS;
            if (std::find(levels.begin(), levels.end(), options.quality) == levels.end()) {
                throw UsageError("unknown quality '" + options.quality +
                                 "' (low, medium, high or archive)");
            }
        } else if (name == "--for") {
            const std::string word = value();
            options.kind = kind_named(word);
            if (!options.kind) {
                throw UsageError("unknown purpose '" + word + "' (" + kind_words_text() + ")");
            }
        } else if (name == "--proxy") {
            const std::string word = value();
            const auto size = proxy_size_named(word);
            if (!size || *size == ProxySize::none) {
                throw UsageError("unknown proxy size '" + word + "' (half or quarter)");
            }
            options.proxy = *size;
        } else if (name == "--cookies-from-browser") {
            options.cookies = value();
        } else if (name == "-r" || name == "--recursive") {
            options.recursive = flag();
        } else if (name == "--no-join") {
            options.no_join = flag();
        } else if (name == "--watch") {
            options.watch = flag();
        } else if (name == "--poll") {
            options.poll = flag();
        } else if (name == "--settle") {
            options.settle = settle_time(value());
            options.settle_given = true;
        } else if (name == "-j" || name == "--jobs") {
            options.jobs = jobs_count(value());
        } else if (name == "--json") {
            options.json = flag();
        } else if (name == "-h" || name == "--help") {
            options.help = flag();
        } else if (name == "--version") {
            options.version = flag();
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }
    return options;
}

void check_runnable(const Options& options) {
    if (options.help || options.version) {
        return;
    }
    if (options.inputs.empty()) {
        throw UsageError("no INPUT given");
    }
    std::error_code ec;
    if (!options.output_dir.empty() && !std::filesystem::is_directory(options.output_dir, ec)) {
        throw UsageError("the output directory '" + options.output_dir +
                         "' does not exist or is not a directory");
    }
    if (options.proxy != ProxySize::none && !options.kind->takes_proxies()) {
        throw UsageError("--proxy goes with --for " + kind_word(default_kind()) +
                         ": proxies are made for the editing copy only");
    }
    if (!options.watch && (options.settle_given || options.poll)) {
        throw UsageError(std::string(options.poll ? "--poll" : "--settle") + " goes with --watch");
    }
    if (options.watch) {
        for (const auto& input : options.inputs) {
            if (!std::filesystem::is_directory(input, ec)) {
                throw UsageError("'" + input + "' is not a folder: --watch watches folders");
            }
        }
    }
}

}  // namespace vc::cli
