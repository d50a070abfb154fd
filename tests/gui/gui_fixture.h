#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <QTest>
#include <QWidget>
#include <deque>
#include <functional>
#include <vector>
#include <memory>
#include <optional>

#include "gui/window.h"

// Answers the window's dialogs from queues instead of a person; an empty answer, or an empty
// queue, is a cancel.
class FakeDialogs : public Dialogs {
  public:
    std::deque<QString> files;
    std::deque<QString> directories;
    int file_dialogs_shown = 0;
    int directory_dialogs_shown = 0;

    std::optional<QString> open_file(QWidget*) override {
        ++file_dialogs_shown;
        return next(files);
    }
    std::optional<QString> choose_directory(QWidget*) override {
        ++directory_dialogs_shown;
        return next(directories);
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
        const QString answer = answers.front();
        answers.pop_front();
        if (answer.isEmpty()) {
            return std::nullopt;
        }
        return answer;
    }
};

// A root window with the program's window built on it, answering dialogs with `dialogs`.
class WindowTest : public testing::Test {
  protected:
    explicit WindowTest(const QString& theme_dir = QStringLiteral(VC_ASSETS_DIR)) {
        auto fake = std::make_unique<FakeDialogs>();
        dialogs = fake.get();
        gui = std::make_unique<VideoConverterGUI>(&root, std::move(fake), theme_dir);
    }

    // Shows the window at its size and lets the layout settle.
    void show() {
        root.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    }

    QWidget root;
    FakeDialogs* dialogs = nullptr;
    std::unique_ptr<VideoConverterGUI> gui;
};

// The colour a user sees in the middle of the right part of `widget`, away from its text.
inline QColor background_of(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() - 8, image.height() / 2);
}

inline bool is_dark(const QColor& colour) {
    return colour.lightness() < 100;
}
