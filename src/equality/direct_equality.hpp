// Test support, shared by direct_equality_test.cpp and fuzz/direct_fuzz.cpp: holds the direct
// path (FrameRenderer::render) to the tree path (renderFrame), byte for byte, over frames made
// from arbitrary bytes, in both layouts, both renderers and several local time zones.
//
// A case is made from a byte string whose first byte picks how the payload is made: the bytes
// themselves, or a message of either family built field by field from the bytes that follow
// (so that nearly every case decodes), optionally mutated afterwards (so that some fail late).
// The same bytes always give the same case, which makes a fuzz input or a seed reproducible.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "dnsmessage/dnsmessage.hpp"
#include "dnsmessage/form.hpp"
#include "dnsschema/fields.hpp"
#include "document/layout.hpp"
#include "document/time.hpp"
#include "fulldnsmessage/form.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "reference/render.hpp"
#include "render/render.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"

namespace tapcat::equality {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------------------------
// Time zones

// UTC; a half-hour offset without daylight saving; whole-hour daylight saving; a half-hour zone
// with daylight saving; a zone whose daylight saving moves the clock by half an hour.
inline constexpr std::array<const char*, 5> kZones = {"UTC", "Asia/Kolkata", "Europe/Amsterdam",
                                                      "America/St_Johns", "Australia/Lord_Howe"};

// Clock changes of those zones (seconds since the epoch, UTC), in both directions, before and
// after 2038 (where the zone file's rule string takes over from its table).
inline constexpr std::array<uint32_t, 10> kZoneChanges = {
    1711846800u,  // 2024-03-31 01:00Z, Amsterdam +01:00 -> +02:00
    1729990800u,  // 2024-10-27 01:00Z, Amsterdam +02:00 -> +01:00
    1710048600u,  // 2024-03-10 05:30Z, St Johns -03:30 -> -02:30
    1730608200u,  // 2024-11-03 04:30Z, St Johns -02:30 -> -03:30
    1712415600u,  // 2024-04-06 15:00Z, Lord Howe +11:00 -> +10:30
    1728142200u,  // 2024-10-05 15:30Z, Lord Howe +10:30 -> +11:00
    2147483648u,  // 2038-01-19 03:14:08Z, the first second past 31 bits
    4109878800u,  // 2100-03-28 01:00Z, Amsterdam +01:00 -> +02:00
    4128627600u,  // 2100-10-31 01:00Z, Amsterdam +02:00 -> +01:00
    4112535600u,  // 2100-04-03 15:00Z, Lord Howe +11:00 -> +10:30
};

// The time leaf writer keeps the last conversion it made; after the zone changes under it, it
// must be told.
inline void forgetCachedLocalTime() {
    document::forgetLocalTime();
}

// Makes `zone` the process's local time zone. A zone missing from the system's database would
// silently become UTC and hide every difference the zone is here to show, so that stops the run.
inline void useZone(const char* zone) {
    const std::string file = std::string("/usr/share/zoneinfo/") + zone;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        std::fprintf(stderr,
                     "direct equality: no zone file %s (install the Debian package tzdata)\n",
                     file.c_str());
        std::abort();
    }
    setenv("TZ", zone, 1);
    tzset();
    forgetCachedLocalTime();
}

// ---------------------------------------------------------------------------------------------
// Reading choices from bytes

// Hands out bytes, numbers and bits from a byte string; past its end everything reads as 0, so
// that any string, however short, gives a case.
class Bytes {
  public:
    explicit Bytes(std::span<const uint8_t> data) : data_(data) {}

