// The printer: the whole text is built in the caller's string before anything is written. It walks
// the tree with an explicit stack (documents read from text may nest arbitrarily deep) and sorts
// each object by a list of member indices on a scratch stack, so printing allocates nothing per
// value beyond the output text itself.

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <vector>

#include "document/internal.hpp"
#include "text/address.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tapcat::document {

namespace {

// The output text. Writers ask for room for the most they may write, fill it through a plain
// pointer and commit what they used, so that no byte costs a capacity check of its own. The
// string grows geometrically and is cut to the used length when printing ends.
class Out {
  public:
    explicit Out(std::string& s) : s_(s), len_(s.size()) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { s_.resize(len_); }

    char* room(std::size_t n) {
        if (s_.size() - len_ < n) {
            s_.resize(std::max({len_ + n, s_.size() * 2, std::size_t{1024}}));
        }
        return s_.data() + len_;
    }
    void commit(char* end) { len_ = static_cast<std::size_t>(end - s_.data()); }
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void put(std::string_view v) {
        std::memcpy(room(v.size()), v.data(), v.size());
        len_ += v.size();
    }
    void truncate(std::size_t len) { len_ = len; }

  private:
    std::string& s_;
    std::size_t len_;
};

char* put(char* d, std::string_view v) {
    std::memcpy(d, v.data(), v.size());
    return d + v.size();
}

// Bytes below 0x80 that a string cannot hold as they are. Every byte from 0x80 on is checked as
// UTF-8.
constexpr auto kNeedsEscape = [] {
    std::array<bool, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
    return t;
}();

// A quoted string; no byte becomes more than six characters.
void appendString(Out& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    char* d = out.room(2 + 6 * s.size());
    *d++ = '"';
    while (p != end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            if (!kNeedsEscape[c]) {
                *d++ = static_cast<char>(c);
                continue;
            }
            switch (c) {
                case '"':
                    d = put(d, "\\\"");
                    break;
                case '\\':
                    d = put(d, "\\\\");
                    break;
                case '\b':
                    d = put(d, "\\b");
                    break;
                case '\f':
                    d = put(d, "\\f");
                    break;
                case '\n':
                    d = put(d, "\\n");
                    break;
                case '\r':
                    d = put(d, "\\r");
                    break;
                case '\t':
                    d = put(d, "\\t");
                    break;
                default:  // the other control bytes, and < > &
                    d = put(d, "\\u00");
                    *d++ = text::kHexDigits[c >> 4];
                    *d++ = text::kHexDigits[c & 0xF];
            }
            continue;
        }
        char32_t cp;
        const std::size_t n = text::decodeUtf8(p, end, cp);
        if (n == 0) {
            d = put(d, "\\ufffd");
            ++p;
        } else if (cp == 0x2028 || cp == 0x2029) {
            // Valid JSON, but line terminators to some readers of the text.
            d = put(d, cp == 0x2028 ? "\\u2028" : "\\u2029");
            p += n;
        } else {
            std::memcpy(d, p, n);
            d += n;
            p += n;
        }
    }
    *d++ = '"';
    out.commit(d);
}

// The shortest digits that read back to v, in the positional form for 0 and magnitudes from 1e-6
// up to (not including) 1e21, otherwise in the exponent form with "e-07" shortened to "e-7".
void appendNumber(Out& out, double v) {
    char* d = out.room(32);
    const double a = std::fabs(v);
    // Whole numbers below 2^53 are their own shortest digits: the common case, done directly.
    if (a < 9007199254740992.0 && v == std::trunc(v)) {
        if (v == 0 && std::signbit(v)) *d++ = '-';
        out.commit(std::to_chars(d, d + 32, static_cast<std::int64_t>(v)).ptr);
        return;
    }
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
        out.commit(d);
        return;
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
    out.commit(d);
}

void appendInteger(Out& out, std::int64_t v) {
    char* d = out.room(24);
    out.commit(std::to_chars(d, d + 24, v).ptr);
}

void loadZoneOnce() {
    // localtime_r need not read the zone itself; tzset reads TZ (or the system's zone, or UTC
    // when neither can be loaded) once for the process.
    static std::once_flag once;
    std::call_once(once, [] { tzset(); });
}

char* twoDigits(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

Status appendTime(Out& out, std::int64_t seconds, std::uint32_t nanos) {
    loadZoneOnce();
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &tm) == nullptr ||
        tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
        return Error{"printing a time value failed: year outside of range [0,9999]"};
    }
    char* p = out.room(48);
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
        char frac[9];
        std::uint32_t n = nanos;
        for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
        int len = 9;
        while (frac[len - 1] == '0') --len;
        p = put(p, {frac, static_cast<std::size_t>(len)});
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
    out.commit(p);
    return {};
}

Status appendAddress(Out& out, std::string_view bytes) {
    if (bytes.size() != 0 && bytes.size() != 4 && bytes.size() != 16) {
        std::string reason = "printing an address value failed: address ";
        text::appendHex(reason, bytes);
        reason += ": invalid IP address";
        return Error{std::move(reason)};
    }
    char* d = out.room(text::kMaxAddressText + 2);
    *d++ = '"';
    d += text::writeAddressText(d, bytes);
    *d++ = '"';
    out.commit(d);
    return {};
}

