/*
 * Checks both faces of a Result: a success converts to true and gives its value through * and ->,
 * with an empty reason, while a failure converts to false and carries its text.
 */
#include "pipeline/base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace vc {
namespace {

// A result reads like a success flag and like an optional.
TEST(Result, ReadsLikeTheFlagAndTheOptionalItReplaces) {
    const Result<std::string> worked = std::string("/out/clip_DR_compatible.mov");
    const Result<std::string> failed =
        Failure{"clip.mp4: Invalid data found when processing input"};

    const bool flag = worked;
    EXPECT_TRUE(flag);
    EXPECT_TRUE(worked.has_value());
    EXPECT_EQ(*worked, "/out/clip_DR_compatible.mov");
    EXPECT_EQ(worked->size(), 27u);
    EXPECT_EQ(worked.reason(), "");

    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.reason(), "clip.mp4: Invalid data found when processing input");
    // Asking a failure for its value throws, so a caller tests the flag first.
    EXPECT_THROW(failed.value(), std::bad_variant_access);
}

}  // namespace
}  // namespace vc
