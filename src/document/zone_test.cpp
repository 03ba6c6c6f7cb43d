#include "document/zone.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace tapcat::document {
namespace {

void putNumber(std::string& out, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out += char(std::uint64_t(v) >> (8 * i) & 0xff);
}

// A version 2 zone file with one change, at 1970-01-01, to `offset`, and `rule` after it.
std::string zoneFile(long offset, const std::string& rule) {
    std::string f;
    const auto header = [&f](std::uint32_t times, std::uint32_t chars) {
        f += "TZif2";
        f.append(15, '\0');
        for (std::uint32_t count : {0u, 0u, 0u, times, 1u, chars}) putNumber(f, count, 4);
    };
    header(0, 1);  // the 32-bit block, without changes
    putNumber(f, 0, 4);
    f.append(2, '\0');
    f += '\0';
    header(1, 4);
    putNumber(f, 0, 8);
    f += '\0';
    putNumber(f, offset, 4);
    f.append(2, '\0');
    f.append("XXX\0", 4);
    f += "\n" + rule + "\n";
    return f;
}

class RuleTest : public testing::Test {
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
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(RuleTest, TheRuleAfterTheLastChangeIsReadAsTheCLibraryReadsIt) {
    // The C library given the rule itself as TZ is the judge, over every year from 1971 (it
    // reads no rule for the years before) to 2200, around each of its changes to the second.
    const char* rules[] = {
        "EST5EDT,M3.2.0,M11.1.0",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "IST-1GMT0,M10.5.0,M3.5.0/1",                    // summer below winter
        "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",  // south, minutes
        "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",               // negative time of day
        "IST-2IDT,M3.4.4/26,M10.5.0",                    // past midnight
        "<+00>0<+02>-2,M3.5.0/1,M10.5.0/3",              // two hours
        "<-04>4<-03>,M9.1.6/24,M4.1.6/24",               // south, at 24:00
        "AAA3BBB,J60/2,J300/-3",                         // 1-365, February 29 not counted
        "AAA-3:30BBB-4:30:15,59/26,299",                 // 0-365, counted; seconds
        "EST5EDT,0/0,J365/25",                           // summer all year
        "AAA+4:00BBB+3,M2.5.6/167,M11.5.1/-167",         // the widest times
        "<+0330>-3:30",                                  // no summer
    };
    for (const char* rule : rules) {
        const std::optional<ZoneRules> z = ZoneRules::parse(zoneFile(0, rule));
        ASSERT_TRUE(z) << rule;
        setenv("TZ", rule, 1);
        tzset();
        int wrong = 0;
        const auto check = [&](std::int64_t s) {
            const time_t t = time_t(s);
            struct tm tm {};
            localtime_r(&t, &tm);
            if (z->offsetAt(s) != tm.tm_gmtoff && ++wrong <= 3) {
                ADD_FAILURE() << rule << " at " << s << ": " << z->offsetAt(s) << ", library "
                              << tm.tm_gmtoff;
            }
            return tm.tm_gmtoff;
        };
        long before = check(31536000);
        for (std::int64_t s = 31536000; s < 7258118400; s += 86400 * 5 + 3607) {
            const long offset = check(s);
            if (offset == before) continue;
            for (std::int64_t t = s - 86400 * 5 - 3607; t < s; t += 1800) {
                if (check(t) != before) {
                    for (std::int64_t u = t - 1800; u <= t; ++u) check(u);
                    break;
                }
            }
            before = offset;
        }
        EXPECT_EQ(wrong, 0) << rule;
    }
}

TEST(ZoneRules, RefusesRulesItCannotReadAndDamagedFiles) {
    for (const char* rule : {"CET", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                             "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
                             "CET-1CEST,J0,J365", "CET-1CEST,366,0", "CE-1", "<C>-1", "CET-1x",
                             "CET-1CEST,M3.5.0/,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0/3x"}) {
        EXPECT_FALSE(ZoneRules::parse(zoneFile(0, rule))) << rule;
    }
    const std::string good = zoneFile(3600, "CET-1CEST,M3.5.0,M10.5.0/3");
    ASSERT_TRUE(ZoneRules::parse(good));
    // Every shorter file is refused, and none is read beyond its end (under the address
    // sanitizer), nor is a file whose counts each claim more than it holds.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(ZoneRules::parse(std::string_view(good).substr(0, n))) << n;
    }
    constexpr std::size_t kSecondHeader = 44 + 7;  // after the 32-bit block of the file
    for (const std::size_t header : {std::size_t(0), kSecondHeader}) {
        for (std::size_t count = 0; count < 6; ++count) {
            std::string bad = good;
            bad[header + 20 + 4 * count] = char(0x7f);
            EXPECT_FALSE(ZoneRules::parse(bad)) << header << " " << count;
        }
    }
}

TEST(ZoneRules, LeapSecondsMoveTheChangesOfAFileThatCountsThem) {
    // The real file, with every change of its own and of the leap-second table, against the
    // changes of its counterpart: the same instants of Unix time.
    const char* right = "/usr/share/zoneinfo/right/America/New_York";
    const char* plain = "/usr/share/zoneinfo/America/New_York";
    if (access(right, R_OK) != 0) GTEST_SKIP() << "no right/ zones";
    const auto read = [](const char* path) {
        std::ifstream in(path, std::ios::binary);
        return ZoneRules::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    };
    const std::optional<ZoneRules> r = read(right), p = read(plain);
    ASSERT_TRUE(r && p);
    EXPECT_TRUE(r->countedLeapSeconds());
    EXPECT_FALSE(p->countedLeapSeconds());
    // Up to the right file's last change (it has no rule after it), and around every change
    // to the seconds after it that the leap seconds would take.
    constexpr std::int64_t kStep = 3607;
    for (std::int64_t s = -3000000000; s < 1772953200; s += kStep) {
        ASSERT_EQ(r->offsetAt(s), p->offsetAt(s)) << s;
        std::int64_t lo = s - kStep, hi = s;  // a change in (lo, hi]
        if (p->offsetAt(lo) == p->offsetAt(hi)) continue;
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (p->offsetAt(mid) == p->offsetAt(lo) ? lo : hi) = mid;
        }
        for (std::int64_t t = hi - 1; t <= hi + 28; ++t)
            ASSERT_EQ(r->offsetAt(t), p->offsetAt(t)) << t;
    }
}

TEST(ZoneFilePath, TheFileTheCLibraryReadsForEachFormOfTz) {
    EXPECT_EQ(zoneFilePath(nullptr, nullptr), "/etc/localtime");
    EXPECT_EQ(zoneFilePath("", nullptr), "/usr/share/zoneinfo/Universal");
    EXPECT_EQ(zoneFilePath(":", nullptr), "/usr/share/zoneinfo/Universal");
    EXPECT_EQ(zoneFilePath("right/UTC", nullptr), "/usr/share/zoneinfo/right/UTC");
    EXPECT_EQ(zoneFilePath(":right/UTC", ""), "/usr/share/zoneinfo/right/UTC");
    EXPECT_EQ(zoneFilePath("/z/right/UTC", "/d"), "/z/right/UTC");
    EXPECT_EQ(zoneFilePath(":UTC", "/d"), "/d/UTC");
}

}  // namespace
}  // namespace tapcat::document
