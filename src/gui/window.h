#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/dialogs.h"
#include "gui/executor.h"
#include "gui/notifier.h"
#include "gui/row_menu.h"
#include "gui/theme.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/kind_choices.h"
#include "pipeline/kinds.h"

class FocusRing;
class FolderWatchRunner;
class InfoLabel;
class ItemList;
class PathLabel;
class QueueModel;
class QueueView;
class ProgressBar;
class RunController;
class QComboBox;
class QModelIndex;
class QPoint;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class ToggleSwitch;
struct RunOutcome;
struct CardContents;
namespace vc {
struct JobItem;
}

// The program's one window. It fills the plain top-level window it is built on and lays out every
// control once; each control's objectName is its name below without the trailing underscore
// ("convert_button"). The run itself belongs to a RunController that the window only starts,
// cancels and listens to.
class VideoConverterGUI : public QWidget {
    Q_OBJECT
  public:
    // Uses the platform's dialogs and the theme files beside the program.
    explicit VideoConverterGUI(QWidget* parent);
    // Asks `dialogs` instead of the user, and looks for the theme files in `theme_dir`.
    VideoConverterGUI(QWidget* parent, std::unique_ptr<Dialogs> dialogs,
                      QString theme_dir = default_theme_dir());
    ~VideoConverterGUI() override;

    // Chooses `paths` as if picked with Browse: one file shows its path, several "N files
    // selected" with the list as the label's tool tip. They join the list after its rows (and
    // while a run goes on the run), less those it has already, and take the place of an address
    // typed before. An empty list changes nothing. GoPro chapters become one item at once;
    // files whose names alone cannot tell whether they are one recording (spanned AVCHD files,
    // other cameras' consecutive names) are looked into on the list's pool first.
    void choose_files(const QStringList& paths);
    // Files and folders chosen together (dropped, added, opened with the program): folders are
    // read through all their subfolders on the list's pool, then all join as choose_files does,
    // each clip keeping its subfolder in the output directory. What could not be read, and the
    // earlier outputs left out, are said on the console and in the status line.
    void choose_entries(const QStringList& entries);
    // From an accepted Convert until the run has ended.
    bool job_running() const;

  public slots:
    // Dark controls while the switch is on, light ones while it is off.
    void toggle_mode();
    void browse_file();
    // A directory dialog; the folder chosen is read as a dropped one is.
    void add_folder();
    // A directory dialog, then the folder chosen is watched: what it holds and what arrives in it
    // whole join the list and are converted with the choices made now. While it watches, the same
    // button stops the watch (and the run); what was converted stays.
    void toggle_watch();
    void select_output_dir();
    void convert();
    void cancel_conversion();
    // Pauses the run, or resumes the paused one.
    void toggle_pause();
    // Runs the failed items again, those that could not be read probed again first.
    void retry_failed();
    // Empties the list, finished rows included, while no run goes on.
    void clear_list();
    // A box with the version, the licence and the tools found, once they have been looked for
    // (off the event thread).
    void show_about();

  signals:
    // A filesystem mounted while the window is open has been read for a camera's clips, and
    // offered when it had any.
    void mount_read(const QString& mount_point);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void build_controls();
    void build_choice_menus();
    void build_output_controls();
    void lay_out_controls();
    void connect_buttons();
    void make_keyboard_friendly();
    // The proxy menu is for the kinds that take proxies; for the others it reads "No proxy" and
    // keeps the choice for when it is back.
    void update_proxy_menu();
    // Where a file or folder dialog opens: the last folder used, else the desktop's videos
    // folder, else home.
    QString dialog_start_dir() const;
    void remember_dialog_dir(const QString& folder);
    // Nothing on this desktop could show `folder`: the status line and a box say so.
    void say_folder_not_opened(const QString& folder);
    // The root window's title: the run's percentage while it is known, then the name alone.
    void show_title(std::optional<double> fraction);
    void connect_run();
    // The kind of output the purpose menu has chosen.
    const vc::OutputKind& chosen_kind() const;
    // The proxy the proxy menu has chosen, for the kinds that take proxies.
    vc::ProxySize chosen_proxy() const;
    // The user's choices of the last run, and keeping them from now on.
    void restore_choices();
    void remember_choices();
    // The root window's size and place, for the next start.
    void remember_geometry();
    void apply_theme(const Theme& theme);
    void connect_list();
    // Starts a run over the rows `ids`; false after a box saying what is missing.
    bool run_rows(const std::vector<std::size_t>& ids);
    // Starts a run over the rows `ids` into `output_dir` with `choices`; false while one goes on.
    bool start_run(const std::vector<std::size_t>& ids, const QString& output_dir,
                   vc::RunChoices choices);
    // What the menus choose for a run.
    vc::RunChoices chosen_choices() const;
    void connect_watch();
    // The watch: rows for what it found (rows it had already go back to waiting), run now or
    // once the run going on ends.
    void add_found(const std::vector<vc::JobItem>& items);
    void run_found_rows();
    // Ends the watch, and its run; the status line then says `said`.
    void stop_watching(const QString& said);
    // "Watching 'Exports' for new files".
    QString watching_text() const;
    // A run has ended while the watch goes on, or because it stopped: no box, the status line
    // says so. False when the run was no watch's.
    bool report_watched(const RunOutcome& outcome);
    void show_run_ended();
    void remove_rows(const std::vector<std::size_t>& ids);
    void retry_rows(const std::vector<std::size_t>& ids);
    // Local files, each with the subfolder its output goes into, chosen as choose_files does; the
    // status line then says `said` and how many were in the list already.
    void choose_items(const std::vector<vc::JobItem>& items, QStringList said = {});
    // The context menu of the row at `index`, at `global` on the screen.
    void show_row_menu(const QModelIndex& index, const QPoint& global);
    void act_on_row(std::size_t id, RowAction action);
    void open_row_folder(const QModelIndex& index);
    void update_file_label();
    void write_file_label(const QString& text, const QString& tool_tip = {});
    // The file whose path a caller has put into filepath_label: the label's text is the record of
    // the chosen file, read back only when it is not what the window wrote there.
    std::optional<QString> file_named_by_label() const;
    // The output directory chosen, or the one a caller has put into output_dir_path_label.
    std::optional<QString> output_dir() const;
    void show_output_dir(const QString& dir);
    // The rows or the output directory have changed: the line under the list follows.
    void rows_changed();
    // Has the local rows looked at for an output in their way, in the chosen directory
    // with the chosen kind.
    void look_for_outputs();
    void update_queue_summary();
    void update_retry();
    void show_progress(double fraction, const QString& caption);
    // The bar and the status line as before any run: a new choice after a run starts afresh.
    void show_ready();
    void report(const RunOutcome& outcome);
    // A desktop notice when a run ends while the user is looking elsewhere.
    void notify_if_inactive(const RunOutcome& outcome);
    // The items a killed run had left, back in the list as waiting (or failed when their file is
    // gone), with the output directory and quality they had.
    void restore_interrupted_run();
    // Offers the clips of a camera card mounted while the window is open.
    void watch_for_cards();
    void offer_card(const QString& mount_point, const CardContents& card);

