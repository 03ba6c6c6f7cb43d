/*
 * Checks that the program, run without arguments, exits with status 0.
 */
#include <gtest/gtest.h>

#include "process.hpp"

using namespace tapcat::testing;

TEST(Binary, Runs) { EXPECT_EQ(run({}).status, 0); }
