#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "gui/dialogs.h"
#include "gui/dispatch.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "pipeline/progress.h"

// The program's one window. It fills `master`, the plain top-level window it is built on, and
// lays out every control once. It owns the controls and the text variables for its whole life.
class VideoConverterGUI : public QWidget {
    Q_OBJECT
  public:
    // Uses the platform's dialogs and the theme files beside the program.
    explicit VideoConverterGUI(QWidget* master);
    // Asks `dialogs` instead of the user, and looks for the theme files in `theme_dir`.
    VideoConverterGUI(QWidget* master, std::unique_ptr<Dialogs> dialogs,
                      QString theme_dir = default_theme_dir());
    ~VideoConverterGUI() override;

    Dialogs& dialogs() { return *dialogs_; }
    const QString& theme_dir() const { return theme_dir_; }

    QWidget* master;

    // What the two path labels show instead of a path; the job controller tells them apart from
    // one.
    static inline const QString NO_FILE = QStringLiteral("No file selected");
    static inline const QString USING_URL = QStringLiteral("Using URL");
    static inline const QString NO_DIRECTORY = QStringLiteral("No directory selected");

    // Bound to status_label, quality_menu and cookies_menu: each shows its variable, and the
    // menus' variables follow the user's choice.
    TextVariable status_var{QStringLiteral("Ready")};
    TextVariable quality_var{QStringLiteral("medium")};
    TextVariable cookies_var{QStringLiteral("none")};

    // The controls, owned by this widget. Each one's objectName is its name here.
    QLabel* status_label;
    ProgressBar* progress;
    ToggleSwitch* mode_switch;
    QLabel* label;
    PathLabel* filepath_label;
    QPushButton* browse_button;
    QLabel* url_label;
    QLineEdit* url_entry;
    QLabel* quality_label;
    QComboBox* quality_menu;
    QLabel* cookies_label;
    QComboBox* cookies_menu;
    QLabel* output_dir_label;
    QPushButton* output_dir_button;
    PathLabel* output_dir_path_label;
    QPushButton* convert_button;
    QPushButton* cancel_button;

  public slots:
    // Dark controls while the switch is on, light ones while it is off.
    void toggle_mode();
    void browse_file();
    void select_output_dir();
    void convert();
    void cancel_conversion();

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  public:
    // What a job works on, copied from the controls when Convert is pressed. `input_path` is empty
    // when `url` is used.
    struct Job {
        std::string input_path;
        std::string url;
        std::string output_dir;
        std::string quality;
        std::string cookies;
    };

    // The job thread's work: download, convert, report, closing steps. `job_stop` ends the tools
    // (Cancel, or closing the window); `closing` also stops waiting for the window.
    void _run_conversion(const Job& job, std::stop_source job_stop, std::stop_token closing);
    // The monitor thread's work: follows ffmpeg's progress file into the bar until `stop`. A file
    // still carrying `earlier_run`'s stamp is an earlier run's and is not read.
    void _update_progress(std::optional<double> duration, std::optional<vc::FileStamp> earlier_run,
                          std::stop_token stop);

    bool job_running() const { return job_running_; }

  private:
    void build_controls();
    void apply_theme(const Theme& theme);

    std::unique_ptr<Dialogs> dialogs_;
    QString theme_dir_;

    void _convert_job(const Job& job, const std::stop_token& stop, const std::stop_token& closing);
    void _report_failure(const std::string& failure, const std::stop_token& closing);
    void _stop_monitor();
    // Has `change` made on the event thread and waits for it, unless the window is closing.
    bool on_event_thread(std::function<void()> change, std::stop_token closing);

    EventThreadCalls* calls_;
    std::stop_source job_stop_;  // the running job's; Cancel requests it
    std::atomic<bool> job_running_{false};

  public:
    // Declared last, so that they are stopped and joined before anything they use is destroyed.
    // The monitor thread belongs to the job thread, which starts, stops and joins it.
    std::jthread progress_thread;
    std::jthread conversion_thread;
};