    std::unique_ptr<Dialogs> dialogs_;
    QString theme_dir_;
    QSettings* settings_;
    DesktopNotifier notifier_;

    InfoLabel* status_label_ = nullptr;
    ProgressBar* progress_ = nullptr;
    ToggleSwitch* mode_switch_ = nullptr;
    QPushButton* about_button_ = nullptr;
    QLabel* label_ = nullptr;
    PathLabel* filepath_label_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* add_folder_button_ = nullptr;
    // "Watch a Folder…", then "Stop Watching" while it watches.
    QPushButton* watch_button_ = nullptr;
    QLabel* url_label_ = nullptr;
    QLineEdit* url_entry_ = nullptr;
    QLabel* quality_label_ = nullptr;
    QComboBox* quality_menu_ = nullptr;
    QLabel* purpose_label_ = nullptr;
    QComboBox* purpose_menu_ = nullptr;
    // A proxy beside each editing copy; only for the editing kind.
    QLabel* proxy_label_ = nullptr;
    QComboBox* proxy_menu_ = nullptr;
    // The proxy chosen while the menu is put aside for a kind that takes none.
    int proxy_held_ = 0;
    QLabel* cookies_label_ = nullptr;
    QComboBox* cookies_menu_ = nullptr;
    QLabel* output_dir_label_ = nullptr;
    QPushButton* output_dir_button_ = nullptr;
    PathLabel* output_dir_path_label_ = nullptr;
    // How many files the run converts at the same time; "Automatic" lets the machine decide.
    QLabel* files_at_once_label_ = nullptr;
    QComboBox* files_at_once_menu_ = nullptr;
    QPushButton* convert_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* pause_button_ = nullptr;
    // What the status line said when the run was paused.
    QString status_before_pause_;
    QueueView* queue_list_ = nullptr;
    InfoLabel* queue_summary_ = nullptr;
    QPushButton* retry_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QLabel* card_offer_ = nullptr;
    QPushButton* card_add_button_ = nullptr;
    FocusRing* focus_ring_ = nullptr;
    // The card on offer: where it is mounted and its clips as recordings, each the files a camera
    // split it into (most are one file).
    QString card_mount_;
    std::vector<std::vector<std::string>> card_recordings_;
    // What the window last wrote into the labels a caller may write too, and the directory chosen.
    QString file_label_written_;
    QString output_dir_written_;
    std::optional<QString> output_dir_;
    // The free space last heard of, and in which directory.
    QString free_space_dir_;
    qint64 free_bytes_ = -1;

    // Owns the run and its rows, and keeps its unfinished items on disk. A child; destroying it
    // stops a running job.
    RunController* run_ = nullptr;
    // Shows the run's rows.
    QueueModel* model_ = nullptr;
    // Brings items into the list: reads folders and cards, probes files, makes pictures.
    ItemList* item_list_ = nullptr;
    // Watches a folder for the list; the choices its runs take, and the rows it found that wait
    // for a run.
    FolderWatchRunner* watch_ = nullptr;
    QString watch_output_dir_;
    vc::RunChoices watch_choices_;
    std::set<std::size_t> found_waiting_;
    // What the status line says once the run a stopped watch cancelled has ended.
    std::optional<QString> watch_stopped_said_;
    // Looks for the tools for the About box; its tools are stopped as the window goes.
    Executor about_pool_{1, Executor::AtEnd::stop};
    bool about_pending_ = false;
};