    // Big-endian numbers. Each read is a statement of its own: the order in which the operands
    // of one expression are evaluated is unspecified, and a case must not depend on the compiler.
    uint8_t byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t high = byte();
        return uint16_t(high << 8 | byte());
    }
    uint32_t u32() {
        const uint32_t high = u16();
        return high << 16 | u16();
    }
    uint64_t u64() {
        const uint64_t high = u32();
        return high << 32 | u32();
    }
    // One bit at a time, eight from each byte.
    bool bit() {
        if (bits_ == 0) {
            reservoir_ = byte();
            bits_ = 8;
        }
        --bits_;
        return (reservoir_ >> bits_) & 1;
    }
    // A number below n (n > 0).
    size_t below(size_t n) { return byte() % n; }
    // Up to n bytes as they come.
    std::string take(size_t n) {
        n = std::min(n, data_.size() - pos_);
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    uint8_t reservoir_ = 0;
    int bits_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Values that tend to break writers: limits, the edge of exact doubles, powers of ten, odd text.

inline uint32_t pickU32(Bytes& in) {
    switch (in.below(6)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return std::numeric_limits<uint32_t>::max() - in.below(2);
        case 3:
            return in.byte();
        case 4:
            return uint32_t(std::min<uint64_t>(1000000000ull, 1ull << in.below(33)));
        default:
            return in.u32();
    }
}

inline int64_t signedDelta(Bytes& in) {
    return int64_t(in.below(7)) - 3;
}

inline uint64_t pickU64(Bytes& in) {
    uint64_t pow10 = 1;
    switch (in.below(8)) {
        case 0:
            return 0;
        case 1:
            return std::numeric_limits<uint64_t>::max() - in.below(3);
        case 2:
            return (1ull << 53) + uint64_t(signedDelta(in));  // last exact doubles
        case 3:
            return (1ull << 63) + uint64_t(signedDelta(in));
        case 4:
            for (size_t i = in.below(20); i > 0; --i) pow10 *= 10;
            return pow10 + uint64_t(signedDelta(in));
        case 5: {
            const uint64_t power = 1ull << in.below(64);
            return power + uint64_t(signedDelta(in));
        }
        case 6:
            return pickU32(in);
        default:
            return in.u64();
    }
}

inline int64_t pickI64(Bytes& in) {
    switch (in.below(6)) {
        case 0:
            return std::numeric_limits<int64_t>::min() + int64_t(in.below(2));
        case 1:
            return std::numeric_limits<int64_t>::max() - int64_t(in.below(2));
        case 2:
            return -int64_t(1ll << 53) + signedDelta(in);
        case 3:
            return -int64_t(in.byte());
        default:
            return int64_t(pickU64(in));
    }
}

// An enumeration value: listed, unlisted, negative (which the full form writes as unsigned).
inline int32_t pickEnum(Bytes& in, int32_t highestListed) {
    switch (in.below(6)) {
        case 0:
            return -1;
        case 1:
            return std::numeric_limits<int32_t>::min() + int32_t(in.below(2));
        case 2:
            return std::numeric_limits<int32_t>::max();
        case 3:
            return int32_t(in.below(size_t(highestListed) + 2));  // 0 .. one past the last
        case 4:
            return int32_t(in.u32());
        default:
            return int32_t(1 + in.below(size_t(highestListed)));
    }
}

// Pieces of text: invalid UTF-8 of every kind, characters the printer escapes, and keys that
// collide with the ones the renderers add.
inline constexpr std::string_view kTextPieces[] = {
    "a"sv,
    "example.org."sv,
    "\xff"sv,              // never begins a sequence
    "\x80"sv,              // stray continuation
    "\xc0\x80"sv,          // overlong
    "\xed\xa0\x80"sv,      // surrogate
    "\xf4\x90\x80\x80"sv,  // past U+10FFFF
    "\xe2\x82"sv,          // cut short
    "\xe2\x80\xa8"sv,      // U+2028
    "\xe2\x80\xa9"sv,      // U+2029
    "\xef\xbf\xbd"sv,      // U+FFFD itself
    "\xf0\x9f\x98\x80"sv,  // four bytes
    "\xc3\xa9"sv,          // two bytes
    "\xc2\xb5s"sv,         // the micro sign durations use
    "\0"sv,
    "\x01"sv,
    "\t\n\r\b\f"sv,
    "\x1f\x7f"sv,
    "\"\\/"sv,
    "<&>"sv,
    "\\ud83d"sv,
    "_time"sv,
    "k"sv,
    "K"sv,
};

inline std::string pickText(Bytes& in) {
    std::string s;
    for (size_t pieces = in.below(5); pieces > 0; --pieces) {
        if (in.bit()) {
            s += in.take(in.below(12));
        } else {
            s += kTextPieces[in.below(std::size(kTextPieces))];
        }
    }
    return s;
}

// Few distinct keys, so that meta keys repeat.
inline std::string pickKey(Bytes& in) {
    static constexpr std::string_view kKeys[] = {"k"sv, ""sv, "K"sv, "_time"sv, "\xff"sv, "k\0"sv};
    if (in.below(4) == 0) return pickText(in);
    return std::string(kKeys[in.below(std::size(kKeys))]);
}

// Address bytes: IPv4, IPv6 with runs of zero groups, IPv4-mapped, and lengths that no address
// has (which the classic renderer cannot print).
inline std::string pickAddress(Bytes& in) {
    switch (in.below(8)) {
        case 0:
            return {};
        case 1:
        case 2: {
            std::string a = in.take(4);
            a.resize(4, '\0');
            return a;
        }
        case 3: {
            std::string a(10, '\0');
            a += "\xff\xff"sv;
            a += in.take(4);
            a.resize(16, '\0');
            return a;
        }
        case 4:
        case 5: {
            // Each 16-bit group zero or not by one bit, so that "::" runs of every length and
            // position occur.
            std::string a;
            for (int g = 0; g < 8; ++g) {
                if (in.bit()) {
                    a += in.take(2);
                    a.resize(size_t(2 * (g + 1)), '\x01');
                } else {
                    a += std::string(2, '\0');
                }
            }
            return a;
        }
        case 6: {
            std::string a = in.take(16);
            a.resize(16, '\x20');
            return a;
        }
        default: {
            // Rarely, as the classic renderer cannot print them and the rest of its document
            // would go untested.
            static constexpr size_t kOdd[] = {1, 3, 5, 15, 17};
            std::string a = in.take(kOdd[in.below(std::size(kOdd))]);
            return a.empty() ? std::string("\x0a\x0b\x0c") : a;
        }
    }
}

// Seconds of a time pair: the epoch, 31 and 32 bit limits, and seconds around clock changes.
inline uint32_t pickSeconds(Bytes& in) {
    switch (in.below(6)) {
        case 0:
            return uint32_t(in.below(2));
        case 1:
            return std::numeric_limits<int32_t>::max() + uint32_t(in.below(2));
        case 2:
            return std::numeric_limits<uint32_t>::max() - uint32_t(in.below(2));
        case 3:
        case 4: {
            static constexpr int64_t kAround[] = {0, 1, -1, 2, -2, 1800, -1800, 3600, -3600};
            const int64_t change = kZoneChanges[in.below(kZoneChanges.size())];
            return uint32_t(change + kAround[in.below(std::size(kAround))]);
        }
        default:
            return in.u32();
    }
}

// Microseconds of a time pair: a million or more carries into the seconds.
inline uint32_t pickMicros(Bytes& in) {
    static constexpr uint32_t kMicros[] = {0,       1,       120000,  500000,     999999,
                                           1000000, 2500000, 1000001, 4294967295u};
    if (in.bit()) return kMicros[in.below(std::size(kMicros))];
    return in.bit() ? in.u32() % 1000000 : in.u32();
}

// A query time near the message time, so that latencies are small, zero and of both signs.
inline void pickQueryTime(Bytes& in, uint32_t sec, uint32_t usec, uint32_t& qsec, uint32_t& qusec) {
    if (in.bit()) {
        qsec = pickSeconds(in);
        qusec = pickMicros(in);
    } else {
        qsec = uint32_t(int64_t(sec) + signedDelta(in));
        qusec = in.bit() ? usec : pickMicros(in);
    }
}

// Identifier bytes: 16 gives the dashed form, a leading 40 05 the full form's hexadecimal device
// id, 40 alone and 40 06 its escaped text.
inline std::string pickIdentifier(Bytes& in) {
    switch (in.below(5)) {
        case 0: {
            std::string id = in.take(16);
            id.resize(16, '\0');
            return id;
        }
        case 1:
            return "\x40\x05" + in.take(in.below(6));
        case 2:
            return in.bit() ? "\x40" : "\x40\x06";
        case 3:
            return pickText(in);
        default:
            return in.take(in.below(18));
    }
}

// ---------------------------------------------------------------------------------------------
// Messages built from bytes
//
// Both families are built field by field from their generated field tables, so that a field added
// to the schemas is set here without a word in this file. A field's value is drawn by its kind,
// unless its message's overrides, the classic form's special fields or the full form's rows say it
// holds something a writer treats apart (an identifier, an address, a meta key, a time).

// What a field's value is drawn from.
enum class Draw : uint8_t {
    kByKind,         // the kind's own picker: pickU32, pickU64, pickI64, pickEnum, a bit, pickText
    kListedMostly,   // an enumeration value listed one time in two, pickEnum otherwise
    kIdentifier,     // pickIdentifier
    kAddress,        // pickAddress
    kKey,            // pickKey
    kTimeSec,        // the message time, seconds and microseconds drawn together
    kTimeUsec,       //
    kQueryTimeSec,   // a query time near the message time (pickQueryTime)
    kQueryTimeUsec,  //
};

struct Override {
    wire::FieldInfo field;
    Draw draw;
};

// Fields that need a distribution neither their kind nor the forms' tables give them, by the
// shared facts of their message.
template <class Facts>
struct Overrides {
    static constexpr std::array<Override, 0> kList{};
};
// The type decides which parts of a message a renderer writes, so most messages have one it
// knows; the time pair gives "_time", and its seconds and microseconds are set together more
// often than apart.
template <>
struct Overrides<dnsschema::DNSMessage> {
    using F = dnsschema::DNSMessage;
    static constexpr std::array kList{
        Override{F::type, Draw::kListedMostly},
        Override{F::timeSec, Draw::kTimeSec},
        Override{F::timeUsec, Draw::kTimeUsec},
    };
};
// Latencies are the query time taken from the message time: small, zero and of both signs.
template <>
struct Overrides<dnsschema::DNSMessage::DNSResponse> {
    using F = dnsschema::DNSMessage::DNSResponse;
    static constexpr std::array kList{
        Override{F::queryTimeSec, Draw::kQueryTimeSec},
        Override{F::queryTimeUsec, Draw::kQueryTimeUsec},
    };
};

// The draw the full form's rows give a field of the message with these facts: identifiers and
// addresses are written apart from other bytes, and the keyed element's name is a meta key.
constexpr Draw drawOfHow(fulldnsmessage::form::How how) {
    using fulldnsmessage::form::How;
    switch (how) {
        case How::kId:
        case How::kDeviceId:
            return Draw::kIdentifier;
        case How::kAddress:
            return Draw::kAddress;
        case How::kName:
            return Draw::kKey;
        default:
            return Draw::kByKind;
    }
}

template <class Facts, class Form>
constexpr Draw fullFormDraw(int32_t number);

// Row I of Form, and the rows nested in it.
template <class Facts, class Form, std::size_t I>
constexpr Draw fullRowDraw(int32_t number) {
    using Nested = fulldnsmessage::form::NestedOf<Form, I>;
    constexpr auto row = fulldnsmessage::form::kRow<Form, I>;
    if constexpr (std::is_same_v<typename Form::Facts, Facts>) {
        if (row.field.number == number) return drawOfHow(row.how);
    }
    if constexpr (!std::is_void_v<Nested>) {
        return fullFormDraw<Facts, Nested>(number);
    } else {
        return Draw::kByKind;
    }
}

template <class Facts, class Form, std::size_t... I>
constexpr Draw fullRowsDraw(int32_t number, std::index_sequence<I...>) {
    Draw found = Draw::kByKind;
    ((found = found == Draw::kByKind ? fullRowDraw<Facts, Form, I>(number) : found), ...);
    return found;
}

template <class Facts, class Form>
constexpr Draw fullFormDraw(int32_t number) {
    return fullRowsDraw<Facts, Form>(
        number, std::make_index_sequence<fulldnsmessage::form::kRowCount<Form>>{});
}

// How the field with this number in the message with these facts is drawn: its override, else
// its special form in the classic form (top level only), else its row in the full form.
template <class Facts>
constexpr Draw drawOf(int32_t number) {
    for (const Override& o : Overrides<Facts>::kList) {
        if (o.field.number == number) return o.draw;
    }
    if constexpr (std::is_same_v<Facts, dnsschema::DNSMessage>) {
        if (const std::optional<classic::Special> s = classic::specialForm(number)) {
            switch (*s) {
                case classic::Special::kId:
                case classic::Special::kHex:
                    return Draw::kIdentifier;
                case classic::Special::kAddress:
                case classic::Special::kAddressIfBytes:
                    return Draw::kAddress;
                case classic::Special::kRaw:
                    break;
            }
        }
    }
    return fullFormDraw<Facts, fulldnsmessage::form::Message>(number);
}

// Whether a value of type V can be drawn so.
template <class V>
constexpr bool drawFits(Draw draw) {
    switch (draw) {
        case Draw::kByKind:
            return true;
        case Draw::kListedMostly:
            return std::is_enum_v<V>;
        case Draw::kIdentifier:
        case Draw::kAddress:
        case Draw::kKey:
            return std::is_same_v<V, std::string> || std::is_same_v<V, wire::ByteView>;
        case Draw::kTimeSec:
        case Draw::kTimeUsec:
        case Draw::kQueryTimeSec:
        case Draw::kQueryTimeUsec:
            return std::is_same_v<V, uint32_t>;
    }
    return false;
}

// Builds messages of either family from bytes. The time pairs are drawn once per message built
// and shared by their two fields, which the schema lists apart.
class Builder {
  public:
    // Repeated byte strings of the full family refer into `storage`, which must outlive them.
    Builder(Bytes& in, std::deque<std::string>& storage) : in_(in), storage_(storage) {}

    template <wire::Described M>
    M message() {
        M m{};
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (fill<M, I>(m), ...);
        }
        (std::make_index_sequence<std::tuple_size_v<decltype(wire::Schema<M>::kFields)>>{});
        if constexpr (wire::KeepsUnknown<M>) {
            if (in_.bit()) addUnknownField(m.unknownFields);
        }
        return m;
    }

  private:
    template <wire::Described M, std::size_t I>
    void fill(M& m) {
        static constexpr auto field = std::get<I>(wire::Schema<M>::kFields);
        static constexpr Draw draw = drawOf<typename wire::Schema<M>::Facts>(field.info.number);
        auto& member = m.*(field.member);
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (wire::IsVector<T>::value) {
            using V = typename T::value_type;
            static_assert(drawFits<V>(draw));
            for (size_t n = in_.below(4); n > 0; --n) member.push_back(value<V, draw>());
        } else if constexpr (wire::IsOptional<T>::value) {
            using V = typename T::value_type;
            static_assert(drawFits<V>(draw));
            if (present<draw>(field.info.required(), true)) member = value<V, draw>();
        } else {
            static_assert(drawFits<T>(draw));
            // A message without presence is always there; a number without presence that is
            // not set stays 0, which the full family still writes.
            if (wire::Described<T> || present<draw>(field.info.required(), false)) {
                member = value<T, draw>();
            }
        }
    }

    // Whether a single field is set: a required one always; one of a time pair with the other
    // one time in two, else on its own; an optional one time in two; one without presence three
    // times in four, so that its 0 is as common as an absent field.
    template <Draw draw>
    bool present(bool required, bool optional) {
        if (required) return true;
        if (const DrawnPair* pair = pairOf(draw); pair != nullptr && pair->together) return true;
        if (optional) return in_.bit();
        return in_.below(4) != 0;
    }

    template <class V, Draw draw>
    V value() {
        if constexpr (wire::Described<V>) {
            return message<V>();
        } else if constexpr (std::is_same_v<V, bool>) {
            return in_.bit();
        } else if constexpr (std::is_enum_v<V>) {
            constexpr std::span<const wire::EnumMember> listed =
                wire::EnumTraits<V>::kInfo.byNumber;
            if (draw == Draw::kListedMostly && in_.bit()) {
                return V(listed[in_.below(listed.size())].number);
            }
            return V(pickEnum(in_, listed.back().number));
        } else if constexpr (std::is_same_v<V, uint32_t>) {
            if (const DrawnPair* pair = pairOf(draw)) {
                return draw == Draw::kTimeSec || draw == Draw::kQueryTimeSec ? pair->sec
                                                                             : pair->usec;
            }
            return pickU32(in_);
        } else if constexpr (std::is_same_v<V, uint64_t>) {
            return pickU64(in_);
        } else if constexpr (std::is_same_v<V, int64_t>) {
            return pickI64(in_);
        } else if constexpr (std::is_same_v<V, std::string>) {
            return bytes(draw);
        } else {
            static_assert(std::is_same_v<V, wire::ByteView>);
            const std::string& kept = storage_.emplace_back(bytes(draw));
            return wire::ByteView(reinterpret_cast<const uint8_t*>(kept.data()), kept.size());
        }
    }

    std::string bytes(Draw draw) {
        switch (draw) {
            case Draw::kIdentifier:
                return pickIdentifier(in_);
            case Draw::kAddress:
                return pickAddress(in_);
            case Draw::kKey:
                return pickKey(in_);
            default:
                return pickText(in_);
        }
    }

    // A seconds-and-microseconds pair of fields, drawn once per message on the first use of
    // either; `together` sets both fields, else each is set or not on its own.
    struct DrawnPair {
        bool drawn = false, together = false;
        uint32_t sec = 0, usec = 0;
    };

    // The pair of a field drawn so, drawn by now, or null for a field of no pair.
    DrawnPair* pairOf(Draw draw) {
        DrawnPair* pair = nullptr;
        switch (draw) {
            case Draw::kTimeSec:
            case Draw::kTimeUsec:
                pair = &time_;
                break;
            case Draw::kQueryTimeSec:
            case Draw::kQueryTimeUsec:
                pair = &query_;
                break;
            default:
                return nullptr;
        }
        if (!pair->drawn) {
            pair->drawn = true;
            if (pair == &time_) {
                time_.sec = pickSeconds(in_);
                time_.usec = pickMicros(in_);
            } else {
                // Near the message time, which comes earlier in the schema than the response
                // that holds the query time; a message without one takes it as 0.
                pickQueryTime(in_, time_.sec, time_.usec, query_.sec, query_.usec);
            }
            pair->together = in_.bit();
        }
        return pair;
    }

    // Field 99 as a varint, or field 100 holding bytes: no schema defines them, and both are
    // skipped at any level.
    void addUnknownField(std::string& unknown) {
        if (in_.bit()) {
            unknown += "\x98\x06\x01"sv;
        } else {
            const std::string value = in_.take(in_.below(8));
            unknown += "\xa2\x06"sv;
            unknown += char(value.size());
            unknown += value;
        }
    }

    Bytes& in_;
    std::deque<std::string>& storage_;
    DrawnPair time_, query_;
};

