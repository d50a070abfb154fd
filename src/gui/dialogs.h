#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

// What a file or folder dialog asks: its title, the folder it opens in, and for files the filters
// offered ("Videos (*.mp4 *.mov …)"), the first chosen at the start.
struct DialogQuestion {
    QString title;
    QString start_dir;
    QStringList filters;
};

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
    // As open_files and choose_directory, asking `question`. By default they ask the two above,
    // with the start folder alone.
    virtual std::optional<QStringList> ask_files(QWidget* parent, const DialogQuestion& question);
    virtual std::optional<QString> ask_directory(QWidget* parent, const DialogQuestion& question);
    // Modal boxes with one OK button; they return once the user has closed them.
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    // An information box that stays while something the user asked for is under way, without
    // holding up the window, until close_notice (or the user) closes it. By default it is an
    // information box as show_info's.
    virtual void show_notice(QWidget* parent, const QString& title, const QString& text);
    virtual void close_notice() {}
    // The information box after a finished job: OK, and a button that opens `folder` in the file
    // manager.
    virtual void show_success(QWidget* parent, const QString& title, const QString& text,
                              const QString& folder) = 0;
    // Shows `folder` in the file manager; when nothing on this desktop can, calls the function
    // given to on_folder_not_opened.
    virtual void open_folder(const QString& folder);
    void on_folder_not_opened(std::function<void(const QString& folder)> said);
    // Opens `file` in the program the desktop chooses for its type.
    virtual void open_file(const QString& file);

  protected:
    void folder_not_opened(const QString& folder) const;

  private:
    std::function<void(const QString&)> folder_not_opened_;
};

// The platform's own file dialogs, and QMessageBoxes in the colours of the window they belong to.
class QtDialogs : public Dialogs {
  public:
    std::optional<QStringList> open_files(QWidget* parent, const QString& start_dir) override;
    std::optional<QString> choose_directory(QWidget* parent) override;
    std::optional<QStringList> ask_files(QWidget* parent, const DialogQuestion& question) override;
    std::optional<QString> ask_directory(QWidget* parent, const DialogQuestion& question) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    void show_success(QWidget* parent, const QString& title, const QString& text,
                      const QString& folder) override;
    void show_notice(QWidget* parent, const QString& title, const QString& text) override;
    void close_notice() override;

  private:
    QPointer<QMessageBox> notice_;
};

// The text of the success box's button that opens the output folder.
inline const QString OPEN_FOLDER_BUTTON = QStringLiteral("Open Folder");
