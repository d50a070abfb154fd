/*
 * Turns the command line into an Options value, and writes the help and the manual's option
 * section from one table of option texts. The table is built once by option_texts(); usage() wraps
 * its plain texts into columns, and manual_options() sets its troff texts under headings.
 * parse_arguments runs first and judges each argument by itself, then check_runnable judges what
 * depends on several options or on the disk. Both report a wrong command line by throwing
 * UsageError. Nothing ties the table to the names that parse_arguments compares, so a new option
 * has to be added in both places.
 */
#include "app/cli/options.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>

namespace vc::cli {

namespace {

// The help's words for the choices the kinds declare.
std::string quality_help() {
    // The levels of all kinds are listed, but only the default kind's own default gets the mark. A
    // kind with another default level does not show it here.
    const auto& levels = all_qualities();
    std::vector<std::string> words;
    for (const auto& level : levels) {
        words.push_back(level == default_kind().choices().default_quality ? level + " (the default)"
                                                                          : level);
    }
    return or_list(words);
}

// Joins the kinds as "WORD (the default): help; WORD: help", in the order output_kinds() gives
// them. The default is found by comparing addresses, so its entry has to point to the very object
// that default_kind() returns.
std::string purpose_help() {
    std::string text;
    for (const KindEntry& entry : output_kinds()) {
        text += text.empty() ? "" : "; ";
        text += entry.word;
        text += entry.kind == &default_kind() ? " (the default): " : ": ";
        text += entry.kind->choices().help;
    }
    return text;
}

// The sizes come first, then the explanation of the first kind that takes proxies. The loop stops
// there, so a second such kind would add nothing, and with no such kind the sizes stand alone.
std::string proxy_help() {
    std::string text = or_list(proxy_size_words());
    for (const KindEntry& entry : output_kinds()) {
        if (entry.kind->takes_proxies()) {
            text += ": " + entry.kind->choices().proxy_help;
            break;
        }
    }
    return text;
}

// The help's lines begin their text in this column and end by this one.
constexpr std::size_t TEXT_COLUMN = 25;
// With the text starting after 25 characters, a line has room for 54 characters of help.
constexpr std::size_t LINE_END = 79;

// One option in the help: its names and argument, then its text, broken between words.
std::string help_entry(const OptionText& option) {
    // Both beginnings put the long name after six characters: six blanks, or two blanks, a
    // two-character short name and ", ". So the long names line up whether or not an option has a
    // short one.
    std::string head = std::string(option.short_name.empty() ? "      " : "  ");
    if (!option.short_name.empty()) {
        head += option.short_name + ", ";
    }
    head += option.long_name;
    if (!option.argument.empty()) {
        head += " " + option.argument;
    }
    std::string text;
    std::string line = head;
    // At least two blanks must part the head from its text. "  -o, --output-dir DIR" has 22
    // characters and shares its line with the text; "      --cookies-from-browser NAME" has 33, so
    // it gets a line to itself and the text starts on the next one.
    if (line.size() + 2 > TEXT_COLUMN) {
        text += line + "\n";
        line.clear();
    }
    // Pads the head to the text column, or makes a line of blanks when the head has just been
    // written out.
    line.resize(TEXT_COLUMN, ' ');
    bool first = true;
    std::size_t start = 0;
    const std::string& words = option.help;
    while (start < words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string::npos) {
            end = words.size();
        }
        const std::string word = words.substr(start, end - start);
        // Steps over the blank. After the last word this is one past the end of the text, which
        // ends the loop.
        start = end + 1;
        // The 1 is the blank before the word: a line of 70 characters still takes a word of 8,
        // which makes 79, but not one of 9. The first word never breaks, as it would leave a head
        // without text. A word longer than the room is not split and runs past the end.
        if (!first && line.size() + 1 + word.size() > LINE_END) {
            text += line + "\n";
            line = std::string(TEXT_COLUMN, ' ') + word;
        } else {
            // The padding already parts the first word from the head, so only later words need a
            // blank in front.
            line += (first ? "" : " ") + word;
        }
        first = false;
    }
    return text + line + "\n";
}

// An option's name in troff, its dashes kept from becoming hyphens.
std::string troff_name(const std::string& name) {
    std::string text;
    for (const char c : name) {
        // Both branches are made strings because the conditional needs one common type.
        // "--no-join" becomes "\-\-no\-join".
        text += c == '-' ? std::string("\\-") : std::string(1, c);
    }
    return text;
}

}  // namespace

