/*
 * Checks the work list first from one thread, where order and refusals can be stated exactly, then
 * with two threads appending while a third takes, where only the complete set of ids can be.
 */
#include "pipeline/engine/work_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vc {
namespace {

// Drains the list: an empty take() ends the loop, so this suits only a list to which nobody is
// still appending.
std::vector<ItemId> taken_ids(WorkList& list) {
    std::vector<ItemId> ids;
    while (auto item = list.take()) {
        ids.push_back(item->id);
    }
    return ids;
}

TEST(WorkList, TakesInOrderAndOnlyWaitingItemsCanBeRemovedOrProbed) {
    WorkList list({{"a.mp4", false}, {"b.mp4", false}, {"https://x/v", true}});
    EXPECT_EQ(list.ids(), (std::vector<ItemId>{0, 1, 2}));
    const auto first = list.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->item.source, "a.mp4");
    EXPECT_FALSE(list.remove(0));  // running: stays
    EXPECT_FALSE(list.set_source_info(0, SourceInfo{}));
    EXPECT_TRUE(list.set_source_info(1, SourceInfo{{}, {}, 4.0, ""}));
    EXPECT_TRUE(list.remove(2));
    EXPECT_FALSE(list.remove(2));
    list.append({7, {"late.mp4", false}, std::nullopt});
    // Peeking leaves the item in place: id 1 is still among those taken below.
    ASSERT_TRUE(list.peek());
    EXPECT_EQ(list.peek()->source_info->duration, 4.0);
    // 0 was taken and 2 removed, which leaves 1 and the late 7.
    EXPECT_EQ(taken_ids(list), (std::vector<ItemId>{1, 7}));
    EXPECT_TRUE(list.empty());
}

TEST(WorkList, AppendsAndTakesFromSeveralThreadsLoseNothing) {
    using namespace std::chrono_literals;
    WorkList list;
    std::vector<ItemId> taken;
    // A lost item would keep the taker looking for ever: it gives up after a generous while.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Only this thread touches `taken` until the join, so the vector needs no lock.
    std::jthread taker([&] {
        while (taken.size() < 2000 && std::chrono::steady_clock::now() < deadline) {
            if (auto item = list.take()) {
                taken.push_back(item->id);
            } else {
                std::this_thread::yield();
            }
        }
    });
    {
        // The block's end joins both appenders.
        std::jthread a([&] {
            for (ItemId i = 0; i < 1000; ++i)
                list.append({i, {"a", false}, std::nullopt});
        });
        std::jthread b([&] {
            for (ItemId i = 1000; i < 2000; ++i)
                list.append({i, {"b", false}, std::nullopt});
        });
    }
    taker.join();
    ASSERT_EQ(taken.size(), 2000u)
        << "the taker found only " << taken.size() << " of the 2000 items appended";
    // The appenders interleave freely, so only the sorted ids are predictable. Were 5 taken twice
    // and 6 lost, index 6 would hold 5.
    std::sort(taken.begin(), taken.end());
    for (ItemId i = 0; i < 2000; ++i) {
        ASSERT_EQ(taken[i], i);
    }
}

}  // namespace
}  // namespace vc
