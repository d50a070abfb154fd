#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <memory>

#include "gui_dialogs.h"
#include "gui_theme.h"
#include "gui_widgets.h"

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

  private:
    void build_controls();
    void apply_theme(const Theme& theme);

    std::unique_ptr<Dialogs> dialogs_;
    QString theme_dir_;
};