namespace {

// What the run makes and of what: where it goes, its quality and purpose, the folders read.
std::vector<OptionText> what_is_made_options() {
    // Each entry gives the short name, long name, argument, help text and manual text; an empty
    // short name or argument means there is none. The help text stays on one source line, since
    // help_entry breaks it at blanks alone. The manual text is troff in a raw string: its
    // backslashes reach troff as written, and its line breaks matter, because a line that begins
    // with a dot is a request.
    return {
        {"-o", "--output-dir", "DIR",
         R"(where the converted files go (default: the current directory); it must exist)",
         R"man(Where the converted files go; the current directory when not given. It must exist.)man"},
        {"-q", "--quality", "LEVEL", quality_help(),
         R"man(.BR low ,
.B medium
(the default),
.B high
or
.BR archive .
Up to 1080 lines they give DNxHR LB, SQ, HQ and HQX (10-bit); taller sources get SQ, HQ, HQX
(10-bit) and 444 (10-bit 4:4:4).)man"},
        {"-r", "--recursive", "",
         R"(read directories through all their subdirectories (a camera card's or phone's folder, with DCIM, PRIVATE/M4ROOT, PRIVATE/AVCHD or AVCHD at its top, is read so without it); a clip in a subdirectory is written into the same subdirectory of the output directory)",
         R"man(Read directories through all their subdirectories. A clip in a subdirectory goes into the same
subdirectory of the output directory.)man"},
        {"", "--no-join", "",
         R"(convert each file by itself: without it, the files a camera split one recording into (GoPro chapters, spanned AVCHD and other cameras' consecutive files) become one output, named after the first)",
         R"man(Convert each file by itself. Without it, the files a camera split one recording into become one
output, named after the first file; see
.BR "SPLIT RECORDINGS" .)man"},
        {"", "--for", "PURPOSE", purpose_help(),
         R"man(.B edit
(the default): DNxHR/PCM QuickTime files to edit in DaVinci Resolve.
.BR upload :
a copy of each input, usually what Resolve exported (which only video editors read), that video
sites, phones and browsers take: H.264 High 4:2:0 with AAC-LC stereo 320 kb/s at 48 kHz in an .mp4
whose index comes first, named
.IR NAME _upload.mp4.
The picture keeps its size, frame rate and colour tags (BT.709 where it has none), with a
keyframe every half second in closed groups; quality is a constant rate factor by
.B \-\-quality
(23, 20, 18, 16) under a bit-rate ceiling, so that the size estimate is an upper bound. HDR
sources (PQ, HLG) become H.265 Main 10 with their colour tags kept in the stream, so that the
sites take them as HDR. A 5.1 first sound track is mixed down to stereo; further tracks are left
out, and the console says so.
The copy keeps the recording date, camera name and timecode; earlier upload copies in a directory
(\fI\&..._upload.mp4\fR with H.264 or H.265 video and AAC sound) are skipped like earlier outputs.)man"},
        {"", "--proxy", "SIZE", proxy_help(),
         R"man(.B half
or
.BR quarter :
with each editing copy, a DNxHR LB proxy (8-bit 4:2:2, PCM sound, the same frames, timecode
and recording date) of that size in a folder named
.B Proxy
beside it, under the same file name, which DaVinci Resolve links by itself. The same ffmpeg run
writes both from one decode; both are checked and both are kept, or neither. None by default;
not with
.BR "\-\-for upload" .
A folder read again passes over the files of Proxy folders as earlier outputs.)man"},
        {"", "--cookies-from-browser", "NAME",
         R"(let yt-dlp use the cookies of browser NAME (firefox, chrome, ...))",
         R"man(Let yt-dlp use the cookies of the browser
.I NAME
(\fBfirefox\fR, \fBchrome\fR, ...) for sites that need a login.)man"},
    };
}

// How the run goes and tells: its lines and how many files at once.
std::vector<OptionText> how_it_runs_options() {
    // The range 1 to 16 is only told here; jobs_count enforces it and names it again in its
    // message. The two have to change together.
    return {
        {"", "--json", "", R"(one JSON object per item on standard output, one line each)",
         R"man(Print one JSON object per item on standard output, one line each (see
.BR "JSON RESULTS" ).)man"},
        {"-j", "--jobs", "N",
         R"(encode up to N files at once (1 to 16, 1 by default), or "auto": one per four processor cores, fewer while the memory would not hold another; with more than one, each encoder gets its share of the cores)",
         R"man(Encode up to
.I N
files at once (1 to 16; 1 by default), or
.BR auto :
one encode per four processor cores (to the nearest), at least one. With more than one, each ffmpeg gets its
share of the cores (\fB\-threads\fR), an encode waits before it starts while those running and it
would take more than half the available memory (MemAvailable), one always runs, and the
free-space check counts what the encodes under way still have to write. Each file's lines stay
together under its header; the
.B \-\-json
lines come in the order the files end.)man"},
    };
}

