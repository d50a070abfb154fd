#include "gui/window.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <iostream>
#include <optional>

#include "gui/card_offer.h"
#include "gui/item_list.h"
#include "gui/mount_watcher.h"
#include "gui/run_controller.h"
#include "gui/widgets.h"
#include "gui/window_parts.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/engine/recording_items.h"
#include "pipeline/sources/inputs.h"

// How items come into the window: chosen files, dropped files, folders and addresses, the clips
// of a camera card.

using namespace window_parts;

namespace {

// What a drag carries: local files and folders, or one web address. Which entries are files and
// which folders is found out later, off the event thread: a slow disk must not hold up a drag.
struct DraggedItems {
    QStringList entries;
    QString web_address;
};

std::optional<DraggedItems> dragged_items(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls() || data->urls().isEmpty()) {
        return std::nullopt;
    }
    const QList<QUrl> urls = data->urls();
    if (urls.size() == 1 && (urls.front().scheme() == "http" || urls.front().scheme() == "https")) {
        return DraggedItems{{}, urls.front().toString()};
    }
    DraggedItems items;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            return std::nullopt;
        }
        // No disk is asked here: QFileInfo only cleans the path up.
        items.entries.append(
            QDir::toNativeSeparators(QFileInfo(url.toLocalFile()).absoluteFilePath()));
    }
    if (items.entries.isEmpty()) {
        return std::nullopt;
    }
    return items;
}

// "2 files were in the list already.", or nothing for none.
QString already_listed_text(std::size_t count) {
    if (count == 0) {
        return {};
    }
    return count == 1 ? QStringLiteral("1 file was in the list already.")
                      : QStringLiteral("%1 files were in the list already.").arg(count);
}

}  // namespace

void VideoConverterGUI::choose_files(const QStringList& paths) {
    std::vector<vc::JobItem> items;
    std::vector<std::string> files;
    for (const QString& path : paths) {
        items.push_back({to_std(path), false});
        files.push_back(to_std(path));
    }
    // An editor's export is never chapters: an upload run takes each file as it is.
    if (!chosen_kind().joins_recordings()) {
        choose_items(items);
        return;
    }
    if (vc::names_pair_only_by_look(files)) {
        choose_entries(paths);
        return;
    }
    // GoPro chapters are told by their names alone: no file is read here.
    vc::RecordingItems joined =
        vc::join_recordings(items, [](const std::string&, const std::string&) { return false; });
    QStringList said;
    for (const std::string& warning : joined.warnings) {
        std::cerr << "Warning: " << warning << std::endl;
        said.append(to_q(warning));
    }
    choose_items(joined.items, said);
}

void VideoConverterGUI::choose_items(const std::vector<vc::JobItem>& items, QStringList said) {
    if (items.empty()) {
        return;
    }
    // What is chosen after an address was typed is what the user wants now.
    url_entry_->clear();
    if (!run_->isRunning()) {
        show_ready();
    }
    if (const QString listed = already_listed_text(item_list_->add_files(items));
        !listed.isEmpty()) {
        said.append(listed);
    }
    update_file_label();
    if (!said.isEmpty()) {
        status_label_->setText(said.join(QLatin1Char(' ')));
    }
}

void VideoConverterGUI::dragEnterEvent(QDragEnterEvent* event) {
    if (dragged_items(event->mimeData())) {
        event->acceptProposedAction();
    }
}

void VideoConverterGUI::dropEvent(QDropEvent* event) {
    const std::optional<DraggedItems> items = dragged_items(event->mimeData());
    if (!items) {
        return;
    }
    if (items->entries.isEmpty()) {
        url_entry_->setText(items->web_address);
    } else {
        choose_entries(items->entries);
    }
    event->acceptProposedAction();
}

void VideoConverterGUI::choose_entries(const QStringList& entries) {
    // Nothing named (a start without files) is no news for the status line.
    if (entries.isEmpty()) {
        return;
    }
    url_entry_->clear();
    // Telling a file from a folder asks the disk, telling an earlier output from a new file takes
    // a probe each, a card's tree is deep, and telling a spanned file from one that only follows
    // by number takes a look into both: the list reads them off the event thread.
    const bool join = chosen_kind().joins_recordings();
    item_list_->read_entries(entries, join, [this](const ItemList::EntriesRead& read) {
        if (!read.items.empty()) {
            if (!run_->isRunning()) {
                show_ready();
            }
            update_file_label();
        }
        QStringList said;
        for (const std::string& problem : read.problems) {
            std::cerr << problem << std::endl;
            said.append(to_q(problem));
        }
        if (read.already_converted > 0) {
            const std::string skipped = vc::skipped_text(read.already_converted);
            std::cerr << skipped << std::endl;
            said.append(to_q(skipped));
        }
        if (const QString listed = already_listed_text(read.already_listed); !listed.isEmpty()) {
            said.append(listed);
        }
        if (said.isEmpty() && read.items.empty()) {
            said.append(QStringLiteral("No video files found there."));
        }
        if (!said.isEmpty()) {
            status_label_->setText(said.join(QLatin1Char(' ')));
        }
    });
}

void VideoConverterGUI::watch_for_cards() {
    auto* watcher = new MountWatcher(this);
    connect(watcher, &MountWatcher::mounted, this, [this](const QString& mount_point) {
        item_list_->read_card(mount_point, [this, mount_point](const CardContents& card) {
            if (!card.clips.isEmpty()) {
                offer_card(mount_point, card);
            }
            emit mount_read(mount_point);
        });
    });
    connect(watcher, &MountWatcher::unmounted, this, [this](const QString& mount_point) {
        if (mount_point == card_mount_) {
            card_mount_.clear();
            card_recordings_.clear();
            card_offer_->hide();
            card_add_button_->hide();
        }
    });
}

void VideoConverterGUI::offer_card(const QString& mount_point, const CardContents& card) {
    card_mount_ = mount_point;
    card_recordings_ = card.recordings;
    card_offer_->setText(card_offer_text(mount_point, card));
    card_offer_->setToolTip(mount_point);
    card_offer_->show();
    card_add_button_->show();
}
