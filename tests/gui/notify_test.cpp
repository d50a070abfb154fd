// Desktop notices, against a session bus of the test's own (ctest starts this program under
// dbus-run-session) and a notification service that records what it receives.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSettings>
#include <QTest>
#include <QVariantMap>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "gui_fixture.h"
#include "support.h"

// Stands in for the desktop's notification service, so that whole jobs run through the window can
// be judged by the notices that reach the bus. The Notices fixture puts the recorder on the bus,
// its convert() takes one file through a job, and the tests compare the recorded title and body
// pairs. Notices arrive separately from the job's end, so a test has to wait for them with the
// event loop running before it looks.
class RecordingNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    std::vector<std::pair<QString, QString>> received;  // title, body

  public slots:
    // The parameter types make up the D-Bus signature that callers are matched against, so they
    // stay even where unused. The id returned is the count so far: 1 for the first notice, not 0.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        received.emplace_back(summary, body);
        return static_cast<uint>(received.size());
    }
};

namespace {

namespace fs = std::filesystem;

class Notices : public WindowTest {
  protected:
    vc::test::ScopedWorkingDir cwd;
    RecordingNotifications service;

    void SetUp() override {
        // A named connection of its own, which TearDown finds again by that name.
        QDBusConnection bus =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "notification-service");
        ASSERT_TRUE(bus.isConnected()) << "no session bus: run under dbus-run-session";
        // The object goes up before the service name, so whoever sees the name finds something
        // that answers. Notify is a plain slot, hence ExportAllSlots.
        ASSERT_TRUE(bus.registerObject("/org/freedesktop/Notifications", &service,
                                       QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));
    }
    void TearDown() override {
        QDBusConnection bus("notification-service");
        bus.unregisterService("org.freedesktop.Notifications");
        bus.unregisterObject("/org/freedesktop/Notifications");
    }

    // The dialogs' answers are queued before the calls that ask for them. A timeout here ends only
    // this helper, not the calling test, and the job's notice may still be on its way on return.
    void convert(const std::string& clip) {
        dialogs->files.push_back({QString::fromStdString(clip)});
        gui->browse_file();
        dialogs->directories.push_back(QString::fromStdString(cwd.dir().str()));
        gui->select_output_dir();
        ui->convert_button->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000));
    }
};

TEST_F(Notices, OneWhenAJobEndsBehindOtherWindowsNoneWhenTheWindowIsActive) {
    const std::string clip = cwd.dir() / "clip.mp4";
    vc::test::make_clip(clip);
    const std::string notes = cwd.dir() / "notes.mp4";
    vc::test::write_file(notes, "not a video\n");
    // Looks for the failure's text rather than a count of two, which an unwanted notice of the
    // second job would also reach.
    const auto failure_noticed = [&] {
        return std::any_of(
            service.received.begin(), service.received.end(),
            [](const auto& notice) { return notice.second.startsWith("Could not"); });
    };

    convert(clip);  // never shown, so not the active window
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.received.empty(); }, 60000))
        << "no notice of the first job";

    show();
    QApplication::setActiveWindow(&root);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    convert(clip);
    EXPECT_EQ(dialogs->infos.size(), 2u);

    // A third job while another window is active. The bus keeps the order of what one sender
    // sends, so once its notice is here, any other notice of the first two jobs is here too.
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    convert(notes);
    ASSERT_TRUE(QTest::qWaitFor(failure_noticed, 60000)) << "no notice of the third job";
    // Comparing the whole list is what shows that the second job, run in the active window, sent
    // nothing.
    EXPECT_EQ(service.received,
              (std::vector<std::pair<QString, QString>>{
                  {"Video Converter", "Converted clip.mp4."},
                  {"Video Converter",
                   QString::fromStdString("Could not convert notes.mp4: " + notes +
                                          ": Invalid data found when processing input")}}));
}

TEST_F(Notices, AFailureSaysWhatFailed) {
    const std::string notes = cwd.dir() / "notes.mp4";
    vc::test::write_file(notes, "not a video\n");
    convert(notes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.received.empty(); }, 60000))
        << "no notice of the failed job";
    EXPECT_EQ(service.received[0].second,
              QString::fromStdString("Could not convert notes.mp4: " + notes +
                                     ": Invalid data found when processing input"));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Made before the application, so the directory outlives it.
    const vc::test::TempDir config_home;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_home.str()));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("video-converter-tests"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "notify_test.moc"
