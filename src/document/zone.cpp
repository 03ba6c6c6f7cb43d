// Compiled zone files read without the C library, for the zones that count leap seconds.

#include "document/zone.hpp"

#include <stdlib.h>  // realpath

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace tapcat::document {

namespace {

constexpr std::int64_t kDay = 86400;

// The rule of the last line is applied to the years within this many seconds of 1970, which
// keeps its arithmetic far from overflow; a time beyond them has no four-digit year anyway.
constexpr std::int64_t kRuleReach = std::int64_t(1) << 40;  // about 34,800 years

bool isLeapYear(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(std::int64_t year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Big-endian fields of the file, read with their bounds checked.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool has(std::size_t n) const { return bytes_.size() - at_ >= n; }
    bool skip(std::size_t n) {
        if (!has(n)) return false;
        at_ += n;
        return true;
    }
    std::int64_t number(std::size_t width) {  // has(width) checked by the caller
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v << 8 | std::uint8_t(bytes_[at_ + i]);
        at_ += width;
        if (width == 4) return std::int32_t(std::uint32_t(v));
        return std::int64_t(v);
    }
    std::string_view rest() const { return bytes_.substr(at_); }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

struct Header {
    char version = 0;
    std::uint32_t isUtCount, isStdCount, leapCount, timeCount, typeCount, charCount;
};

constexpr std::size_t kHeaderSize = 44;

std::optional<Header> readHeader(Reader& r) {
    if (!r.has(kHeaderSize) || r.rest().substr(0, 4) != "TZif") return std::nullopt;
    Header h;
    h.version = r.rest()[4];
    r.skip(20);
    std::uint32_t* counts[] = {&h.isUtCount, &h.isStdCount, &h.leapCount,
                               &h.timeCount, &h.typeCount,  &h.charCount};
    for (std::uint32_t* c : counts) *c = std::uint32_t(r.number(4));
    // Bounds far above any real file's counts, which keep the sizes below from overflowing.
    if (h.typeCount == 0 || h.typeCount > 256 || h.charCount == 0 || h.timeCount > (1u << 20) ||
        h.leapCount > (1u << 16) || (h.isUtCount != 0 && h.isUtCount != h.typeCount) ||
        (h.isStdCount != 0 && h.isStdCount != h.typeCount)) {
        return std::nullopt;
    }
    return h;
}

std::size_t blockSize(const Header& h, std::size_t timeWidth) {
    return h.timeCount * (timeWidth + 1) + h.typeCount * 6 + h.charCount +
           h.leapCount * (timeWidth + 4) + h.isStdCount + h.isUtCount;
}

// Digits from text, at most `limit` of them; nothing when there are none.
std::optional<long> readNumber(std::string_view& text, std::size_t limit) {
    std::size_t n = 0;
    long v = 0;
    while (n < text.size() && n < limit && text[n] >= '0' && text[n] <= '9') {
        v = v * 10 + (text[n] - '0');
        ++n;
    }
    if (n == 0) return std::nullopt;
    text.remove_prefix(n);
    return v;
}

// hh[:mm[:ss]] with hours up to `maxHours`; minutes and seconds above 59 are taken as 59 and
// hours above 24 in an offset as 24, as the C library does.
std::optional<long> readClock(std::string_view& text, bool offset) {
    const std::optional<long> h = readNumber(text, 3);
    if (!h || *h > 167) return std::nullopt;
    long minutes = 0, seconds = 0;
    for (long* part : {&minutes, &seconds}) {
        if (text.empty() || text[0] != ':') break;
        text.remove_prefix(1);
        const std::optional<long> v = readNumber(text, 2);
        if (!v) return std::nullopt;
        *part = std::min(*v, 59L);
    }
    return (offset ? std::min(*h, 24L) : *h) * 3600 + minutes * 60 + seconds;
}

// A signed clock; in an offset, west of Greenwich is positive and the result is turned round to
// the offset from UTC.
std::optional<long> readSigned(std::string_view& text, bool offset) {
    long sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    const std::optional<long> v = readClock(text, offset);
    if (!v) return std::nullopt;
    return offset ? -sign * *v : sign * *v;
}

// A zone abbreviation: three or more letters, or <...> of letters, digits, + and -.
bool skipName(std::string_view& text) {
    std::size_t n = 0;
    if (!text.empty() && text[0] == '<') {
        n = 1;
        while (n < text.size() && text[n] != '>') {
            const char c = text[n];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-')) {
                return false;
            }
            ++n;
        }
        if (n == text.size() || n < 4) return false;
        text.remove_prefix(n + 1);
        return true;
    }
    while (n < text.size() &&
           ((text[n] >= 'A' && text[n] <= 'Z') || (text[n] >= 'a' && text[n] <= 'z'))) {
        ++n;
    }
    if (n < 3) return false;
    text.remove_prefix(n);
    return true;
}

}  // namespace

std::optional<ZoneRules::Rule> ZoneRules::parseRule(std::string_view text) {
    Rule rule;
    if (!skipName(text)) return std::nullopt;
    const std::optional<long> standard = readSigned(text, true);
    if (!standard) return std::nullopt;
    rule.standard = rule.daylight = *standard;
    if (text.empty()) return rule;
    if (!skipName(text)) return std::nullopt;
    rule.summer = true;
    rule.daylight = rule.standard + 3600;
    if (!text.empty() && text[0] != ',') {
        const std::optional<long> daylight = readSigned(text, true);
        if (!daylight) return std::nullopt;
        rule.daylight = *daylight;
    }
    // A summer without its dates would take them from another file; the files that carry
    // leap seconds' counterparts always state them.
    for (Change* change : {&rule.start, &rule.end}) {
        if (text.empty() || text[0] != ',') return std::nullopt;
        text.remove_prefix(1);
        if (!text.empty() && text[0] == 'M') {
            text.remove_prefix(1);
            change->kind = Change::MonthWeekDay;
            int* parts[] = {&change->month, &change->week, &change->day};
            for (std::size_t i = 0; i < 3; ++i) {
                if (i > 0) {
                    if (text.empty() || text[0] != '.') return std::nullopt;
                    text.remove_prefix(1);
                }
                const std::optional<long> v = readNumber(text, 2);
                if (!v) return std::nullopt;
                *parts[i] = int(*v);
            }
            if (change->month < 1 || change->month > 12 || change->week < 1 || change->week > 5 ||
                change->day > 6) {
                return std::nullopt;
            }
        } else {
            const bool julian1 = !text.empty() && text[0] == 'J';
            if (julian1) text.remove_prefix(1);
            change->kind = julian1 ? Change::Julian1 : Change::Julian0;
            const std::optional<long> v = readNumber(text, 3);
            if (!v || *v > 365 || (julian1 && *v == 0)) return std::nullopt;
            change->day = int(*v);
        }
        change->secondOfDay = 2 * 3600;
        if (!text.empty() && text[0] == '/') {
            text.remove_prefix(1);
            const std::optional<long> at = readSigned(text, false);
            if (!at) return std::nullopt;
            change->secondOfDay = *at;
        }
    }
    if (!text.empty()) return std::nullopt;
    return rule;
}

// The Unix time at which `change` falls in `year`, its time of day read in the local time of the
// offset in force before it.
std::int64_t ZoneRules::changeAt(const Change& change, std::int64_t year, long offsetBefore) {
    std::int64_t day = daysFromCivil(year, 1, 1);
    switch (change.kind) {
        case Change::Julian1:  // 1 to 365, February 29 never counted
            day += change.day - 1 + (change.day >= 60 && isLeapYear(year) ? 1 : 0);
            break;
        case Change::Julian0:  // 0 to 365, February 29 counted
            day += change.day;
            break;
        case Change::MonthWeekDay: {
            const std::int64_t first = daysFromCivil(year, change.month, 1);
            const int weekdayOfFirst = int(((first + 4) % 7 + 7) % 7);  // 1970-01-01: Thursday
            int d = (change.day - weekdayOfFirst + 7) % 7;
            // Week 5 is the last such day of the month, which may be the fourth.
            for (int w = 1; w < change.week && d + 7 < daysInMonth(year, change.month); ++w) {
                d += 7;
            }
            day = first + d;
            break;
        }
    }
    return day * kDay + change.secondOfDay - offsetBefore;
}

// Summer by the year of the time in UTC, from its start to its end in the year, or outside
// them where summer spans the new year: the C library's reading of the rule.
long ZoneRules::ruleOffset(std::int64_t seconds) const {
    const Rule& r = *rule_;
    if (!r.summer) return r.standard;
    const std::int64_t year = civilOf(seconds).year;
    const std::int64_t start = changeAt(r.start, year, r.standard);
    const std::int64_t end = changeAt(r.end, year, r.daylight);
    const bool summer =
        start > end ? seconds < end || seconds >= start : seconds >= start && seconds < end;
    return summer ? r.daylight : r.standard;
}

long ZoneRules::offsetAt(std::int64_t seconds) const {
    if (changes_.empty() || seconds < changes_.front()) return offsetBefore_;
    if (seconds >= changes_.back()) {
        if (rule_ && seconds < kRuleReach && seconds > -kRuleReach) return ruleOffset(seconds);
        return offsetAfter_.back();
    }
    const auto next = std::upper_bound(changes_.begin(), changes_.end(), seconds);
    return offsetAfter_[std::size_t(next - changes_.begin()) - 1];
}

std::optional<ZoneRules> ZoneRules::parse(std::string_view file) {
    Reader r(file);
    std::optional<Header> h = readHeader(r);
    if (!h) return std::nullopt;
    std::size_t timeWidth = 4;
    if (h->version != 0) {  // skip the block of 32-bit times for the one of 64-bit times
        if (!r.skip(blockSize(*h, 4))) return std::nullopt;
        h = readHeader(r);
        if (!h) return std::nullopt;
        timeWidth = 8;
    }
    if (!r.has(blockSize(*h, timeWidth))) return std::nullopt;

    ZoneRules z;
    std::vector<std::int64_t> at(h->timeCount);
    for (std::int64_t& t : at) t = r.number(timeWidth);
    std::vector<std::uint8_t> typeOf(h->timeCount);
    for (std::uint8_t& t : typeOf) {
        t = std::uint8_t(r.number(1));
        if (t >= h->typeCount) return std::nullopt;
    }
    std::vector<long> offset(h->typeCount);
    std::vector<bool> summer(h->typeCount);
    for (std::size_t i = 0; i < h->typeCount; ++i) {
        offset[i] = long(r.number(4));
        summer[i] = r.number(1) != 0;
        r.skip(1);  // the abbreviation
    }
    r.skip(h->charCount);
    std::vector<std::pair<std::int64_t, std::int64_t>> leaps(h->leapCount);
    for (auto& [occurs, correction] : leaps) {
        occurs = r.number(timeWidth);
        correction = r.number(4);
    }
    r.skip(h->isStdCount + h->isUtCount);
    for (std::size_t i = 1; i < at.size(); ++i) {
        if (at[i] <= at[i - 1]) return std::nullopt;
    }

    // A file that counts leap seconds records its changes in a time that counts them; the
    // correction in force at a change takes it back to Unix time.
    z.countedLeapSeconds_ = !leaps.empty();
    for (std::size_t i = 0; i < at.size(); ++i) {
        std::int64_t correction = 0;
        for (const auto& [occurs, c] : leaps) {
            if (at[i] >= occurs) correction = c;
        }
        if (correction < 0 ? at[i] > INT64_MAX + correction : at[i] < INT64_MIN + correction) {
            return std::nullopt;
        }
        z.changes_.push_back(at[i] - correction);
        z.offsetAfter_.push_back(offset[typeOf[i]]);
    }
    // Before the first change, the first offset that is not a summer one (the C library's
    // choice).
    const auto standard = std::find(summer.begin(), summer.end(), false);
    z.offsetBefore_ = offset[standard == summer.end() ? 0 : std::size_t(standard - summer.begin())];

    // The last line: a newline, the rule, a newline; empty when there is none.
    if (timeWidth == 8) {
        const std::string_view rest = r.rest();
        if (rest.size() < 2 || rest[0] != '\n') return std::nullopt;
        const std::size_t end = rest.find('\n', 1);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view text = rest.substr(1, end - 1);
        if (!text.empty()) {
            z.rule_ = parseRule(text);
            if (!z.rule_) return std::nullopt;
        }
    }
    return z;
}

std::string zoneFilePath(const char* tz, const char* tzdir) {
    if (tz == nullptr) return "/etc/localtime";
    if (*tz == ':') ++tz;
    std::string name = *tz == '\0' ? "Universal" : tz;
    if (name[0] == '/') return name;
    const std::string dir = tzdir != nullptr && *tzdir != '\0' ? tzdir : "/usr/share/zoneinfo";
    return dir + "/" + name;
}

namespace {

std::optional<ZoneRules> readZone(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (!f) return std::nullopt;
    std::string bytes;
    char buf[8192];
    std::size_t n;
    // Zone files are a few kilobytes; anything far larger is not one.
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0 && bytes.size() < (1u << 24)) {
        bytes.append(buf, n);
    }
    return ZoneRules::parse(bytes);
}

}  // namespace

std::optional<ZoneRules> leapSecondZoneRules() {
    const std::string path = zoneFilePath(std::getenv("TZ"), std::getenv("TZDIR"));
    std::optional<ZoneRules> own = readZone(path);
    if (!own || !own->countedLeapSeconds()) return std::nullopt;
    // The counterpart is found by the name of the file as given and as it resolves (a link
    // such as /etc/localtime points into right/).
    std::string names[2] = {path, {}};
    if (char* real = realpath(path.c_str(), nullptr)) {
        names[1] = real;
        std::free(real);
    }
    for (const std::string& name : names) {
        const std::size_t right = name.rfind("/right/");
        if (right == std::string::npos) continue;
        for (const char* dir : {"/", "/posix/"}) {
            std::optional<ZoneRules> plain =
                readZone(name.substr(0, right) + dir + name.substr(right + 7));
            if (plain && !plain->countedLeapSeconds()) return plain;
        }
    }
    return own;
}

}  // namespace tapcat::document
