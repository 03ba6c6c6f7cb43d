// Time values in the printed text: local time with the zone's offset, e.g.
// "2024-01-31T23:59:05.25+01:00", quotation marks included. The duration text sits beside it in
// time.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tapcat::document {

// The local time text of the last whole second converted, which is exact for every time within
// it: a zone's offset changes at whole seconds. Logs come in time order, so most times fall in
// the second before them. Whoever writes a run of documents keeps one (a renderer does), for one
// writer at a time.
class LocalTimeCache {
  private:
    friend char* writeTime(char*, std::int64_t, std::uint32_t, LocalTimeCache&);
    friend bool localOffset(std::int64_t, long&);
    // The zone's offset from UTC at `seconds`, from the minutes known to every thread, or from
    // the C library (a zone whose file counts leap seconds: from that file's counterpart without
    // them); false for a time that has no four-digit year in any zone, and when the C library
    // cannot convert the time.
    static bool zoneOffset(std::int64_t seconds, unsigned generation, long& offset);
    std::int64_t seconds_ = 0;
    unsigned zoneGeneration_ = 0;  // the count of forgetLocalTime it was filled under
    bool valid_ = false;           // false until filled, and after a failed conversion
    std::uint8_t zoneSize_ = 0;
    char dateTime_[19];  // YYYY-MM-DDTHH:MM:SS
    char zone_[6];       // Z, or +HH:MM / -HH:MM
};

// Writes the quoted local time of seconds and nanos (below one second) in at most 48 characters,
// and returns its end, or null when the year is out of the range 0 to 9999.
char* writeTime(char* p, std::int64_t seconds, std::uint32_t nanos, LocalTimeCache& cache);

// The local zone's offset from UTC at `seconds`, as the time text takes it (in a zone whose file
// counts leap seconds, its counterpart's); false for a time the text cannot show. For other text
// that shows local time, such as the log's dates, so that it agrees with the documents.
bool localOffset(std::int64_t seconds, long& offset);

// Makes every LocalTimeCache convert afresh; for a program that changes TZ (and calls tzset)
// while it runs, as tests do. The zone is the process's, so this reaches the caches of all
// threads, which see it on their next time.
void forgetLocalTime();

// The duration text of a signed count of nanoseconds: "0s", "999ns", "1.5µs", "2ms", "1.5s",
// "1m1s", "1h0m0s", "-1.5ms"; hours are not folded into days.
std::string durationText(std::int64_t nanos);
void appendDuration(std::string& out, std::int64_t nanos);

// Writes the duration text of a signed count of nanoseconds (see durationText), at most 48
// characters, without quotation marks, and returns its end.
char* writeDuration(char* p, std::int64_t nanos);

}  // namespace tapcat::document
