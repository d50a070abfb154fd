#include <gtest/gtest.h>

#include "process.h"

TEST(Process, Placeholder) { EXPECT_EQ(vc::join_command({"a", "b c"}), "a \"b c\""); }
