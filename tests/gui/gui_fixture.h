#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <QTest>
#include <QWidget>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFocusFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/widgets.h"
#include "gui/window.h"
#include "support.h"

// Answers the window's dialogs from queues instead of a person; an empty answer, or an empty
// queue, is a cancel.
class FakeDialogs : public Dialogs {
  public:
    // Each answer of the file dialog: one file, or several at once.
    std::deque<QStringList> files;
    std::deque<QString> directories;
    // Both counters go up on each call, cancelled dialogs included.
    int file_dialogs_shown = 0;
    int directory_dialogs_shown = 0;

    QString last_start_dir;
    std::optional<QStringList> open_files(QWidget*, const QString& start_dir) override {
        ++file_dialogs_shown;
        last_start_dir = start_dir;
        if (files.empty()) {
            return std::nullopt;
        }
        QStringList answer = files.front();
        files.pop_front();
        answer.removeAll(QString());
        if (answer.isEmpty()) {
            return std::nullopt;
        }
        return answer;
    }
    std::optional<QString> choose_directory(QWidget*) override {
        ++directory_dialogs_shown;
        return next(directories);
    }
    // What each file or folder dialog asked, in turn.
    std::vector<DialogQuestion> questions;
    std::optional<QStringList> ask_files(QWidget* parent, const DialogQuestion& question) override {
        questions.push_back(question);
        return Dialogs::ask_files(parent, question);
    }
    std::optional<QString> ask_directory(QWidget* parent, const DialogQuestion& question) override {
        questions.push_back(question);
        return Dialogs::ask_directory(parent, question);
    }
    struct Box {
        QString title;
        QString text;
        bool operator==(const Box&) const = default;
    };
    std::vector<Box> errors;
    std::vector<Box> infos;
    // Runs while an information box is "open", before it is closed.
    std::function<void(const Box&)> while_info_open;

    void show_error(QWidget*, const QString& title, const QString& text) override {
        errors.push_back({title, text});
    }
    // Whether the box shown while a stop is pending is still up.
    bool notice_open = false;
    void show_notice(QWidget* parent, const QString& title, const QString& text) override {
        notice_open = true;
        Dialogs::show_notice(parent, title, text);
    }
    void close_notice() override { notice_open = false; }
    // The folder the last success box offered to open.
    QString success_folder;
    void show_success(QWidget* parent, const QString& title, const QString& text,
                      const QString& folder) override {
        success_folder = folder;
        show_info(parent, title, text);
    }
    // The folders a double-click on a finished row opened.
    std::vector<QString> opened_folders;
    // Folders go to the desktop for real, which on Qt's offscreen platform has no file manager.
    bool open_folders_for_real = false;
    void open_folder(const QString& folder) override {
        opened_folders.push_back(folder);
        if (open_folders_for_real) {
            Dialogs::open_folder(folder);
        }
    }
    std::vector<QString> opened_files;
    void open_file(const QString& file) override { opened_files.push_back(file); }
    void show_info(QWidget*, const QString& title, const QString& text) override {
        infos.push_back({title, text});
        if (while_info_open) {
            while_info_open(infos.back());
        }
    }

  private:
    static std::optional<QString> next(std::deque<QString>& answers) {
        if (answers.empty()) {
            return std::nullopt;
        }
        // A copy, since pop_front destroys the element that front() refers to.
        const QString answer = answers.front();
        answers.pop_front();
        if (answer.isEmpty()) {
            return std::nullopt;
        }
        return answer;
    }
};

// The window's controls, found by their object names as a screen reader or a test tool would.
struct Controls {
    explicit Controls(QWidget* window)
        : status_label(find<QLabel>(window, "status_label")),
          progress(find<ProgressBar>(window, "progress")),
          mode_switch(find<ToggleSwitch>(window, "mode_switch")),
          about_button(find<QPushButton>(window, "about_button")),
          label(find<QLabel>(window, "label")),
          filepath_label(find<PathLabel>(window, "filepath_label")),
          browse_button(find<QPushButton>(window, "browse_button")),
          add_folder_button(find<QPushButton>(window, "add_folder_button")),
          watch_button(find<QPushButton>(window, "watch_button")),
          url_label(find<QLabel>(window, "url_label")),
          url_entry(find<QLineEdit>(window, "url_entry")),
          quality_label(find<QLabel>(window, "quality_label")),
          quality_menu(find<QComboBox>(window, "quality_menu")),
          purpose_label(find<QLabel>(window, "purpose_label")),
          purpose_menu(find<QComboBox>(window, "purpose_menu")),
          proxy_label(find<QLabel>(window, "proxy_label")),
          proxy_menu(find<QComboBox>(window, "proxy_menu")),
          cookies_label(find<QLabel>(window, "cookies_label")),
          cookies_menu(find<QComboBox>(window, "cookies_menu")),
          output_dir_label(find<QLabel>(window, "output_dir_label")),
          output_dir_button(find<QPushButton>(window, "output_dir_button")),
          output_dir_path_label(find<PathLabel>(window, "output_dir_path_label")),
          files_at_once_label(find<QLabel>(window, "files_at_once_label")),
          files_at_once_menu(find<QComboBox>(window, "files_at_once_menu")),
          convert_button(find<QPushButton>(window, "convert_button")),
          cancel_button(find<QPushButton>(window, "cancel_button")),
          pause_button(find<QPushButton>(window, "pause_button")),
          card_offer(find<QLabel>(window, "card_offer")),
          card_add_button(find<QPushButton>(window, "card_add_button")),
          queue_list(find<QAbstractItemView>(window, "queue_list")),
          queue_summary(find<QLabel>(window, "queue_summary")),
          retry_button(find<QPushButton>(window, "retry_button")),
          clear_button(find<QPushButton>(window, "clear_button")) {}

