#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

// The clips of a camera card or a phone's storage, found under a mount point.
struct CardContents {
    QStringList clips;
    std::uintmax_t bytes = 0;
};

// "EOS_DIGITAL: 23 clips · 41.2 GB".
QString card_offer_text(const QString& mount_point, const CardContents& card);
