#include "gui/card_offer.h"

#include <QFileInfo>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pipeline/inputs.h"
#include "pipeline/output_check.h"

namespace fs = std::filesystem;

namespace {

bool has_card_layout(const fs::path& top) {
    std::error_code ec;
    for (const char* layout : {"DCIM", "PRIVATE/M4ROOT", "PRIVATE/AVCHD", "AVCHD"}) {
        if (fs::is_directory(top / layout, ec)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<CardContents> read_card(const std::string& mount_point, std::stop_token stop) {
    if (!has_card_layout(mount_point)) {
        return std::nullopt;
    }
    CardContents card;
    std::vector<std::string> clips;
    std::error_code ec;
    fs::recursive_directory_iterator it(mount_point, fs::directory_options::skip_permission_denied,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) {
            if (it->is_directory(ec)) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (it->is_regular_file(ec) && vc::is_video_file_name(name)) {
            clips.push_back(it->path().string());
            card.bytes += it->file_size(ec);
        }
    }
    std::sort(clips.begin(), clips.end());
    for (const std::string& clip : clips) {
        card.clips.append(QString::fromStdString(clip));
    }
    return card;
}

QString card_offer_text(const QString& mount_point, const CardContents& card) {
    const qsizetype count = card.clips.size();
    return QStringLiteral("%1: %2 · %3")
        .arg(QFileInfo(mount_point).fileName(),
             count == 1 ? QStringLiteral("1 clip") : QStringLiteral("%1 clips").arg(count),
             QString::fromStdString(vc::human_size(card.bytes)));
}
