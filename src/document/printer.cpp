// The printer: the whole text is built in the caller's string before anything is written. It walks
// the tree with an explicit stack (documents read from text may nest arbitrarily deep) and sorts
// each object by a list of member indices on a scratch stack, so printing allocates nothing per
// value beyond the output text itself.
//
// Speed comes from three habits: room for a whole member (separator, indentation, key and value)
// is asked for once and then filled through a plain pointer; strings and keys, which the arena
// stores padded to whole words, are scanned and copied a word at a time; and objects are sorted
// by the first eight bytes of their keys as one integer.

#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "document/internal.hpp"
#include "text/address.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tapcat::document {

namespace {

// The output text. Writers ask for room for the most they may write, fill it through a plain
// pointer and commit what they used. The string is sized to its capacity at once (the caller
// usually reserved enough for a whole document), grows geometrically, and is cut to the used
// length when printing ends.
class Out {
  public:
    explicit Out(std::string& s) : s_(s) {
        const std::size_t used = s.size();
        s_.resize(std::max(s_.capacity(), used + 1024));
        base_ = s_.data();
        cur_ = base_ + used;
        lim_ = base_ + s_.size();
    }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { s_.resize(static_cast<std::size_t>(cur_ - base_)); }

    char* room(std::size_t n) {
        if (static_cast<std::size_t>(lim_ - cur_) < n) grow(n);
        return cur_;
    }
    void commit(char* end) { cur_ = end; }
    void truncate(std::size_t len) { cur_ = base_ + len; }

  private:
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(cur_ - base_);
        s_.resize(std::max(used + n, s_.size() * 2));
        base_ = s_.data();
        cur_ = base_ + used;
        lim_ = base_ + s_.size();
    }

    std::string& s_;
    char* base_;
    char* cur_;
    char* lim_;
};

char* put(char* d, std::string_view v) {
    std::memcpy(d, v.data(), v.size());
    return d + v.size();
}

// The bytes a string cannot hold as they are: control bytes, '"', '\\', '<', '>', '&', and every
// byte from 0x80 on, which is checked as UTF-8. Strings are scanned a chunk at a time; escapeMask()
// marks bit i when byte i of the chunk at p may be one of those. The lowest mark is always right;
// marks above it may be false, as the caller looks again after handling the first one.
#if defined(__SSE2__) && !defined(TAPCAT_PORTABLE_SCAN)
constexpr std::size_t kChunk = 16;

inline void copyChunk(char* d, const char* p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline unsigned escapeMask(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed bytes: below 0x20 are the control bytes and every byte from 0x80 on.
    const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    // '"' and '&' differ in bit 2 only, '<' and '>' in bit 1 only.
    const __m128i quote = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
    const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x5C));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, quote), _mm_or_si128(angle, slash))));
}
#else
constexpr std::size_t kChunk = 8;

inline void copyChunk(char* d, const char* p) {
    storeWord(d, loadWord(p));
}

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// High bit set in the byte that is zero, and possibly in bytes above it.
constexpr std::uint64_t zeroBytes(std::uint64_t x) {
    return (x - kOnes) & ~x & kHighs;
}

inline unsigned escapeMask(const char* p) {
    const std::uint64_t w = loadLittle(p);
    std::uint64_t m = w & kHighs;
    m |= (w - 0x20 * kOnes) & ~w & kHighs;                // below 0x20
    m |= zeroBytes(w ^ (0x5C * kOnes));                   // '\\'
    m |= zeroBytes((w | 0x04 * kOnes) ^ (0x26 * kOnes));  // '"' and '&' differ in bit 2 only
    m |= zeroBytes((w | 0x02 * kOnes) ^ (0x3E * kOnes));  // '<' and '>' differ in bit 1 only
    // One bit per byte, first byte lowest.
    return static_cast<unsigned>(((m >> 7) * 0x0102040810204080) >> 56);
}
#endif

static_assert(kChunk <= kStringPadding);

// What each byte below 0x80 becomes inside a string: itself, or its escape. Eight bytes per entry
// so that an entry is copied as one word.
struct Escape {
    char text[8];
    std::uint8_t size;
};