// The watch.
std::vector<OptionText> watching_options() {
    // These options mean something only beside --watch: check_runnable refuses --settle and --poll
    // without it. The limits of the settle time stand in settle_time.
    return {
        {"", "--watch", "",
         R"(watch each INPUT (a directory) and its subdirectories: convert what is there and not converted yet, then each video or sound file that arrives, until Ctrl+C, SIGTERM or SIGHUP)",
         R"man(Watch each
.I INPUT
(a directory) and all its subdirectories until Ctrl+C or SIGTERM: convert what is there and has
not been converted yet, then each video or sound file that arrives (see
.BR "WATCHING A FOLDER" ).)man"},
        {"", "--settle", "SECONDS",
         R"(with --watch: take a file once it has not changed for SECONDS (5 by default; fractions allowed) and no program has it open for writing; a file moved in is taken at once)",
         R"man(With
.BR \-\-watch :
how long a file's size and modification time must stay as they are before it is taken (5 by
default; fractions such as 0.5 are allowed).)man"},
        {"", "--poll", "",
         R"(with --watch: read the directories again every settle time instead of listening for changes (network shares are polled without it))",
         R"man(With
.BR \-\-watch :
read the directories again every settle time instead of listening for the kernel's notifications.
Network shares (NFS, SMB, FUSE) are polled without it, since changes made by other machines send
no notifications.)man"},
    };
}

