// The text of times: local time for time values, and durations.

#include "document/time.hpp"

#include <time.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <mutex>
#include <optional>

#include "document/output.hpp"
#include "document/zone.hpp"
#include "text/calendar.hpp"
#include "text/decimal.hpp"

namespace tapcat::document {

namespace {

void loadZoneOnce() {
    // localtime_r need not read the zone itself; tzset reads TZ (or the system's zone, or UTC
    // when neither can be loaded) once for the process.
    [[maybe_unused]] static const bool loaded = [] {
        tzset();
        return true;
    }();
}

// Writes a point and frac in `width` digits, leading zeros kept and trailing zeros dropped;
// writes nothing when frac is 0.
char* writeDecimalFraction(char* p, std::uint64_t frac, int width) {
    if (frac == 0) return p;
    *p++ = '.';
    text::writeFixedDecimal(p, frac, width);
    while (p[width - 1] == '0') --width;
    return p + width;
}

// Room enough for any std::uint64_t.
char* writeDecimal(char* p, std::uint64_t v) {
    return std::to_chars(p, p + 20, v).ptr;
}

}  // namespace

namespace {

// Counts the calls of forgetLocalTime: a cache filled under another count is stale. Written only
// when the program changes its zone, so that reading it costs a plain load.
std::atomic<unsigned> zoneGeneration{1};

// The zone's offsets of whole minutes (seconds / 60, rounded down), each found the same at both
// ends of its minute, shared by every thread: the C library's conversions all take one lock of
// the process, which every thread that converts would otherwise take for every new second, while
// the times from many senders span some hours at most. A slot holds one minute by the minute
// modulo kMinutes, as one word, so that it is read and written whole without a lock: the
// minute (biased to be positive, 33 bits), the offset (biased, 18 bits) and the low bits of the
// zone generation (12 bits); 0 is no minute.
constexpr std::size_t kMinutes = 4096;
constexpr std::int64_t kMinuteBias = std::int64_t(1) << 32;  // minutes of years -6000 to 10136
constexpr long kOffsetBias = long(1) << 17;                  // offsets are under a day
std::atomic<std::uint64_t> knownMinutes[kMinutes];

std::uint64_t minuteWord(std::int64_t minute, long offset, unsigned generation) {
    return std::uint64_t(minute + kMinuteBias) << 30 | std::uint64_t(offset + kOffsetBias) << 12 |
           (generation & 0xfff);
}

}  // namespace

void forgetLocalTime() {
    zoneGeneration.fetch_add(1, std::memory_order_relaxed);
    for (std::atomic<std::uint64_t>& m : knownMinutes) m.store(0, std::memory_order_relaxed);
}

namespace {

// The first and last seconds of the years that print (0 to 9999) in UTC, widened by more than
// any zone's offset: a time outside them has no four-digit year in any zone.
constexpr std::int64_t kOffsetReach = 2 * 86400;
constexpr std::int64_t kEarliestSeconds = -62167219200 - kOffsetReach;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLatestSeconds = 253402300799 + kOffsetReach;    // 9999-12-31T23:59:59Z

// The rules of the process's zone when its file counts leap seconds, read once for each zone
// generation: the C library would read the message's Unix time as a time that counts them,
// and so change the offset as many seconds late as there have been leap seconds, and keep the
// last change's offset for ever after the file's last change (such files carry no rule for
// the years after it).
struct LeapSecondZone {
    std::mutex lock;
    unsigned generation = 0;  // the generation the rules were read under; 0 before any
    std::optional<ZoneRules> rules;
};
LeapSecondZone leapSecondZone;
// The last generation found to have a zone without leap seconds, so that the C library's zones
// take no lock here.
std::atomic<unsigned> plainZoneGeneration{0};

// The offsets of one zone generation, from the rules of a zone that counts leap seconds (under
// their lock, held while it lives) or from the C library.
class ZoneOffsets {
  public:
    explicit ZoneOffsets(unsigned generation) {
        if (plainZoneGeneration.load(std::memory_order_acquire) == generation) return;
        lock_ = std::unique_lock(leapSecondZone.lock);
        if (leapSecondZone.generation != generation) {
            leapSecondZone.rules = leapSecondZoneRules();
            leapSecondZone.generation = generation;
            if (!leapSecondZone.rules) {
                plainZoneGeneration.store(generation, std::memory_order_release);
            }
        }
        if (leapSecondZone.rules) rules_ = &*leapSecondZone.rules;
    }

    // False when the C library cannot convert the time.
    bool at(std::int64_t seconds, long& offset) const {
        if (rules_ != nullptr) {
            offset = rules_->offsetAt(seconds);
            return true;
        }
        const time_t t = static_cast<time_t>(seconds);
        struct tm tm {};
        if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &tm) == nullptr) {
            return false;
        }
        offset = tm.tm_gmtoff;
        return true;
    }

  private:
    std::unique_lock<std::mutex> lock_;
    const ZoneRules* rules_ = nullptr;
};

}  // namespace

