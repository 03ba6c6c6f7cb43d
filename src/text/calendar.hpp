// The calendar of Unix time: the calendar fields of a count of seconds since 1970, and back,
// without leap seconds, as Unix time counts none.
#pragma once

#include <cstdint>

namespace tapcat::text {

// A moment's calendar fields in the proleptic Gregorian calendar, without leap seconds.
struct Civil {
    std::int64_t year;
    int month, day, hour, minute, second;
};

// The calendar fields of any seconds since 1970-01-01 00:00:00 (Unix time counts every day as
// 86,400 seconds), by eras of 400 years, each of 146,097 days, counted from March so that the
// leap day ends a year; floor division keeps times before 1970 right. Inline, as every new
// second of the documents' times takes it.
inline Civil civilOf(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;  // from 0000-03-01
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    Civil c{};
    c.day = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    c.month = int(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    c.year = yearOfEra + era * 400 + (c.month <= 2 ? 1 : 0);
    c.hour = int(rest / 3600);
    c.minute = int(rest / 60 % 60);
    c.second = int(rest % 60);
    return c;
}

// The days from 1970-01-01 to day (1 to 31) of month (1 to 12) of year: the inverse of
// civilOf's calendar, by the same eras.
inline std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

}  // namespace tapcat::text