constexpr auto kEscapes = [] {
    std::array<Escape, 128> t{};
    for (int c = 0; c < 128; ++c) {
        Escape& e = t[c];
        const auto two = [&](char x) {
            e.text[0] = '\\';
            e.text[1] = x;
            e.size = 2;
        };
        switch (c) {
            case '"':
                two('"');
                break;
            case '\\':
                two('\\');
                break;
            case '\b':
                two('b');
                break;
            case '\f':
                two('f');
                break;
            case '\n':
                two('n');
                break;
            case '\r':
                two('r');
                break;
            case '\t':
                two('t');
                break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    const char* u = "\\u00";
                    for (int i = 0; i < 4; ++i) e.text[i] = u[i];
                    e.text[4] = text::kHexDigits[c >> 4];
                    e.text[5] = text::kHexDigits[c & 0xF];
                    e.size = 6;
                } else {
                    e.text[0] = static_cast<char>(c);
                    e.size = 1;
                }
        }
    }
    return t;
}();

// The most a string of n bytes takes quoted: no byte becomes more than six characters, and a
// chunk may be stored whole past the last character.
constexpr std::size_t stringRoom(std::size_t n) {
    return 6 * n + 2 + kChunk;
}

// Writes s quoted. s must be stored by the arena, readable kStringPadding bytes past its end.
[[gnu::noinline]] char* writeLongString(char* d, std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    *d++ = '"';
    while (p < end) {
        // Copy a chunk on trust, then keep the part of it before the first byte to escape.
        copyChunk(d, p);
        unsigned mask = escapeMask(p);
        const auto left = static_cast<std::size_t>(end - p);
        if (left < kChunk) mask &= (1u << left) - 1;
        if (mask == 0) {
            const std::size_t k = left < kChunk ? left : kChunk;
            p += k;
            d += k;
            continue;
        }
        const auto k = static_cast<std::size_t>(std::countr_zero(mask));
        p += k;
        d += k;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            const Escape& e = kEscapes[c];
            std::memcpy(d, e.text, 8);
            d += e.size;
            ++p;
            continue;
        }
        char32_t cp;
        const std::size_t n = text::decodeUtf8(reinterpret_cast<const unsigned char*>(p),
                                               reinterpret_cast<const unsigned char*>(end), cp);
        if (n == 0) {
            d = put(d, "\\ufffd");
            ++p;
        } else if (cp == 0x2028 || cp == 0x2029) {
            // Valid JSON, but line terminators to some readers of the text.
            d = put(d, cp == 0x2028 ? "\\u2028" : "\\u2029");
            p += n;
        } else {
            std::memcpy(d, p, 4);  // within the padding past the end
            d += n;
            p += n;
        }
    }
    *d++ = '"';
    return d;
}

