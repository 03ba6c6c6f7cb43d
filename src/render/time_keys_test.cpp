/*
 * Checks the carry in timePair for an ordinary and the largest input.
 */
#include "render/time_keys.hpp"

#include <gtest/gtest.h>

namespace tapcat {
namespace {

TEST(TimePair, MicrosecondsCarryIntoSeconds) {
    Instant t = timePair(100, 2500000);
    EXPECT_EQ(t.seconds, 102);
    EXPECT_EQ(t.nanos, 500000000u);
    t = timePair(UINT32_MAX, UINT32_MAX);
    // 4294967295 microseconds are 4294 s and 967295 us.
    EXPECT_EQ(t.seconds, int64_t(UINT32_MAX) + 4294);
    EXPECT_EQ(t.nanos, 967295000u);
}

}  // namespace
}  // namespace tapcat