bool LocalTimeCache::zoneOffset(std::int64_t seconds, unsigned generation, long& offset) {
    if (seconds < kEarliestSeconds || seconds > kLatestSeconds) return false;
    const std::int64_t minute = seconds / 60 - (seconds % 60 < 0 ? 1 : 0);
    const bool keepable = minute >= -kMinuteBias && minute < kMinuteBias;
    std::atomic<std::uint64_t>& slot = knownMinutes[static_cast<std::uint64_t>(minute) % kMinutes];
    if (keepable) {
        const std::uint64_t word = slot.load(std::memory_order_relaxed);
        if (word != 0 && word >> 30 == std::uint64_t(minute + kMinuteBias) &&
            (word & 0xfff) == (generation & 0xfff)) {
            offset = long((word >> 12) & 0x3ffff) - kOffsetBias;
            return true;
        }
    }
    const ZoneOffsets zone(generation);
    if (!zone.at(seconds, offset)) return false;
    // A change of offset falls inside a minute in some zones' past (offsets with seconds): the
    // minute is kept only when both its ends have this offset too.
    long first, last;
    if (keepable && offset > -kOffsetBias && offset < kOffsetBias && zone.at(minute * 60, first) &&
        zone.at(minute * 60 + 59, last) && first == offset && last == offset) {
        slot.store(minuteWord(minute, offset, generation), std::memory_order_relaxed);
    }
    return true;
}

bool localOffset(std::int64_t seconds, long& offset) {
    loadZoneOnce();
    return LocalTimeCache::zoneOffset(seconds, zoneGeneration.load(std::memory_order_relaxed),
                                      offset);
}

char* writeTime(char* p, std::int64_t seconds, std::uint32_t nanos, LocalTimeCache& c) {
    const unsigned generation = zoneGeneration.load(std::memory_order_relaxed);
    if (!c.valid_ || c.seconds_ != seconds || c.zoneGeneration_ != generation) {
        c.valid_ = false;
        loadZoneOnce();
        long offset;
        if (!c.zoneOffset(seconds, generation, offset)) return nullptr;
        // Only the zone's offset is taken from the zone; the date and time are those of the
        // seconds moved by it. The C library's fields in a zone with leap-second records (the
        // right/ zones) would be shifted by the leap seconds so far, while the message's
        // seconds, like every Unix time, count none.
        const Civil local = civilOf(seconds + offset);
        if (local.year < 0 || local.year > 9999) return nullptr;
        using text::writeFixedDecimal;
        char* q = c.dateTime_;
        q = writeFixedDecimal(q, static_cast<std::uint64_t>(local.year), 4);
        *q++ = '-';
        q = writeFixedDecimal(q, static_cast<std::uint64_t>(local.month), 2);
        *q++ = '-';
        q = writeFixedDecimal(q, static_cast<std::uint64_t>(local.day), 2);
        *q++ = 'T';
        q = writeFixedDecimal(q, static_cast<std::uint64_t>(local.hour), 2);
        *q++ = ':';
        q = writeFixedDecimal(q, static_cast<std::uint64_t>(local.minute), 2);
        *q++ = ':';
        writeFixedDecimal(q, static_cast<std::uint64_t>(local.second), 2);
        q = c.zone_;
        if (offset == 0) {
            *q++ = 'Z';
        } else {
            *q++ = offset < 0 ? '-' : '+';
            const long minutes = (offset < 0 ? -offset : offset) / 60;  // seconds are dropped
            q = writeFixedDecimal(q, static_cast<std::uint64_t>(minutes / 60 % 100), 2);
            *q++ = ':';
            q = writeFixedDecimal(q, static_cast<std::uint64_t>(minutes % 60), 2);
        }
        c.zoneSize_ = static_cast<std::uint8_t>(q - c.zone_);
        c.seconds_ = seconds;
        c.zoneGeneration_ = generation;
        c.valid_ = true;
    }
    *p++ = '"';
    p = put(p, {c.dateTime_, sizeof c.dateTime_});
    p = writeDecimalFraction(p, nanos, 9);
    p = put(p, {c.zone_, c.zoneSize_});
    *p++ = '"';
    return p;
}

// The duration text of a signed count of nanoseconds, e.g. "1h0m0s", "1.5µs",
// "-2562047h47m16.854775808s". Everything is computed on the unsigned magnitude so that the most
// negative count works too.
char* writeDuration(char* p, std::int64_t nanos) {
    const bool negative = nanos < 0;
    const std::uint64_t u =
        negative ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    if (u == 0) return put(p, "0s");
    if (negative) *p++ = '-';
    if (u < 1000) {
        p = writeDecimal(p, u);
        p = put(p, "ns");
    } else if (u < 1000000) {
        p = writeDecimal(p, u / 1000);
        p = writeDecimalFraction(p, u % 1000, 3);
        p = put(p,
                "\xC2\xB5"
                "s");  // U+00B5 micro sign
    } else if (u < 1000000000) {
        p = writeDecimal(p, u / 1000000);
        p = writeDecimalFraction(p, u % 1000000, 6);
        p = put(p, "ms");
    } else {
        const std::uint64_t secs = u / 1000000000;
        if (secs >= 3600) {
            p = writeDecimal(p, secs / 3600);
            *p++ = 'h';
        }
        if (secs >= 60) {
            p = writeDecimal(p, secs / 60 % 60);
            *p++ = 'm';
        }
        p = writeDecimal(p, secs % 60);
        p = writeDecimalFraction(p, u % 1000000000, 9);
        *p++ = 's';
    }
    return p;
}

void appendDuration(std::string& out, std::int64_t nanos) {
    char buf[48];
    out.append(buf, static_cast<std::size_t>(writeDuration(buf, nanos) - buf));
}

std::string durationText(std::int64_t nanos) {
    std::string s;
    appendDuration(s, nanos);
    return s;
}

}  // namespace tapcat::document
