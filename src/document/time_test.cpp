#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "document/layout.hpp"
#include "document/time.hpp"
#include "document/writer.hpp"

namespace tapcat::document {
namespace {

// Sets the process's zone for one test and restores the previous one afterwards.
class ZoneTest : public testing::Test {
  protected:
    void SetUp() override {
        for (Saved& v : saved_) {
            const char* old = std::getenv(v.name);
            v.had = old != nullptr;
            if (v.had) v.value = old;
        }
    }
    void TearDown() override {
        for (const Saved& v : saved_) {
            if (v.had)
                setenv(v.name, v.value.c_str(), 1);
            else
                unsetenv(v.name);
        }
        tzset();
        forgetLocalTime();
    }
    static void useZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
        forgetLocalTime();
    }

  private:
    struct Saved {
        const char* name;
        bool had = false;
        std::string value;
    } saved_[2] = {{"TZ", false, {}}, {"TZDIR", false, {}}};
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

// The C library's offset of a time in the process's zone.
long libraryOffset(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// A directory of its own under the system's temporary one, removed with it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tapcat-zone-XXXXXX");
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

constexpr const char* kLeapZones = "/usr/share/zoneinfo/right/Europe/Berlin";

TEST_F(ZoneTest, ZonesWithLeapSecondsPrintAsTheirCounterpartsWithout) {
    // The message's seconds count no leap seconds: a zone that knows them must not move the
    // clock by them (27 s by 2017), nor change its offset as many seconds late, nor keep the
    // offset of its file's last change (2026-03-29 in Berlin, as the files carry no rule for
    // the years after it).
    if (access(kLeapZones, R_OK) != 0) GTEST_SKIP() << "no right/ zones";
    struct Case {
        const char* zone;
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {"right/UTC", 1704067200, "\"2024-01-01T00:00:00Z\""},
        {"right/UTC", 1483228800, "\"2017-01-01T00:00:00Z\""},  // after the last leap second
        {"right/Europe/Berlin", 0, "\"1970-01-01T01:00:00+01:00\""},
        {"right/Europe/Berlin", 1483228799, "\"2017-01-01T00:59:59+01:00\""},
        // The file's last change, and the leap seconds' worth of seconds after it.
        {"right/Europe/Berlin", 1774745999, "\"2026-03-29T01:59:59+01:00\""},
        {"right/Europe/Berlin", 1774746000, "\"2026-03-29T03:00:00+02:00\""},
        {"right/Europe/Berlin", 1774746026, "\"2026-03-29T03:00:26+02:00\""},
        // After it, by the rule of the counterpart.
        {"right/Europe/Berlin", 1792889999, "\"2026-10-25T02:59:59+02:00\""},
        {"right/Europe/Berlin", 1792890000, "\"2026-10-25T02:00:00+01:00\""},
        {"right/Europe/Berlin", 1798761600, "\"2027-01-01T01:00:00+01:00\""},
        {"right/Europe/Berlin", 2224717200, "\"2040-07-01T03:00:00+02:00\""},
        {"right/America/New_York", 1798761600, "\"2026-12-31T19:00:00-05:00\""},
        {"right/America/New_York", 4294967295, "\"2106-02-07T01:28:15-05:00\""},
        {"right/Australia/Sydney", 3000000000, "\"2065-01-24T16:20:00+11:00\""},
    };
    for (const Case& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(timeText(c.seconds, 0), c.text) << c.zone << " " << c.seconds;
    }
}

TEST_F(ZoneTest, ZonesWithLeapSecondsAgreeWithTheirCounterpartsOverCenturies) {
    // Samples from 1800 to 2200 (before the first change, the changes of the file, and the
    // rule after the last), and every second from just before each change the samples cross
    // to as many seconds after it as there have been leap seconds: the counterpart's text by
    // the C library, then the leap-second zone's by the writer, one second after another.
    if (access(kLeapZones, R_OK) != 0) GTEST_SKIP() << "no right/ zones";
    const char* zones[] = {
        "UTC",
        "Europe/Berlin",
        "America/New_York",
        "Australia/Sydney",     // summer over the new year
        "Europe/Dublin",        // a summer offset below the winter one
        "America/Nuuk",         // changes at negative times of day
        "Asia/Jerusalem",       // at 26:00
        "America/Santiago",     // at 24:00, south
        "Africa/Casablanca",    // changes listed to 2087
        "Pacific/Chatham",      // +12:45, changes at 2:45
        "Australia/Lord_Howe",  // half an hour of summer
        "Antarctica/Troll",     // two hours of summer
        "Africa/Monrovia",      // offsets with seconds
        "Asia/Kathmandu",
        "Pacific/Apia",  // a day skipped, summer ended
    };
    constexpr std::int64_t kFrom = -5364662400;       // 1800-01-01
    constexpr std::int64_t kTo = 7258118400;          // 2200-01-01
    constexpr std::int64_t kStep = 3 * 86400 + 7919;  // every time of day in turn
    for (const char* zone : zones) {
        useZone(zone);
        std::vector<std::int64_t> moments;
        long before = libraryOffset(kFrom);
        for (std::int64_t s = kFrom; s < kTo; s += kStep) {
            const long offset = libraryOffset(s);
            if (offset != before) {
                std::int64_t lo = s - kStep, hi = s;  // the change is in (lo, hi]
                while (hi - lo > 1) {
                    const std::int64_t mid = lo + (hi - lo) / 2;
                    (libraryOffset(mid) == before ? lo : hi) = mid;
                }
                for (std::int64_t t = hi - 2; t <= hi + 28; ++t) moments.push_back(t);
                before = offset;
            }
            moments.push_back(s);
        }
        std::vector<std::string> want;
        for (const std::int64_t s : moments) want.push_back(libraryText(s));

        useZone((std::string("right/") + zone).c_str());
        LocalTimeCache cache;
        int wrong = 0;
        for (std::size_t i = 0; i < moments.size(); ++i) {
            char text[64];
            char* end = writeTime(text, moments[i], 0, cache);
            const std::string got = end == nullptr ? "null" : std::string(text, size_t(end - text));
            if (got != want[i] && ++wrong <= 3) {
                ADD_FAILURE() << "right/" << zone << " " << moments[i] << ": " << got
                              << ", counterpart " << want[i];
            }
        }
        EXPECT_EQ(wrong, 0) << zone << " of " << moments.size();
    }
}

TEST_F(ZoneTest, EveryWayOfNamingALeapSecondZoneFindsItsCounterpart) {
    if (access(kLeapZones, R_OK) != 0) GTEST_SKIP() << "no right/ zones";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A link to the zone, as /etc/localtime is.
    const std::string link = dir.path() / "localtime";
    ASSERT_EQ(symlink(kLeapZones, link.c_str()), 0);
    // A tree whose counterparts are only under posix/.
    std::filesystem::create_directories(dir.path() / "right");
    std::filesystem::create_directories(dir.path() / "posix");
    std::filesystem::copy_file(kLeapZones, dir.path() / "right" / "Berlin");
    std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin",
                               dir.path() / "posix" / "Berlin");
    const std::string tree = dir.path();
    struct Case {
        const char* tz;
        const char* tzdir;
    } cases[] = {
        {"right/Europe/Berlin", nullptr},
        {":right/Europe/Berlin", nullptr},
        {kLeapZones, nullptr},
        {"Europe/Berlin", "/usr/share/zoneinfo/right"},
        {":Europe/Berlin", "/usr/share/zoneinfo/right/"},
        {link.c_str(), nullptr},
        {"right/Berlin", tree.c_str()},
    };
    for (const Case& c : cases) {
        if (c.tzdir != nullptr)
            setenv("TZDIR", c.tzdir, 1);
        else
            unsetenv("TZDIR");
        useZone(c.tz);
        EXPECT_EQ(timeText(1774746000, 0), "\"2026-03-29T03:00:00+02:00\"") << c.tz;
        EXPECT_EQ(timeText(1798761600, 0), "\"2027-01-01T01:00:00+01:00\"") << c.tz;
    }
}

TEST_F(ZoneTest, ALeapSecondZoneWithoutCounterpartChangesOffsetAtTheRightSecond) {
    // A copy of the file under another name has no counterpart to be found: its own changes,
    // moved back by the leap seconds before each, still fall at the second they are due.
    if (access(kLeapZones, R_OK) != 0) GTEST_SKIP() << "no right/ zones";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::filesystem::path copy = dir.path() / "berlin";
    std::filesystem::copy_file(kLeapZones, copy);
    useZone(copy.c_str());
    EXPECT_EQ(timeText(1711846799, 0), "\"2024-03-31T01:59:59+01:00\"");
    EXPECT_EQ(timeText(1711846800, 0), "\"2024-03-31T03:00:00+02:00\"");
    EXPECT_EQ(timeText(1729990799, 0), "\"2024-10-27T02:59:59+02:00\"");
    EXPECT_EQ(timeText(1729990800, 0), "\"2024-10-27T02:00:00+01:00\"");
    EXPECT_EQ(timeText(78796800, 0), "\"1972-07-01T01:00:00+01:00\"");  // after the first leap
}

TEST_F(ZoneTest, ThreadsShareALeapSecondZoneReadOnce) {
    // Several writers meet a new leap-second zone at once, each needing minutes nobody knows.
    if (access(kLeapZones, R_OK) != 0) GTEST_SKIP() << "no right/ zones";
    useZone("Europe/Berlin");
    std::vector<std::string> want;
    constexpr std::int64_t kFrom = 1774746000 - 3000 * 60;
    for (int i = 0; i < 6000; ++i) want.push_back(libraryText(kFrom + i * 61));
    useZone("right/Europe/Berlin");
    std::vector<int> wrong(4);
    std::vector<std::thread> writers;
    for (int& w : wrong) {
        writers.emplace_back([&want, &w] {
            LocalTimeCache cache;
            for (std::size_t i = 0; i < want.size(); ++i) {
                char text[64];
                char* end = writeTime(text, kFrom + std::int64_t(i) * 61, 0, cache);
                if (end == nullptr || std::string(text, size_t(end - text)) != want[i]) ++w;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST_F(ZoneTest, YearBeyondFourDigitsFailsPrinting) {
    useZone("UTC");
    EXPECT_EQ(timeText(253402300799, 0), "\"9999-12-31T23:59:59Z\"");
    EXPECT_EQ(timeText(-62167219200, 0), "\"0000-01-01T00:00:00Z\"");
    EXPECT_EQ(timeText(253402300800, 0).rfind("error: ", 0), 0u);
    EXPECT_EQ(timeText(-62167219201, 0).rfind("error: ", 0), 0u);
    EXPECT_EQ(timeText(INT64_MAX, 999999999).rfind("error: ", 0), 0u);
    // The extremes of the seconds, in zones the C library converts and in one it does not.
    for (const char* zone : {"UTC", "Europe/Berlin", "right/Europe/Berlin"}) {
        useZone(zone);
        for (const std::int64_t s : {INT64_MIN, INT64_MIN + 1, INT64_MIN + 59, INT64_MIN + 60,
                                     -INT64_MAX / 60, INT64_MAX - 59, INT64_MAX}) {
            EXPECT_EQ(timeText(s, 0).rfind("error: ", 0), 0u) << zone << " " << s;
        }
    }
    // The first and last seconds of the years in zones with offsets (Los Angeles in year 0:
    // -07:52:58): only the local year counts.
    struct Case {
        const char* zone;
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {"America/New_York", 253402318799, "\"9999-12-31T23:59:59-05:00\""},
        {"right/America/New_York", 253402318799, "\"9999-12-31T23:59:59-05:00\""},
        {"America/Los_Angeles", -62167190822, "\"0000-01-01T00:00:00-07:52\""},
        {"Europe/Berlin", 253402297199, "\"9999-12-31T23:59:59+01:00\""},
    };
    for (const Case& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(timeText(c.seconds, 0), c.text) << c.zone;
        EXPECT_EQ(timeText(c.seconds + (c.seconds > 0 ? 1 : -1), 0).rfind("error: ", 0), 0u)
            << c.zone;
    }
}

}  // namespace
}  // namespace tapcat::document