// writeLongString, with the common case of a string that fits one chunk and needs no escape
// done in line.
[[gnu::always_inline]] inline char* writeString(char* d, std::string_view s) {
    const std::size_t n = s.size();
    if (n < kChunk) {
        const unsigned mask = escapeMask(s.data()) & ((1u << n) - 1);
        if (mask == 0) {
            *d = '"';
            copyChunk(d + 1, s.data());
            d[n + 1] = '"';
            return d + n + 2;
        }
    }
    return writeLongString(d, s);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPowersOfTen[20] = {1,
                                            10,
                                            100,
                                            1000,
                                            10000,
                                            100000,
                                            1000000,
                                            10000000,
                                            100000000,
                                            1000000000,
                                            10000000000,
                                            100000000000,
                                            1000000000000,
                                            10000000000000,
                                            100000000000000,
                                            1000000000000000,
                                            10000000000000000,
                                            100000000000000000,
                                            1000000000000000000,
                                            10000000000000000000u};

// The decimal digits of v, written from the last pair back to the first. Most numbers of a
// document fit 32 bits, where the division by 100 is cheaper.
template <class U>
[[gnu::always_inline]] inline char* writeDigits(char* d, U v) {
    // log10(2) is about 1233 / 4096: the bit width gives the digit count or one more.
    const U w = v | 1;
    const int t = ((static_cast<int>(sizeof(U)) * 8 - std::countl_zero(w)) * 1233) >> 12;
    const int n = t + 1 - (w < kPowersOfTen[t]);
    char* p = d + n;
    while (v >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        std::memcpy(p - 2, kDigitPairs + 2 * v, 2);
    } else {
        p[-1] = static_cast<char>('0' + v);
    }
    return d + n;
}

[[gnu::always_inline]] inline char* writeUnsigned(char* d, std::uint64_t v) {
    if (v <= 0xFFFFFFFF) return writeDigits(d, static_cast<std::uint32_t>(v));
    return writeDigits(d, v);
}

[[gnu::always_inline]] inline char* writeInteger(char* d, std::int64_t v) {
    if (v < 0) {
        *d++ = '-';
        return writeUnsigned(d, 0 - static_cast<std::uint64_t>(v));
    }
    return writeUnsigned(d, static_cast<std::uint64_t>(v));
}

// The shortest digits that read back to v, in the positional form for 0 and magnitudes from 1e-6
// up to (not including) 1e21, otherwise in the exponent form with "e-07" shortened to "e-7". At
// most 32 characters.
[[gnu::noinline]] char* writeFraction(char* d, double v) {
    const double a = std::fabs(v);
    // The scientific form of the shortest round trip: d[.ddd]e±XX[X].
    char sci[32];
    const char* last = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* e = std::find(static_cast<const char*>(sci), last, 'e');
    if (a < 1e-6 || a >= 1e21) {
        d = put(d, {sci, static_cast<std::size_t>(e - sci)});
        // A negative exponent loses its padding zero.
        if (e[1] == '-' && e[2] == '0' && last - e == 4) {
            d = put(d, "e-");
            *d++ = e[3];
        } else {
            d = put(d, {e, static_cast<std::size_t>(last - e)});
        }
        return d;
    }
    // Positional: the digits (without the point) and where the point goes.
    char digits[24];
    std::size_t nd = 0;
    const char* q = sci;
    if (*q == '-') {
        *d++ = '-';
        ++q;
    }
    for (; q != e; ++q) {
        if (*q != '.') digits[nd++] = *q;
    }
    int exp10 = 0;
    std::from_chars(e + 1 + (e[1] == '+'), last, exp10);
    const int point = exp10 + 1;  // the number is 0.DIGITS times ten to the power of point
    if (point <= 0) {
        d = put(d, "0.");
        std::memset(d, '0', static_cast<std::size_t>(-point));
        d += -point;
        d = put(d, {digits, nd});
    } else if (static_cast<std::size_t>(point) >= nd) {
        d = put(d, {digits, nd});
        std::memset(d, '0', static_cast<std::size_t>(point) - nd);
        d += static_cast<std::size_t>(point) - nd;
    } else {
        d = put(d, {digits, static_cast<std::size_t>(point)});
        *d++ = '.';
        d = put(d, {digits + point, nd - static_cast<std::size_t>(point)});
    }
    return d;
}

// writeFraction, with whole numbers below 2^53 done in line: they are their own shortest digits
// and the common case.
[[gnu::always_inline]] inline char* writeNumber(char* d, double v) {
    if (std::fabs(v) < 9007199254740992.0) {
        const auto i = static_cast<std::int64_t>(v);
        if (static_cast<double>(i) == v) {
            if (i == 0 && std::signbit(v)) *d++ = '-';
            return writeInteger(d, i);
        }
    }
    return writeFraction(d, v);
}

void loadZoneOnce() {
    // localtime_r need not read the zone itself; tzset reads TZ (or the system's zone, or UTC
    // when neither can be loaded) once for the process.
    [[maybe_unused]] static const bool loaded = [] {
        tzset();
        return true;
    }();
}

char* twoDigits(char* p, int v) {
    std::memcpy(p, kDigitPairs + 2 * v, 2);
    return p + 2;
}

// At most 48 characters, or null when the year is out of range.
char* writeTime(char* p, std::int64_t seconds, std::uint32_t nanos) {
    loadZoneOnce();
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &tm) == nullptr ||
        tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
        return nullptr;
    }
    *p++ = '"';
    const int year = tm.tm_year + 1900;
    p = twoDigits(p, year / 100);
    p = twoDigits(p, year % 100);
    *p++ = '-';
    p = twoDigits(p, tm.tm_mon + 1);
    *p++ = '-';
    p = twoDigits(p, tm.tm_mday);
    *p++ = 'T';
    p = twoDigits(p, tm.tm_hour);
    *p++ = ':';
    p = twoDigits(p, tm.tm_min);
    *p++ = ':';
    p = twoDigits(p, tm.tm_sec);
    if (nanos != 0) {
        *p++ = '.';
        // All nine digits, then only up to the last that is not zero.
        const std::uint32_t low = nanos % 100000000;
        p[0] = static_cast<char>('0' + nanos / 100000000);
        twoDigits(p + 1, static_cast<int>(low / 1000000));
        twoDigits(p + 3, static_cast<int>(low / 10000 % 100));
        twoDigits(p + 5, static_cast<int>(low / 100 % 100));
        twoDigits(p + 7, static_cast<int>(low % 100));
        int len = 9;
        while (p[len - 1] == '0') --len;
        p += len;
    }
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
        *p++ = 'Z';
    } else {
        *p++ = offset < 0 ? '-' : '+';
        const long minutes = (offset < 0 ? -offset : offset) / 60;  // seconds are dropped
        p = twoDigits(p, static_cast<int>(minutes / 60 % 100));
        *p++ = ':';
        p = twoDigits(p, static_cast<int>(minutes % 60));
    }
    *p++ = '"';
    return p;
}

