/*
 * Checks the command line parser and the usage text through their public functions, passing
 * argument lists directly without a command name. One test compares whole error messages, one
 * covers values and the places where parsing stops, and one compares the complete usage text.
 */
#include "main/options.hpp"

#include <gtest/gtest.h>

namespace tapcat {
namespace {

using Action = ParsedCommandLine::Action;

TEST(ParseCommandLine, Errors) {
    // Messages about a known or unknown option show its name with one dash and no value, so
    // "--x=1" is reported as "-x". Syntax errors show the argument as typed.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"---b"}, "bad flag syntax: ---b"},
        {{"-=b"}, "bad flag syntax: -=b"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
        {{"-L="}, "invalid boolean value \"\" for -L: parse error"},
        {{"-d=a\"b\\\n\x01\xff"},
         "invalid boolean value \"a\\\"b\\\\\\n\\x01\\xff\" for -d: parse error"},
        {{"-raw-pb=é"}, "invalid boolean value \"é\" for -raw-pb: parse error"},
        // Shown: combining marks, a variation selector, emoji. Escaped: no-break space,
        // unassigned and non-characters, format controls, line separator.
        {{"-b=\u0300\U000E0100\U0001F600"},
         "invalid boolean value \"\u0300\U000E0100\U0001F600\" for -b: parse error"},
        {{"-b=\u00a0\u0378\ufdd0\U00050000\u2066\u2028"},
         "invalid boolean value \"\\u00a0\\u0378\\ufdd0\\U00050000\\u2066\\u2028\" for -b: "
         "parse error"},
        {{"-l"}, "flag needs an argument: -l"},
        {{"-b", "--l"}, "flag needs an argument: -l"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its first argument, so each case needs at least one.
        SCOPED_TRACE(c.args[0]);
        ParsedCommandLine p = parseCommandLine(c.args);
        EXPECT_EQ(p.action, Action::Error);
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(ParseCommandLine, ValuesAndStops) {
    // The later "-L=T" overrides "-L=false". Parsing resumes after the value "-d", so the last
    // argument is still read as an option.
    auto p = parseCommandLine({"--b", "-L=false", "-L=T", "-l", "-d", "-check-pb-end-marker=0"});
    ASSERT_EQ(p.action, Action::Run);
    EXPECT_TRUE(p.options.rawPBOut);
    EXPECT_TRUE(p.options.linesOut);
    EXPECT_EQ(p.options.listenAddr, "-d");  // -l takes the next argument whatever it is
    EXPECT_FALSE(p.options.quarryRelayJSON);
    EXPECT_FALSE(p.options.checkPBEndMarker);

    // Covers both ways to give a value: joined with '=' and as the next argument.
    p = parseCommandLine({"-l=:1", "-l", ":2", "-b", "x", "-L"});
    EXPECT_EQ(p.options.listenAddr, ":2");  // the last one wins
    EXPECT_FALSE(p.options.linesOut);       // not read after a positional argument

    p = parseCommandLine({"-b", "--", "-L"});
    EXPECT_FALSE(p.options.linesOut);
    // A lone "-" is shorter than two characters, so the loop ends before "-L" is read.
    p = parseCommandLine({"-", "-L"});
    EXPECT_FALSE(p.options.linesOut);
    // "true" is a positional argument here and ends the parsing; the bare "-b" alone sets the
    // option.
    p = parseCommandLine({"-b", "true"});  // a boolean never takes the next argument
    EXPECT_TRUE(p.options.rawPBOut);
    EXPECT_EQ(p.action, Action::Run);
    p = parseCommandLine({"-l=a=b"});
    EXPECT_EQ(p.options.listenAddr, "a=b");

    // The unknown "-x" would be an error, but help returns at once and it is never reached.
    for (const char* help : {"-h", "--help", "-help=x", "--h"}) {
        EXPECT_EQ(parseCommandLine({help, "-x"}).action, Action::Help) << help;
    }
}

// Any change to the wording, row order or layout of the option table must be repeated here. "-L"
// comes before "-b" because upper case letters sort first in byte order.
TEST(UsageText, IsExact) {
    EXPECT_EQ(usageText("tapcat"),
              "Usage of tapcat:\n"
              "  -L\tOutput one JSON document per line for an easy grep.\n"
              "  -b\tOutput protobuf messages in raw binary form with length prefix. Useful in "
              "combination with -l to record multiple streams to a single file.\n"
              "  -check-pb-end-marker\n"
              "    \tCheck for special streamforge debug end marker in each protobuf (string "
              "'END' with field 25253, hex: AA AA 0C 03 45 4E 44)\n"
              "  -d\tUse the quarry-relay JSON writer instead of the default protobuf JSON "
              "marshaller. Be aware that the format is different there may be differences in "
              "support for new fields.\n"
              "  -l string\n"
              "    \tInstead of reading stdin, listen on this TCP address (example: ':2222')\n"
              "  -raw-pb\n"
              "    \tInput is a single raw protobuf without 16 bit length prefix\n");
}

}  // namespace
}  // namespace tapcat
