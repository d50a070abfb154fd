#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// The clips of a camera card or a phone's storage, found under a mount point.
struct CardContents {
    QStringList clips;
    std::uintmax_t bytes = 0;
    // The clips as recordings, in order: the files a camera split one recording into are one.
    std::vector<std::vector<std::string>> recordings;
};

// The clips under `mount_point` when its top holds a camera's layout (DCIM/, PRIVATE/M4ROOT/,
// PRIVATE/AVCHD/, AVCHD/); nothing for any other filesystem. Reads the whole tree: not on the
// event thread.
std::optional<CardContents> read_card(const std::string& mount_point, std::stop_token stop);

// "EOS_DIGITAL: 23 clips · 41.2 GB".
QString card_offer_text(const QString& mount_point, const CardContents& card);
