#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/console.h"
#include "pipeline/base/console.h"

namespace vc::cli {

// The pipeline's lines grouped by item, in the order of the items: each item's header ("[2/3]
// b.mp4") comes first, then what was said of it, then its last line. The engine prepares the next
// item while the current one encodes, and finishes the current one while the next encodes: what
// is said of an item that is not yet the oldest unfinished one is held, and printed under its
// header once the items before it have ended.
//
// A line is the item's whose thread last said it speaks for it (speaks_for); a line from a thread
// that speaks for none (the one that finishes items, in order) is the oldest unfinished item's.
// An item that ends before the oldest (several encode at once) has its lines said at its end,
// and the oldest one's next line comes under its header again.
class ItemLines final : public vc::Console {
  public:
    explicit ItemLines(cli::Console& out) : out_(out) {}

    // The calling thread now works on item `id`, whose header is `header`; the first call for an
    // item also puts it in the order of items.
    void speaks_for(std::size_t id, std::string header);
    // One line of item `id`, printed now or held.
    void line_of(std::size_t id, std::string_view line);
    // Whether `id` is the oldest unfinished item: its lines are printed as they come.
    bool is_shown(std::size_t id);
    // Item `id` has had its last line: the next item's header and held lines follow.
    void finished(std::size_t id);

    void info(std::string_view message) override { route(message); }
    void warning(std::string_view message) override { route(message); }
    void error(std::string_view message) override { route(message); }

  private:
    struct Item {
        std::size_t id;
        std::string header;
        std::vector<std::string> held;
    };

    void route(std::string_view message);
    // Under mutex_.
    Item* find(std::size_t id);
    void add(std::size_t id, std::string header);
    void show_front();

    cli::Console& out_;
    std::mutex mutex_;
    // The unfinished items, in the order they were taken; the front one's lines are printed.
    std::deque<Item> items_;
    bool front_shown_ = false;
    // An item that ended out of order has had its lines said since the front one's last line.
    bool front_interrupted_ = false;
};

}  // namespace vc::cli
