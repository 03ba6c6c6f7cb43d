/*
 * Checks the message-id text around the one length that gets dashes: 15 and 17 bytes give plain
 * hex like any other, and no bytes give empty text.
 */
#include "reference/classic.hpp"

#include <gtest/gtest.h>

namespace tapcat {
namespace {

TEST(FormatID, DashesOnlyForSixteenBytes) {
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(char(i));
    EXPECT_EQ(formatID(""), "");
    EXPECT_EQ(formatID("\xde\xad\xbe\xef"), "deadbeef");
    EXPECT_EQ(formatID(sixteen), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(formatID(sixteen.substr(1)), "0102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(formatID(sixteen + "\xff"), "000102030405060708090a0b0c0d0e0fff");
}

}  // namespace
}  // namespace tapcat