// The classic family keeps presence, so it shows absent, present-and-zero and present-and-empty
// fields apart; its unknown-field stores carry fields that no schema defines.
inline dnsmessage::PBDNSMessage buildStandard(Bytes& in) {
    std::deque<std::string> storage;
    return Builder(in, storage).message<dnsmessage::PBDNSMessage>();
}

// The full family writes every number, enum and bool, zero or not; its repeated byte strings
// refer into storage that must outlive Marshal.
inline std::vector<uint8_t> buildFullPayload(Bytes& in) {
    std::deque<std::string> storage;
    return Builder(in, storage).message<fulldnsmessage::FullPBDNSMessage>().Marshal();
}

// Damage that decoders meet: a flipped bit, a cut, a changed byte, a byte put in.
inline void mutate(std::vector<uint8_t>& payload, Bytes& in) {
    for (size_t n = 1 + in.below(3); n > 0; --n) {
        const size_t at = payload.empty() ? 0 : in.u16() % payload.size();
        switch (in.below(4)) {
            case 0:
                if (!payload.empty()) payload[at] ^= uint8_t(1u << in.below(8));
                break;
            case 1:
                payload.resize(at);
                break;
            case 2:
                if (!payload.empty()) payload[at] = in.byte();
                break;
            default:
                payload.insert(payload.begin() + std::ptrdiff_t(at), in.byte());
                break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cases

struct Case {
    std::vector<uint8_t> frame;  // prefix included
    int64_t offset = 0;
};

// The frame the stdin reader would cut for `payload`: its length as two big-endian bytes, then
// the payload. Payloads longer than a frame can hold give no case.
inline std::optional<Case> frameOf(std::span<const uint8_t> payload, int64_t offset) {
    if (payload.size() > 0xffff) return std::nullopt;
    Case c{.frame = {uint8_t(payload.size() >> 8), uint8_t(payload.size())}, .offset = offset};
    c.frame.insert(c.frame.end(), payload.begin(), payload.end());
    return c;
}

// The case of a byte string. Its first byte: bits 0-1 pick raw bytes, a classic message, a full
// message or (3) a classic message again; bit 2 mutates the payload after building it; bits
// 3-5 pick the running offset.
inline std::optional<Case> caseOf(std::span<const uint8_t> data) {
    Bytes in(data);
    const uint8_t how = in.byte();
    static constexpr int64_t kOffsets[] = {0,
                                           2,
                                           1234,
                                           65537,
                                           int64_t(1) << 32,
                                           (int64_t(1) << 53) + 1,
                                           std::numeric_limits<int64_t>::max(),
                                           std::numeric_limits<int64_t>::min()};
    const int64_t offset = kOffsets[(how >> 3) & 7];
    std::vector<uint8_t> payload;
    switch (how & 3) {
        case 0: {
            std::span<const uint8_t> rest = in.rest();
            payload.assign(rest.begin(), rest.end());
            break;
        }
        case 2:
            payload = buildFullPayload(in);
            break;
        default: {
            Result<std::vector<uint8_t>> bytes = buildStandard(in).Marshal();
            if (!bytes) {
                std::fprintf(stderr, "direct equality: a built message does not encode: %s\n",
                             bytes.error().text.c_str());
                std::abort();
            }
            payload = std::move(*bytes);
        }
    }
    if (how & 4) mutate(payload, in);
    return frameOf(payload, offset);
}

// ---------------------------------------------------------------------------------------------
// The comparison

inline std::string describeForm(const RenderForm& f) {
    std::string s = f.full ? "full" : "classic";
    s += f.layout == document::Layout::OneLine ? " -L" : " indented";
    return s;
}

inline std::string hexOf(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

struct TimePair {
    uint32_t sec, usec;
};

// The message time of `payload` when the renderer (full or classic) sets "_time" from it.
inline std::optional<TimePair> timeOf(std::span<const uint8_t> payload, bool full) {
    if (full) {
        fulldnsmessage::FullPBDNSMessage m;
        if (!m.Unmarshal(payload).ok() || m.timeSec == 0) return std::nullopt;
        return TimePair{m.timeSec, m.timeUsec};
    }
    dnsmessage::PBDNSMessage m;
    if (!m.Unmarshal(payload).ok() || !m.timeSec || !m.timeUsec) return std::nullopt;
    return TimePair{*m.timeSec, *m.timeUsec};
}

// Whether either renderer sets "_time" for `c`: only then can its text depend on the zone.
inline bool setsTime(const Case& c) {
    const std::span<const uint8_t> payload = std::span(c.frame).subspan(2);
    return timeOf(payload, false) || timeOf(payload, true);
}

// The "_time" text (quotes included) of a time pair in the current zone, made with localtime_r
// alone, apart from the document's time writer and whatever it keeps from one call to the next.
inline std::optional<std::string> localTimeText(std::optional<TimePair> pair) {
    if (!pair) return std::nullopt;
    const auto [sec, usec] = *pair;
    const uint64_t nanos = uint64_t(usec) * 1000;
    const time_t t = time_t(sec) + time_t(nanos / 1000000000);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    char buf[80];
    int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string s(buf, size_t(n));
    if (uint32_t frac = uint32_t(nanos % 1000000000); frac != 0) {
        n = std::snprintf(buf, sizeof buf, ".%09u", frac);
        std::string digits(buf, size_t(n));
        while (digits.back() == '0') digits.pop_back();
        s += digits;
    }
    if (tm.tm_gmtoff == 0) {
        s += 'Z';
    } else {
        const long minutes = (tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff) / 60;
        n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+',
                          minutes / 60, minutes % 60);
        s.append(buf, size_t(n));
    }
    return s + '"';
}

// Both paths for the four forms, with one FrameRenderer per form kept from call to call,
// as the main loop keeps its own.
class Comparer {
  public:
    Comparer() {
        for (size_t i = 0; i < forms_.size(); ++i) {
            forms_[i].layout =
                (i & 1) != 0 ? document::Layout::OneLine : document::Layout::Indented;
            forms_[i].full = (i & 2) != 0;
            renderers_[i] = std::make_unique<FrameRenderer>(forms_[i]);
        }
    }
    Comparer(const Comparer&) = delete;
    Comparer& operator=(const Comparer&) = delete;

    // Renders `c` both ways in the current zone (named `zone` for the report) with every option
    // set. Returns what differs, empty when nothing does.
    std::string compare(const Case& c, const char* zone) {
        if (c.frame != current_) {
            previous_ = std::move(current_);
            current_ = c.frame;
        }
        const std::span<const uint8_t> payload = std::span(c.frame).subspan(2);
        const std::array<std::optional<std::string>, 2> times = {
            localTimeText(timeOf(payload, false)), localTimeText(timeOf(payload, true))};
        for (size_t i = 0; i < forms_.size(); ++i) {
            std::string diff = compareOne(c, forms_[i], *renderers_[i], times[forms_[i].full]);
            if (!diff.empty()) {
                // The renderers keep state from frame to frame, so the frame before may matter.
                return "zone " + std::string(zone) + ", " + describeForm(forms_[i]) + ", offset " +
                       std::to_string(c.offset) + ", frame " + hexOf(c.frame) +
                       " (the frame before: " + hexOf(previous_) + "):\n" + diff;
            }
        }
        return {};
    }

  private:
    std::string compareOne(const Case& c, const RenderForm& form, FrameRenderer& renderer,
                           const std::optional<std::string>& time) {
        const Result<std::string> want = renderFrame(c.frame, c.offset, form);
        // The main loop may hand in a buffer that holds text already: what is there stays.
        const std::string kept = c.frame.size() % 2 ? "" : "[kept]";
        buffer_.clear();
        buffer_.append(kept);
        const Status got = renderer.render(c.frame, c.offset, buffer_);
        out_ = buffer_.str();
        if (want.ok() != got.ok()) {
            return want.ok()
                       ? "reference gives text, direct path fails: " + got.text() +
                             "\nreference: " + *want
                       : "reference fails: " + want.error().text + "\ndirect path gives: " + out_;
        }
        if (!want.ok()) {
            if (got.text() != want.error().text) {
                return "error texts differ\nreference: " + want.error().text +
                       "\ndirect:    " + got.text();
            }
            if (out_ != kept) return "a failed render changed the buffer to: " + out_;
            return {};
        }
        if (out_.compare(0, kept.size(), kept) != 0) return "the text in the buffer was lost";
        const std::string_view text = std::string_view(out_).substr(kept.size());
        if (text != *want) {
            size_t at = 0;
            while (at < text.size() && at < want->size() && text[at] == (*want)[at]) ++at;
            const size_t from = at < 40 ? 0 : at - 40;
            return "texts differ at byte " + std::to_string(at) + "\nreference: ..." +
                   want->substr(from, 120) + "\ndirect:    ..." +
                   std::string(text.substr(from, 120)) + "\nreference whole: " + *want +
                   "\ndirect whole:    " + std::string(text);
        }
        return checkTime(time, *want);
    }

    // Both paths may share the time writer, and with it a mistake in what that writer keeps
    // across calls (an old zone, a neighbouring second): check "_time" apart from both.
    static std::string checkTime(const std::optional<std::string>& want, std::string_view text) {
        if (!want) return {};
        // The top-level "_time" comes before every key that could hold an object named so
        // ("_" sorts before the lower-case keys), and a quotation mark inside a string value is
        // escaped, so the first match is that key.
        const size_t key = text.find("\"_time\":");
        if (key == std::string_view::npos) return "no \"_time\"; expected " + *want;
        size_t at = key + 8;
        while (at < text.size() && text[at] == ' ') ++at;
        if (text.substr(at, want->size()) != *want) {
            const size_t end = text.find('"', at + 1);
            return "\"_time\" is " + std::string(text.substr(at, end - at + 1)) +
                   ", localtime_r gives " + *want;
        }
        return {};
    }

    std::array<RenderForm, 4> forms_;
    std::array<std::unique_ptr<FrameRenderer>, 4> renderers_;
    ByteBuffer buffer_;
    std::string out_;
    std::vector<uint8_t> current_, previous_;
};

}  // namespace tapcat::equality
