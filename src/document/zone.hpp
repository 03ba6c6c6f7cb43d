// Time zones read from their compiled files (TZif) for the zones the C library cannot convert
// Unix time in: those whose files count leap seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/calendar.hpp"

namespace tapcat::document {

using text::Civil;
using text::civilOf;
using text::daysFromCivil;

// The offsets from UTC of one zone, in Unix time: its changes of offset in time order, and the
// rule of the file's last line (a POSIX TZ text) for the times after the last change. Converts
// the way the C library does with the same file, so that its text is the library's.
class ZoneRules {
  public:
    // Reads a compiled zone file (versions 1 to 4); nothing when it is not one, is damaged, or
    // ends in a rule this reader does not take. Changes recorded in a time that counts leap
    // seconds are moved to Unix time by the file's own leap-second table.
    static std::optional<ZoneRules> parse(std::string_view file);

    // Whether the file counted leap seconds (a right/ zone).
    bool countedLeapSeconds() const { return countedLeapSeconds_; }

    // The offset from UTC in seconds at `seconds` of Unix time, for times of years -9999 to
    // 9999 at least.
    long offsetAt(std::int64_t seconds) const;

  private:
    // The time of year at which a rule of the last line changes the offset.
    struct Change {
        enum Kind { Julian1, Julian0, MonthWeekDay } kind = MonthWeekDay;
        int month = 0, week = 0, day = 0;  // day: 1-365 (Julian1), 0-365 (Julian0), 0-6 (week)
        long secondOfDay = 0;              // of local time, may lie outside the day
    };
    struct Rule {
        long standard = 0;  // offset from UTC
        long daylight = 0;  // offset from UTC in summer; standard when there is no summer
        bool summer = false;
        Change start, end;  // the changes to and from summer
    };
    static std::optional<Rule> parseRule(std::string_view text);
    static std::int64_t changeAt(const Change& change, std::int64_t year, long offsetBefore);
    long ruleOffset(std::int64_t seconds) const;

    std::vector<std::int64_t> changes_;  // Unix time of each change, ascending
    std::vector<long> offsetAfter_;      // the offset from each change on
    long offsetBefore_ = 0;              // before the first change
    std::optional<Rule> rule_;           // after the last change; without it the last offset
    bool countedLeapSeconds_ = false;
};

// The rules of the process's zone (TZ, as the C library reads it, or the system's zone) when its
// file counts leap seconds: those of its counterpart without them (right/X becomes X, or posix/X,
// beside it) or, when there is none, its own changes moved to Unix time. Nothing for every other
// zone, which the C library converts rightly.
std::optional<ZoneRules> leapSecondZoneRules();

// The file the C library reads for a TZ value (unset: nullptr), by its rules: a leading colon
// dropped, "" the zone named Universal, a relative name under TZDIR or the system's zone
// directory.
std::string zoneFilePath(const char* tz, const char* tzdir);

}  // namespace tapcat::document