// Appends a value that is neither an object nor an array.
Status appendScalar(Out& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            out.put("null");
            return {};
        case Kind::Bool:
            out.put(v.asBool() ? "true" : "false");
            return {};
        case Kind::Number:
            if (!std::isfinite(v.asNumber())) {
                return Error{"printing a number failed: unsupported value: not finite"};
            }
            appendNumber(out, v.asNumber());
            return {};
        case Kind::Integer:
            appendInteger(out, v.asInteger());
            return {};
        case Kind::String:
            appendString(out, v.asString());
            return {};
        case Kind::Time:
            return appendTime(out, v.timeSeconds(), v.timeNanos());
        case Kind::Address:
            return appendAddress(out, v.asString());
        case Kind::Object:
        case Kind::Array:
            break;
    }
    return {};
}

bool isEmptyContainer(const Value& v) {
    return v.kind() == Kind::Object ? v.members().empty() : v.items().empty();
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

// The first eight bytes of a key as a big-endian number, zeros after a shorter key: keys whose
// prefixes differ are ordered as their prefixes are.
std::uint64_t keyPrefix(std::string_view k) {
    std::uint64_t p = 0;
    const std::size_t n = std::min<std::size_t>(8, k.size());
    for (std::size_t i = 0; i < n; ++i) {
        p |= std::uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * i);
    }
    return p;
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
    std::size_t next;
    std::size_t count;
    std::size_t indexStart;
};

class Printer {
  public:
    Printer(Out& out, Layout layout, std::pmr::memory_resource* scratch)
        : out_(out), indented_(layout == Layout::Indented), frames_(scratch), order_(scratch) {}

    Status run(const Value& top);

  private:
    void newline(std::size_t depth) {
        if (!indented_) return;
        char* d = out_.room(1 + 4 * depth);
        *d++ = '\n';
        std::memset(d, ' ', 4 * depth);
        out_.commit(d + 4 * depth);
    }
    void open(const Value& v);

    Out& out_;
    const bool indented_;
    std::pmr::vector<Frame> frames_;
    std::pmr::vector<Slot> order_;
};

// Starts a non-empty object or array: its bracket, and for an object the order of its members:
// sorted by key, and of equal keys only the last one, which is the member.
void Printer::open(const Value& v) {
    if (v.kind() == Kind::Array) {
        out_.put('[');
        frames_.push_back(Frame{&v, 0, v.items().size(), order_.size()});
        return;
    }
    out_.put('{');
    const auto members = v.members();
    const std::size_t start = order_.size();
    std::size_t count = members.size();
    order_.resize(start + count);
    Slot* first = order_.data() + start;
    bool sorted = true;
    for (std::size_t i = 0; i < count; ++i) {
        first[i] = Slot{keyPrefix(members[i].key), static_cast<std::uint32_t>(i)};
        if (i > 0 && compareKeys(members[i - 1].key, members[i].key) >= 0) sorted = false;
    }
    if (!sorted) {
        // Most keys differ in their first eight bytes, so most comparisons are one integer
        // comparison; equal keys keep their building order.
        std::sort(first, first + count, [&](const Slot& a, const Slot& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            const int c = compareKeys(members[a.index].key, members[b.index].key);
            return c != 0 ? c < 0 : a.index < b.index;
        });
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
        order_.resize(start + count);
    }
    frames_.push_back(Frame{&v, 0, count, start});
}

Status Printer::run(const Value& top) {
    if (isEmptyContainer(top)) {
        out_.put("{}");
        return {};
    }
    open(top);
    while (!frames_.empty()) {
        Frame& f = frames_.back();
        const bool object = f.container->kind() == Kind::Object;
        if (f.next == f.count) {
            const std::size_t indexStart = f.indexStart;
            frames_.pop_back();
            order_.resize(indexStart);
            newline(frames_.size());
            out_.put(object ? '}' : ']');
            continue;
        }
        if (f.next > 0) out_.put(',');
        newline(frames_.size());
        const Value* v;
        if (object) {
            const Member& m = f.container->members()[order_[f.indexStart + f.next].index];
            appendString(out_, m.key);
            out_.put(indented_ ? std::string_view(": ") : std::string_view(":"));
            v = &m.value;
        } else {
            v = &f.container->items()[f.next];
        }
        ++f.next;  // f dangles once a frame is pushed below
        if (v->kind() == Kind::Object || v->kind() == Kind::Array) {
            if (isEmptyContainer(*v)) {
                out_.put(v->kind() == Kind::Object ? "{}" : "[]");
            } else {
                open(*v);
            }
        } else if (Status s = appendScalar(out_, *v); !s.ok()) {
            return s;
        }
    }
    return {};
}

}  // namespace

Status printTo(std::string& out, const Document& doc, Layout layout) {
    const std::size_t before = out.size();
    Out text(out);
    alignas(std::max_align_t) std::byte scratchArea[2048];
    std::pmr::monotonic_buffer_resource scratch(scratchArea, sizeof scratchArea);
    Printer printer(text, layout, &scratch);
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