// The help, the version and the end of the options.
std::vector<OptionText> about_the_program_options() {
    // "--" is listed so that the help and the manual explain it. parse_arguments handles it before
    // it looks at option names.
    return {
        {"-h", "--help", "", R"(show this help and exit)",
         R"man(Print a short help on standard output and exit.)man"},
        {"", "--version", "", R"(show the version and exit)",
         R"man(Print
.RI \(lq "video-converter-cli VERSION" \(rq
on standard output and exit.)man"},
        {"", "--", "", R"(every later argument is an INPUT, even one that starts with "-")",
         R"man(Every later argument is an
.IR INPUT ,
even one that begins with \(lq\-\(rq.)man"},

    };
}

}  // namespace

// Filled on the first call and kept for the whole run, so callers may hold the reference. The
// order of the groups here, and of the entries in each, is the order in both the help and the
// manual.
const std::vector<OptionText>& option_texts() {
    static const std::vector<OptionText> options = [] {
        std::vector<OptionText> all;
        // The elements of a braced list are const. Taking each group by value makes a copy whose
        // strings can then be moved into `all`.
        for (auto group : {what_is_made_options(), how_it_runs_options(), watching_options(),
                           about_the_program_options()}) {
            all.insert(all.end(), std::make_move_iterator(group.begin()),
                       std::make_move_iterator(group.end()));
        }
        return all;
    }();
    return options;
}

// The text is put together on the first call: a fixed beginning, the entries of option_texts(),
// and a fixed end. The fixed parts are printed as they stand, so their lines have to be broken by
// hand to the width that help_entry keeps.
const std::string& usage() {
    static const std::string text = [] {
        std::string usage = R"(Usage: video-converter-cli [OPTION]... INPUT...
       video-converter-cli --watch [OPTION]... DIR...
Converts videos into DNxHR/PCM QuickTime (.mov) files that DaVinci Resolve
imports well, one after the other. Each INPUT is a video file, a sound file
(.wav, .mp3, .m4a, .flac, .opus, ...: it becomes a PCM .wav), a directory (its
video and sound files, not those of its subdirectories unless -r is given or it
is a camera card, nor the outputs of earlier runs) or a web address (http:// or
https://), which yt-dlp downloads into the output directory first.

Options:
)";
        for (const OptionText& option : option_texts()) {
            usage += help_entry(option);
        }
        // Every entry ends with a line break, so the one that opens this text leaves a blank line
        // after the options.
        return usage + R"(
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
FFPROBE_PATH choose other ffmpeg and ffprobe programs; with FFPROBE_PATH set,
ffprobe rather than the program's own FFmpeg libraries reads the sources and
checks the finished files.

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
    }();
    return text;
}

// Writes one .TP paragraph per option: its names on the tag line, then its manual text. The macros
// .BR and .BI alternate two fonts and join their arguments without blanks, which is why the blanks
// stand inside quotes.
std::string manual_options() {
    std::string text;
    for (const OptionText& option : option_texts()) {
        text += ".TP\n";
        if (!option.short_name.empty()) {
            // For -o this gives: .BR \-o ", " \-\-output\-dir " \fIDIR\fR". The names fall on the
            // bold turns and the comma on a roman one. The argument falls on a roman turn too, so
            // it switches to italics by itself.
            text +=
                ".BR " + troff_name(option.short_name) + " \", \" " + troff_name(option.long_name);
            if (!option.argument.empty()) {
                text += " \" \\fI" + option.argument + "\\fR\"";
            }
        } else if (!option.argument.empty()) {
            // Without a short name, bold and italic are enough: .BI \-\-for " PURPOSE".
            text += ".BI " + troff_name(option.long_name) + " \" " + option.argument + "\"";
        } else {
            text += ".B " + troff_name(option.long_name);
        }
        // The manual texts end without a line break. The one added here makes the next .TP start
        // its own line, as a request must.
        text += "\n" + option.manual + "\n";
    }
    return text;
}

namespace {

// Refuses a quality level that is not among `levels`; `purpose` ends the sentence's subject.
void check_quality(const std::string& level, const std::vector<std::string>& levels,
                   const std::string& purpose) {
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
        // `purpose` is either empty or begins with a blank, as in "unknown quality 'x' for --for
        // upload (...)".
        throw UsageError("unknown quality '" + level + "'" + purpose + " (" + or_list(levels) +
                         ")");
    }
}

// "5", "0.3": seconds, more than none and at most an hour.
std::chrono::milliseconds settle_time(const std::string& text) {
    const std::string problem =
        "the settle time '" + text + "' is not a number of seconds between 0.01 and 3600";
    std::size_t used = 0;
    double seconds = 0;
    try {
        // Throws when the text does not begin with a number or the number does not fit a double;
        // both become the same UsageError. `used` receives how many characters were read.
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        throw UsageError(problem);
    }
    // "5s" stops after one of its two characters and is refused. The range is written as a negated
    // test so that "nan", for which every comparison is false, is refused as well.
    if (used != text.size() || !(seconds >= 0.01 && seconds <= 3600)) {
        throw UsageError(problem);
    }
    // Rounds to the nearest millisecond: "0.0126" gives 13, where a plain cast would give 12. The
    // lower limit of 0.01 becomes 10, so the result is never zero.
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// "3", "auto": how many files encode at once, 0 for the machine to decide.
int jobs_count(const std::string& text) {
    if (text == "auto") {
        return 0;
    }
    const std::string problem = "the number of jobs '" + text + "' is not 'auto' or from 1 to 16";
    // Two digits at most keep std::stoi from overflowing, and the digit test keeps out signs,
    // blanks and fractions. "08" passes as 8; "016" is too long.
    if (text.empty() || text.size() > 2 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw UsageError(problem);
    }
    const int jobs = std::stoi(text);
    // Catches what two digits can still say: "0", "00" and 17 to 99. So 0 reaches the caller for
    // "auto" alone.
    if (jobs < 1 || jobs > 16) {
        throw UsageError(problem);
    }
    return jobs;
}

}  // namespace

// Reads the arguments from left to right, options and inputs mixed. Of an option given twice the
// last value counts, though each one is checked as it is read. The disk is not looked at here.
Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    bool only_inputs = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is an input, not an option. An empty argument does not start with "-", so it
        // comes in here too and meets the check below.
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
        // Optional, because an empty value differs from none: "--output-dir=" attaches an empty
        // text, while "--output-dir" takes the next argument.
        std::optional<std::string> attached;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                attached = arg.substr(eq + 1);
            }
        } else if (arg.size() > 2) {
            // "-oout" is read as "-o" with the value "out". Short flags cannot be run together for
            // the same reason: "-rh" is "-r" with the value "h", which flag() refuses.
            name = arg.substr(0, 2);
            attached = arg.substr(2);
        }
        // Gives the attached value or else takes the next argument, moving `i` on so that the loop
        // does not read it again. It must be called once per option at most. The next argument is
        // taken whatever it looks like: "-o --json" names a directory "--json".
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
            // Empty has to stay free to mean "not given", which is how check_runnable reads it.
            if (options.output_dir.empty()) {
                throw UsageError("the output directory is empty");
            }
        } else if (name == "-q" || name == "--quality") {
            options.quality = value();
            // The purpose may come later: a level no kind has is wrong already.
            check_quality(options.quality, all_qualities(), "");
        } else if (name == "--for") {
            const std::string word = value();
            options.kind = kind_named(word);
            // Refusing an unknown word at once also keeps a null kind from reaching the code after
            // the loop, which dereferences it.
            if (!options.kind) {
                throw UsageError("unknown purpose '" + word + "' (" + kind_words_text() + ")");
            }
        } else if (name == "--proxy") {
            const std::string word = value();
            const auto size = proxy_size_named(word);
            const auto sizes = proxy_size_words();
            // The word must both name a size and be among those offered, so one that
            // proxy_size_named knows but the list leaves out is refused.
            if (!size || std::find(sizes.begin(), sizes.end(), word) == sizes.end()) {
                throw UsageError("unknown proxy size '" + word + "' (" + or_list(sizes) + ")");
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
            // The value alone cannot tell a given settle time from the default one, and
            // check_runnable needs to know in order to refuse --settle without --watch.
            options.settle_given = true;
        } else if (name == "-j" || name == "--jobs") {
            options.jobs = jobs_count(value());
        } else if (name == "--json") {
            options.json = flag();
        } else if (name == "-h" || name == "--help") {
            // Does not end the parse: a wrong argument after --help still throws.
            options.help = flag();
        } else if (name == "--version") {
            options.version = flag();
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }
    // Done after the loop, so that "-q LEVEL --for PURPOSE" and the reverse order are judged
    // alike. It also covers the level that Options starts with when no -q is given.
    check_quality(options.quality, options.kind->choices().qualities,
                  " for --for " + kind_word(*options.kind));
    return options;
}