Error timeError() {
    return Error{"printing a time value failed: year outside of range [0,9999]"};
}

bool validAddressSize(std::size_t n) {
    return n == 0 || n == 4 || n == 16;
}

Error addressError(std::string_view bytes) {
    std::string reason = "printing an address value failed: address ";
    text::appendHex(reason, bytes);
    reason += ": invalid IP address";
    return Error{std::move(reason)};
}

// The room any value may take where it stands: its brackets if it is an object or array, the whole
// value otherwise. Only strings and addresses have bytes, and only strings grow with them.
std::size_t valueRoom(const Value& v) {
    return 64 + 6 * v.asString().size();
}

// Writes a value that is neither an object nor an array into room of valueRoom(v). Returns null
// for a value that cannot be printed; failure() then says why.
char* writeScalar(char* d, const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return put(d, "null");
        case Kind::Bool:
            return v.asBool() ? put(d, "true") : put(d, "false");
        case Kind::Number:
            if (!std::isfinite(v.asNumber())) return nullptr;
            return writeNumber(d, v.asNumber());
        case Kind::Integer:
            return writeInteger(d, v.asInteger());
        case Kind::String:
            return writeString(d, v.asString());
        case Kind::Time:
            return writeTime(d, v.timeSeconds(), v.timeNanos());
        case Kind::Address:
            if (!validAddressSize(v.asString().size())) return nullptr;
            *d++ = '"';
            d += text::writeAddressText(d, v.asString());
            *d++ = '"';
            return d;
        case Kind::Object:
        case Kind::Array:
            break;
    }
    return d;
}

Error failure(const Value& v) {
    switch (v.kind()) {
        case Kind::Number:
            return Error{"printing a number failed: unsupported value: not finite"};
        case Kind::Address:
            return addressError(v.asString());
        default:
            return timeError();
    }
}

bool isContainer(const Value& v) {
    static_assert(Kind::Object < Kind::Array && Kind::Array < Kind::String);
    return v.kind() <= Kind::Array;
}

bool isEmptyContainer(const Value& v) {
    return v.kind() == Kind::Object ? Builder::objectBody(v)->size == 0
                                    : Builder::arrayBody(v)->size == 0;
}

