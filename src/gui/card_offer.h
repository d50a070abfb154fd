#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

// The clips of a camera card or a phone's storage, found under a mount point.
struct CardContents {
    QStringList clips;
    std::uintmax_t bytes = 0;
    // The clips as recordings, in order: the files a camera split one recording into are one.
    std::vector<std::vector<std::string>> recordings;
};

// "EOS_DIGITAL: 23 clips · 41.2 GB", counting a recording split into several files once.
QString card_offer_text(const QString& mount_point, const CardContents& card);