// Checks what can be judged only once all options are known. It takes options that parse_arguments
// has returned, and throws at the first problem it finds.
void check_runnable(const Options& options) {
    // Help and version need no INPUT and no valid directory, so they skip every check below.
    if (options.help || options.version) {
        return;
    }
    if (options.inputs.empty()) {
        throw UsageError("no INPUT given");
    }
    std::error_code ec;
    // With the error code, a directory that cannot be examined counts as not being one, instead of
    // throwing a filesystem error that is no UsageError.
    if (!options.output_dir.empty() && !std::filesystem::is_directory(options.output_dir, ec)) {
        throw UsageError("the output directory '" + options.output_dir +
                         "' does not exist or is not a directory");
    }
    // Waits until here because --proxy may stand before the --for that decides whether it is
    // allowed.
    if (options.proxy != ProxySize::none && !options.kind->takes_proxies()) {
        std::vector<std::string> names;
        for (const auto& entry : output_kinds()) {
            if (entry.kind->takes_proxies()) {
                names.push_back(entry.kind->choices().output_name);
            }
        }
        throw UsageError("--proxy goes with --for " + or_list(proxy_kind_words()) +
                         ": proxies are made for " + or_list(names) + " only");
    }
    // One message serves both options. When both are given without --watch, --poll is the one
    // named.
    if (!options.watch && (options.settle_given || options.poll)) {
        throw UsageError(std::string(options.poll ? "--poll" : "--settle") + " goes with --watch");
    }
    if (options.watch) {
        for (const auto& input : options.inputs) {
            // Refuses files, names that do not exist and web addresses alike, since none of them
            // is a directory on the disk.
            if (!std::filesystem::is_directory(input, ec)) {
                throw UsageError("'" + input + "' is not a folder: --watch watches folders");
            }
        }
    }
}

}  // namespace vc::cli
