#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

// Every file dialog and message box of the window goes through this, so that tests can answer
// them without a person. Call it on the event thread; `parent` is the window the dialog belongs to.
class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // The chosen files' paths (one or more), or nothing when the user cancels. The dialog opens in
    // `start_dir` (the platform's choice when empty).
    virtual std::optional<QStringList> open_files(QWidget* parent, const QString& start_dir) = 0;
    // The chosen directory's path, or nothing when the user cancels.
    virtual std::optional<QString> choose_directory(QWidget* parent) = 0;
    // Modal boxes with one OK button; they return once the user has closed them.
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    // The information box after a finished job: OK, and a button that opens `folder` in the file
    // manager.
    virtual void show_success(QWidget* parent, const QString& title, const QString& text,
                              const QString& folder) = 0;
    // Shows `folder` in the file manager.
    virtual void open_folder(const QString& folder);
    // Opens `file` in the program the desktop chooses for its type.
    virtual void open_file(const QString& file);
};

// The platform's own file dialogs, and QMessageBoxes in the colours of the window they belong to.
class QtDialogs : public Dialogs {
  public:
    std::optional<QStringList> open_files(QWidget* parent, const QString& start_dir) override;
    std::optional<QString> choose_directory(QWidget* parent) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    void show_success(QWidget* parent, const QString& title, const QString& text,
                      const QString& folder) override;
};

// The text of the success box's button that opens the output folder.
inline const QString OPEN_FOLDER_BUTTON = QStringLiteral("Open Folder");
