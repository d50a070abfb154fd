#include <QApplication>
#include <QCommandLineParser>
#include <QWidget>

#include <iostream>

#include "gui/open_with.h"
#include "gui/window.h"

namespace {

constexpr int EXIT_USAGE = 2;

const char* const USAGE = R"(Usage: video-converter [OPTION]... [FILE]...
Opens the Video Converter window, which turns videos into DNxHR/PCM QuickTime (.mov) files that
DaVinci Resolve imports well. Each FILE is chosen in the window as "Open with" chooses it: a video
file, or the video files in a directory and all its subdirectories. A FILE that names nothing is
named on standard error and left out. Nothing is converted until Convert is pressed.

Options:
  -h, --help     show this help and exit
  -v, --version  show the version and exit
  --             every later argument is a FILE, even one that starts with "-"
Qt's own options (-platform NAME, -style NAME, -reverse, ...) work as in every Qt program.

The window writes ffmpeg's log and progress to ffmpeg_output.log and ffmpeg_progress.log in the
directory it was started from, and keeps its choices in
~/.config/video-converter/video-converter.conf. FFMPEG_PATH and FFPROBE_PATH choose other ffmpeg
and ffprobe programs. For conversions without a window, use video-converter-cli.
See video-converter(1) for more.
)";

// QApplication takes these out of the command line itself; the parser only has to let them pass
// (with their values) rather than call them unknown.
void accept_qt_options(QCommandLineParser& parser) {
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin",
                             "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "display",
                             "geometry", "style", "stylesheet", "qmljsdebugger"}) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : {"reverse", "widgetcount"}) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // Read before QApplication exists: it cannot be made without a display, and --help and
    // --version must work where there is none (over ssh, in a package's scripts).
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    QCommandLineParser parser;
    // Qt's own options are spelled with one dash ("-platform offscreen").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    accept_qt_options(parser);
    if (!parser.parse(arguments)) {
        std::cerr << "video-converter: " << parser.errorText().toStdString() << '\n'
                  << USAGE << std::flush;
        return EXIT_USAGE;
    }
    if (parser.isSet(help)) {
        std::cout << USAGE << std::flush;
        return std::cout ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    if (parser.isSet(version)) {
        std::cout << "video-converter " VC_VERSION "\n" << std::flush;
        return std::cout ? EXIT_SUCCESS : EXIT_FAILURE;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("video-converter"));
    // Choices are kept in ~/.config/video-converter/video-converter.conf.
    QApplication::setOrganizationName(QStringLiteral("video-converter"));
    // The same style everywhere, so that the theme colours look as they were chosen.
    QApplication::setStyle(QStringLiteral("Fusion"));

    QWidget root;
    VideoConverterGUI window(&root);
    // "Open with" from a file manager, or files named on the command line.
    window.choose_entries(entries_to_open(parser.positionalArguments(), std::cerr));
    root.show();
    return QApplication::exec();
}
