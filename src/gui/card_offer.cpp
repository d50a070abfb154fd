#include "gui/card_offer.h"

#include <QFileInfo>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pipeline/convert/output_check.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/sources/recordings.h"

std::optional<CardContents> read_card(const std::string& mount_point, std::stop_token stop) {
    if (!vc::is_card_folder(mount_point)) {
        return std::nullopt;
    }
    CardContents card;
    // Earlier outputs written onto the card are not clips to offer.
    const std::vector<std::string> files = vc::videos_to_convert_under(mount_point, stop).files;
    for (const std::string& clip : files) {
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(clip, ec);
        card.bytes += ec ? 0 : size;
        card.clips.append(QString::fromStdString(clip));
    }
    const auto continues = [&stop](const std::string& previous, const std::string& next) {
        return vc::spanned_file_continues(previous, next, stop);
    };
    for (vc::Recording& recording : vc::recordings_among(files, continues)) {
        card.recordings.push_back(std::move(recording.parts));
    }
    return card;
}

QString card_offer_text(const QString& mount_point, const CardContents& card) {
    const qsizetype count = card.recordings.empty()
                                ? card.clips.size()
                                : static_cast<qsizetype>(card.recordings.size());
    return QStringLiteral("%1: %2 · %3")
        .arg(QFileInfo(mount_point).fileName(),
             count == 1 ? QStringLiteral("1 clip") : QStringLiteral("%1 clips").arg(count),
             QString::fromStdString(vc::human_size(card.bytes)));
}