    // Both name and type have to match: a QLabel named "progress" would not be found as a
    // ProgressBar. Throwing names the missing control in the test's output, where a null pointer
    // would crash at its first use.
    template <typename Control>
    static Control* find(QWidget* window, const char* name) {
        auto* control = window->findChild<Control*>(QLatin1StringView(name));
        if (control == nullptr) {
            throw std::runtime_error(std::string("no control named ") + name);
        }
        return control;
    }

    QLabel* status_label;
    ProgressBar* progress;
    ToggleSwitch* mode_switch;
    QPushButton* about_button;
    QLabel* label;
    PathLabel* filepath_label;
    QPushButton* browse_button;
    QPushButton* add_folder_button;
    QPushButton* watch_button;
    QLabel* url_label;
    QLineEdit* url_entry;
    QLabel* quality_label;
    QComboBox* quality_menu;
    QLabel* purpose_label;
    QComboBox* purpose_menu;
    QLabel* proxy_label;
    QComboBox* proxy_menu;
    QLabel* cookies_label;
    QComboBox* cookies_menu;
    QLabel* output_dir_label;
    QPushButton* output_dir_button;
    PathLabel* output_dir_path_label;
    QLabel* files_at_once_label;
    QComboBox* files_at_once_menu;
    QPushButton* convert_button;
    QPushButton* cancel_button;
    QPushButton* pause_button;
    QLabel* card_offer;
    QPushButton* card_add_button;
    QAbstractItemView* queue_list;
    QLabel* queue_summary;
    QPushButton* retry_button;
    QPushButton* clear_button;
};

// A root window with the program's window built on it, answering dialogs with `dialogs`.
class WindowTest : public testing::Test {
  protected:
    // The order matters: the fake's address is taken before the move empties `fake`, and the
    // controls can be found only after the window has been built. A derived fixture can pass
    // another theme directory.
    explicit WindowTest(const QString& theme_dir = QStringLiteral(VC_ASSETS_DIR)) {
        auto fake = std::make_unique<FakeDialogs>();
        dialogs = fake.get();
        gui = std::make_unique<VideoConverterGUI>(&root, std::move(fake), theme_dir);
        ui = std::make_unique<Controls>(gui.get());
    }

    // Shows the window at its size and lets the layout settle.
    void show() {
        root.show();
        // A failed ASSERT ends only this function; the calling test is marked failed but carries
        // on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    }

    // Members are destroyed in reverse order, so `ui` goes first, then the window, and `root`
    // last. Keep `root` above `gui`, which is built on it.
    QWidget root;
    // Owned by the window, so it dangles after `gui.reset()`.
    FakeDialogs* dialogs = nullptr;
    std::unique_ptr<VideoConverterGUI> gui;
    std::unique_ptr<Controls> ui;
};

// The colour a user sees in the middle of the right part of `widget`, away from its text.
// Clips shared by the tests that run conversions in the window, made on first use: a short one,
// and one whose encode takes seconds, long enough to act on it mid-way.
inline const std::string& job_clip(const std::string& name) {
    static const vc::test::TempDir dir;
    static const std::map<std::string, vc::test::ClipOptions> recipes = {
        {"short.mp4", {.width = 320, .height = 240, .seconds = 0.5}},
        {"long.mp4",
         {.width = 1920,
          .height = 1080,
          .seconds = 40,
          .rate = 25,
          .audio = false,
          .extra = {"-preset", "ultrafast"}}},
    };
    static std::map<std::string, std::string> made;
    if (!made.contains(name)) {
        const std::string path = dir / name;
        vc::test::make_clip(path, recipes.at(name));
        made[name] = path;
    }
    return made[name];
}

// The colour a user sees in the middle of the right part of `widget`, away from its text.
inline QColor background_of(QWidget* widget) {
    // grab() paints the widget into a pixmap, so this works for a window that was never shown.
    const QImage image = widget->grab().toImage();
    // Eight pixels in from the right edge, at half height: in an image of 200 by 30 that is the
    // pixel at 192, 15.
    return image.pixelColor(image.width() - 8, image.height() / 2);
}

// The window's controls in the order they were made: its direct children but for the focus ring,
// which only marks them.
inline QList<QWidget*> controls_of(QWidget* window) {
    QList<QWidget*> controls;
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QFocusFrame*>(child) == nullptr) {
            controls.append(child);
        }
    }
    return controls;
}

// `text` as shown: "&Browse" is "Browse" with the B underlined, "&&" a single "&".
inline QString without_mnemonic(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) {
            ++i;
        }
        shown.append(text[i]);
    }
    return shown;
}

inline bool is_dark(const QColor& colour) {
    // Lightness runs from 0 for black to 255 for white. A grey of 51 is dark; exactly 100 already
    // counts as light.
    return colour.lightness() < 100;
}
