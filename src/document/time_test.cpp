#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "document/time.hpp"
#include "document/writer.hpp"

namespace tapcat::document {
namespace {

// Sets the process's zone for one test and restores the previous one afterwards.
class ZoneTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        hadTz_ = old != nullptr;
        if (hadTz_) oldTz_ = old;
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        forgetLocalTime();
    }
    static void useZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
        forgetLocalTime();
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

std::string timeText(std::int64_t seconds, std::uint32_t nanos) {
    ByteBuffer text;
    {
        Writer w(text, Layout::OneLine);
        if (!w.time(seconds, nanos)) return "error: " + timeError().text;
    }
    return text.str();
}

TEST_F(ZoneTest, Rfc3339InTheLocalZoneOfSeveralZones) {
    struct Case {
        const char* zone;
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    } cases[] = {
        {"UTC", 0, 0, "\"1970-01-01T00:00:00Z\""},
        {"UTC", 1706745545, 250000000, "\"2024-01-31T23:59:05.25Z\""},
        {"UTC", 1, 5, "\"1970-01-01T00:00:01.000000005Z\""},
        {"UTC", 1, 123000000, "\"1970-01-01T00:00:01.123Z\""},
        {"UTC", 1, 999999999, "\"1970-01-01T00:00:01.999999999Z\""},
        {"UTC", 4294967295, 0, "\"2106-02-07T06:28:15Z\""},
        {"UTC", 102, 500000000, "\"1970-01-01T00:01:42.5Z\""},
        {"EST5", 1, 120000000, "\"1969-12-31T19:00:01.12-05:00\""},
        {"America/New_York", 1706745545, 250000000, "\"2024-01-31T18:59:05.25-05:00\""},
        {"America/New_York", 1719792000, 0, "\"2024-06-30T20:00:00-04:00\""},
        {"Europe/Amsterdam", 1706745545, 250000000, "\"2024-02-01T00:59:05.25+01:00\""},
        // Half-hour and three-quarter-hour zones, on both sides of UTC.
        {"Asia/Kolkata", 0, 0, "\"1970-01-01T05:30:00+05:30\""},
        {"Asia/Kathmandu", 1706745545, 0, "\"2024-02-01T05:44:05+05:45\""},
        {"America/St_Johns", 1706745545, 0, "\"2024-01-31T20:29:05-03:30\""},
        // Offsets with seconds: the clock shows them, the zone text drops them.
        {"Africa/Monrovia", 0, 0, "\"1969-12-31T23:15:30-00:44\""},
        {"Europe/Amsterdam", -1262304000, 0, "\"1930-01-01T00:19:32+00:19\""},
        // A zone that cannot be loaded prints in UTC.
        {"No/Such_Zone", 0, 0, "\"1970-01-01T00:00:00Z\""},
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(timeText(c.seconds, c.nanos), c.text) << c.zone << " " << c.seconds;
    }
}

TEST_F(ZoneTest, ZonesWithLeapSecondsPrintAsTheirCounterpartsWithout) {
    // The message's seconds count no leap seconds: a zone that knows them must not move the
    // clock by them (27 s early by 2017).
    if (access("/usr/share/zoneinfo/right/UTC", R_OK) != 0) GTEST_SKIP() << "no right/ zones";
    // Up to 2037: past the zone files' tables the C library's offset itself differs between
    // the two kinds of zone (a summer offset in February 2106).
    const std::int64_t moments[] = {0,          78796799,   1483228799, 1483228800,
                                    1704067200, 1909036800, -1262304000};
    for (const char* zone : {"UTC", "Europe/Amsterdam", "America/New_York"}) {
        for (const std::int64_t seconds : moments) {
            useZone(zone);
            const std::string plain = timeText(seconds, 5);
            useZone((std::string("right/") + zone).c_str());
            EXPECT_EQ(timeText(seconds, 5), plain) << zone << " " << seconds;
        }
    }
    useZone("right/UTC");
    EXPECT_EQ(timeText(1704067200, 0), "\"2024-01-01T00:00:00Z\"");
}

// The C library's own text of a time: what writeTime must give in a zone without leap seconds.
std::string libraryText(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    const long minutes = (tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff) / 60;
    if (tm.tm_gmtoff == 0) {
        std::strftime(text, sizeof text, "\"%Y-%m-%dT%H:%M:%SZ\"", &tm);
    } else {
        char head[32];
        std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
        std::snprintf(text, sizeof text, "\"%s%c%02ld:%02ld\"", head, tm.tm_gmtoff < 0 ? '-' : '+',
                      minutes / 60, minutes % 60);
    }
    return text;
}

TEST_F(ZoneTest, EverySecondAroundAChangeOfOffsetIsRight) {
    // Second after second, so that what the writer keeps from the last time is used: across a
    // change inside a minute (an offset with seconds ending), and across summer time.
    struct Case {
        const char* zone;
        std::int64_t from;
    } cases[] = {
        {"Africa/Monrovia", 63593070 - 90},     // -00:44:30 to UTC, at 00:44:30 UTC
        {"Europe/Amsterdam", 1711846800 - 90},  // to summer time, at 01:00 UTC
        {"Europe/Amsterdam", 1729990800 - 90},  // back
    };
    for (const Case& c : cases) {
        useZone(c.zone);
        LocalTimeCache cache;
        for (std::int64_t s = c.from; s < c.from + 180; ++s) {
            char text[64];
            char* end = writeTime(text, s, 0, cache);
            ASSERT_NE(end, nullptr);
            ASSERT_EQ(std::string(text, size_t(end - text)), libraryText(s)) << c.zone << " " << s;
        }
    }
}

TEST_F(ZoneTest, YearBeyondFourDigitsFailsPrinting) {
    useZone("UTC");
    EXPECT_EQ(timeText(253402300799, 0), "\"9999-12-31T23:59:59Z\"");
    EXPECT_EQ(timeText(-62167219200, 0), "\"0000-01-01T00:00:00Z\"");
    EXPECT_EQ(timeText(253402300800, 0).rfind("error: ", 0), 0u);
    EXPECT_EQ(timeText(-62167219201, 0).rfind("error: ", 0), 0u);
    EXPECT_EQ(timeText(INT64_MAX, 999999999).rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace tapcat::document
