#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QSettings>
#include <filesystem>
#include <string>

namespace {

// Every test starts from a first run: no choices remembered.
class FreshSettings : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { QSettings().clear(); }
};

}  // namespace

int main(int argc, char** argv) {
    // Listing the tests happens at build time, where there may be no display at all.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The window keeps the user's choices; tests keep theirs in a place of their own, one per
    // process since ctest runs tests side by side, and never in the user's.
    std::string config_home =
        (std::filesystem::temp_directory_path() / "vc-config-XXXXXX").string();
    if (::mkdtemp(config_home.data()) == nullptr) {
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_home));
    // The queue kept for after a crash lives in the data directory: the tests' own too, unless a
    // test that plays the crash hands its victim one to share.
    std::string data_home = config_home + "/data";
    if (const QByteArray shared = qgetenv("VC_TEST_DATA_HOME"); !shared.isEmpty()) {
        data_home = shared.toStdString();
    }
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data_home));
    // The encoder logs each run keeps live in the cache.
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(config_home + "/cache"));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("video-converter-tests"));
    // The program runs with this style; geometry and colours are checked as it draws them.
    QApplication::setStyle(QStringLiteral("Fusion"));
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshSettings);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(config_home, ignored);
    return result;
}