// Orders keys by unsigned bytes, a prefix first. Keys are short: a plain loop beats a call.
int compareKeys(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The first eight bytes of a key as a big-endian number, zeros after a shorter key (the arena
// stores keys padded with zeros): keys whose prefixes differ are ordered as their prefixes are.
std::uint64_t keyPrefix(std::string_view k) {
    const std::uint64_t w = loadWord(k.data());
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
}

// A member of an object being printed, in the order of printing.
struct Slot {
    std::uint64_t prefix;
    std::uint32_t index;
};

// One object or array being printed: which element comes next, and for objects where its
// sorted member indices sit on the index stack.
struct Frame {
    const Value* container;
    std::uint32_t next;
    std::uint32_t count;
    std::size_t indexStart;
    std::size_t stackSize;  // of the index stack before this frame
};

// A stack of plain values that starts in place and moves to the heap only for large or deeply
// nested documents.
template <class T, std::size_t N>
class Stack {
  public:
    T* data() { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& back() { return data_[size_ - 1]; }
    void pop() { --size_; }
    void push(const T& v) {
        if (size_ == cap_) reserve(size_ + 1);
        data_[size_++] = v;
    }
    // Makes n more elements, uninitialised, and returns the first.
    T* extend(std::size_t n) {
        if (cap_ - size_ < n) reserve(size_ + n);
        T* first = data_ + size_;
        size_ += n;
        return first;
    }
    void resize(std::size_t n) { size_ = n; }  // shrinking only

  private:
    void reserve(std::size_t n) {
        const std::size_t cap = std::max(n, 2 * cap_);
        auto fresh = std::make_unique_for_overwrite<T[]>(cap);
        std::memcpy(static_cast<void*>(fresh.get()), data_, size_ * sizeof(T));
        heap_ = std::move(fresh);
        data_ = heap_.get();
        cap_ = cap;
    }

    T local_[N];
    T* data_ = local_;
    std::size_t size_ = 0;
    std::size_t cap_ = N;
    std::unique_ptr<T[]> heap_;
};

class Printer {
  public:
    Printer(Out& out, Layout layout) : out_(out), indented_(layout == Layout::Indented) {}

    Status run(const Value& top);

  private:
    // A line break and the indentation of depth levels; needs room of indentRoom(depth).
    char* newline(char* d, std::size_t depth) const {
        if (!indented_) return d;
        *d++ = '\n';
        for (std::size_t i = 0; i < depth; i += 2) storeWord(d + 4 * i, 0x2020202020202020);
        return d + 4 * depth;
    }
    static std::size_t indentRoom(std::size_t depth) { return 1 + 4 * depth + 8; }
    void open(const Value& v);

    Out& out_;
    const bool indented_;
    Stack<Frame, 32> frames_;
    Stack<Slot, 128> order_;
};

// Starts a non-empty object or array: its bracket, and for an object the order of its members:
// sorted by key, and of equal keys only the last one, which is the member.
void Printer::open(const Value& v) {
    char* d = out_.room(1);
    if (v.kind() == Kind::Array) {
        *d++ = '[';
        out_.commit(d);
        frames_.push(Frame{&v, 0, static_cast<std::uint32_t>(Builder::arrayBody(v)->size),
                           order_.size(), order_.size()});
        return;
    }
    *d++ = '{';
    out_.commit(d);
    const Member* members = Builder::objectBody(v)->data;
    std::size_t count = Builder::objectBody(v)->size;  // not zero: empty objects are not opened
    const std::size_t stackSize = order_.size();
    // Two-way insertion sort: the sorted run grows in the middle of room for twice the members,
    // and each member walks in from the nearer end, so that keys far from their place (those the
    // main loop appends come last and mostly sort first) move half as far. Most keys differ in
    // their first eight bytes, so that most steps are one integer comparison; keys that share
    // them are compared in full. Equal keys keep their building order.
    Slot* buf = order_.extend(2 * count + 1);
    std::size_t lo = count, hi = count + 1;  // the sorted run is buf[lo, hi)
    buf[lo] = Slot{keyPrefix(members[0].key), 0};
    bool duplicates = false;
    for (std::size_t i = 1; i < count; ++i) {
        const std::string_view key = members[i].key;
        const Slot s{keyPrefix(key), static_cast<std::uint32_t>(i)};
        std::size_t j;
        if (s.prefix < buf[(lo + hi) / 2].prefix) {
            // Walks right from the low end, moving the smaller ones down; stops by the middle.
            for (j = lo; buf[j].prefix < s.prefix; ++j) buf[j - 1] = buf[j];
            for (; buf[j].prefix == s.prefix && compareKeys(members[buf[j].index].key, key) <= 0;
                 ++j) {
                buf[j - 1] = buf[j];
            }
            --j;
            --lo;
        } else {
            // Walks left from the high end, moving the larger ones up; stops by the middle.
            for (j = hi; buf[j - 1].prefix > s.prefix; --j) buf[j] = buf[j - 1];
            for (; j > lo && buf[j - 1].prefix == s.prefix &&
                   compareKeys(members[buf[j - 1].index].key, key) > 0;
                 --j) {
                buf[j] = buf[j - 1];
            }
            ++hi;
        }
        buf[j] = s;
        // An equal key sits right before it.
        if (j > lo && buf[j - 1].prefix == s.prefix && members[buf[j - 1].index].key == key) {
            duplicates = true;
        }
    }
    const std::size_t start = stackSize + lo;
    Slot* first = order_.data() + start;
    if (duplicates) {
        // Keep the last index of each run of equal keys.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (kept > 0 && members[first[kept - 1].index].key == members[first[i].index].key) {
                first[kept - 1] = first[i];
            } else {
                first[kept++] = first[i];
            }
        }
        count = kept;
    }
    order_.resize(start + count);
    frames_.push(Frame{&v, 0, static_cast<std::uint32_t>(count), start, stackSize});
}

Status Printer::run(const Value& top) {
    if (isEmptyContainer(top)) {
        char* d = out_.room(2);
        out_.commit(put(d, "{}"));
        return {};
    }
    open(top);
    while (!frames_.empty()) {
        Frame& f = frames_.back();
        const std::size_t depth = frames_.size();
        const bool object = f.container->kind() == Kind::Object;
        if (f.next == f.count) {
            order_.resize(f.stackSize);
            frames_.pop();
            char* d = out_.room(indentRoom(depth) + 1);
            d = newline(d, depth - 1);
            *d++ = object ? '}' : ']';
            out_.commit(d);
            continue;
        }
        // The elements of this container up to the next one that opens a container of its own.
        const Member* members = object ? Builder::objectBody(*f.container)->data : nullptr;
        const Value* items = object ? nullptr : Builder::arrayBody(*f.container)->data;
        const Slot* order = order_.data() + f.indexStart;
        while (f.next != f.count) {
            const std::uint32_t i = f.next++;
            const Value* v;
            std::string_view key;
            if (object) {
                const Member& m = members[order[i].index];
                key = m.key;
                v = &m.value;
            } else {
                v = &items[i];
            }
            char* d = out_.room(1 + indentRoom(depth) + stringRoom(key.size()) + 2 + valueRoom(*v));
            if (i > 0) *d++ = ',';
            d = newline(d, depth);
            if (object) {
                d = writeString(d, key);
                *d++ = ':';
                if (indented_) *d++ = ' ';
            }
            if (isContainer(*v)) {
                if (isEmptyContainer(*v)) {
                    *d++ = v->kind() == Kind::Object ? '{' : '[';
                    *d++ = v->kind() == Kind::Object ? '}' : ']';
                    out_.commit(d);
                    continue;
                }
                out_.commit(d);
                open(*v);  // f dangles from here on
                break;
            }
            d = writeScalar(d, *v);
            if (d == nullptr) return failure(*v);
            out_.commit(d);
        }
    }
    return {};
}

}  // namespace

Status printTo(std::string& out, const Document& doc, Layout layout) {
    const std::size_t before = out.size();
    Out text(out);
    Printer printer(text, layout);
    Status s = printer.run(doc.top());
    if (!s.ok()) text.truncate(before);
    return s;
}

Result<std::string> print(const Document& doc, Layout layout) {
    std::string out;
    if (Status s = printTo(out, doc, layout); !s.ok()) return Error{s.text()};
    return out;
}

}  // namespace tapcat::document
