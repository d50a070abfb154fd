/*
 * Hands a line over at its first end character and remembers a CR between calls, so "a\r" and then
 * "\nb" gives "a" once and no empty line.
 */
#include "pipeline/tools/line_feed.h"

namespace vc {

void LineFeed::take(std::string_view data) {
    for (const char c : data) {
        if (c == '\n' && after_cr_) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == '\r';
        if (c == '\n' || c == '\r') {
            on_line_(pending_);
            pending_.clear();
        } else {
            pending_ += c;
        }
    }
}

void LineFeed::finish() {
    if (!pending_.empty()) {
        on_line_(pending_);
        pending_.clear();
    }
}

}  // namespace vc
