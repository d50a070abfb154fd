/*
 * Builds the one-line description of a card from the name of its mount folder, its clip count and
 * its total size.
 */
#include "gui/card_offer.h"

#include <QFileInfo>

#include "pipeline/convert/output_check.h"

QString card_offer_text(const QString& mount_point, const CardContents& card) {
    // With no recordings filled in, the number of files stands in for the number of recordings.
    const qsizetype count = card.recordings.empty()
                                ? card.clips.size()
                                : static_cast<qsizetype>(card.recordings.size());
    return QStringLiteral("%1: %2 · %3")
        .arg(QFileInfo(mount_point).fileName(),
             count == 1 ? QStringLiteral("1 clip") : QStringLiteral("%1 clips").arg(count),
             QString::fromStdString(vc::human_size(card.bytes)));
}
