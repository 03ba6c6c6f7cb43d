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

// What each byte below 0x80 needs inside a string: 0 copied as is, 1 escaped. Every byte from
// 0x80 on is checked as UTF-8.
constexpr auto kNeedsEscape = [] {
    std::array<bool, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
    return t;
}();

void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;  // start of the bytes that are copied unchanged
    auto flush = [&](const unsigned char* upTo) {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
    };
    while (p != end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (!kNeedsEscape[c]) {
                ++p;
                continue;
            }
            flush(p);
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default: {
                    // Other control bytes and < > &.
                    const char esc[6] = {
                        '\\', 'u', '0', '0', text::kHexDigits[c >> 4], text::kHexDigits[c & 0xF]};
                    out.append(esc, 6);
                }
            }
            run = ++p;
            continue;
        }
        char32_t cp;
        const std::size_t n = text::decodeUtf8(p, end, cp);
        if (n == 0) {
            flush(p);
            out.append("\\ufffd");
            run = ++p;
        } else if (cp == 0x2028 || cp == 0x2029) {
            // Valid JSON, but line terminators to some readers of the text.
            flush(p);
            out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
            p += n;
            run = p;
        } else {
            p += n;
        }
    }
    flush(p);
    out.push_back('"');
}

// The shortest digits that read back to v, in the positional form for 0 and magnitudes from 1e-6
// up to (not including) 1e21, otherwise in the exponent form with "e-07" shortened to "e-7".
void appendNumber(std::string& out, double v) {
    char sci[32];
    // The scientific form of the shortest round trip: d[.ddd]e±XX[X].
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* last = res.ptr;
    const double a = std::fabs(v);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        const char* e = std::find(static_cast<const char*>(sci), last, 'e');
        out.append(sci, static_cast<std::size_t>(e - sci));
        // e, sign, then the exponent's digits; a negative exponent loses its padding zero.
        if (e[1] == '-' && e[2] == '0' && last - e == 4) {
            out.append("e-");
            out.push_back(e[3]);
        } else {
            out.append(e, static_cast<std::size_t>(last - e));
        }
        return;
    }
    if (a == 0) {
        out.append(std::signbit(v) ? "-0" : "0");
        return;
    }
    // Split d[.ddd]e±XX into the digit string and the decimal exponent.
    char digits[24];
    std::size_t nd = 0;
    const char* q = sci;
    if (*q == '-') {
        out.push_back('-');
        ++q;
    }
    for (; q != last && *q != 'e'; ++q) {
        if (*q != '.') digits[nd++] = *q;
    }
    int exp10 = 0;
    std::from_chars(q + 1 + (q[1] == '+'), last, exp10);
    // The number is 0.DIGITS times ten to the power of point.
    const int point = exp10 + 1;
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, nd);
    } else if (static_cast<std::size_t>(point) >= nd) {
        out.append(digits, nd);
        out.append(static_cast<std::size_t>(point) - nd, '0');
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits + point, nd - static_cast<std::size_t>(point));
    }
}

void appendInteger(std::string& out, std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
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

Status appendTime(std::string& out, std::int64_t seconds, std::uint32_t nanos) {
    loadZoneOnce();
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &tm) == nullptr ||
        tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
        return Error{"printing a time value failed: year outside of range [0,9999]"};
    }
    char buf[48];
    char* p = buf;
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
        std::memcpy(p, frac, static_cast<std::size_t>(len));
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
    out.append(buf, static_cast<std::size_t>(p - buf));
    return {};
}

Status appendAddress(std::string& out, std::string_view bytes) {
    if (bytes.size() != 0 && bytes.size() != 4 && bytes.size() != 16) {
        std::string reason = "printing an address value failed: address ";
        text::appendHex(reason, bytes);
        reason += ": invalid IP address";
        return Error{std::move(reason)};
    }
    char buf[text::kMaxAddressText + 2];
    buf[0] = '"';
    const std::size_t n = text::writeAddressText(buf + 1, bytes);
    buf[n + 1] = '"';
    out.append(buf, n + 2);
    return {};
}

// Appends a scalar (anything but an object or array).
Status appendScalar(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            out.append("null");
            return {};
        case Kind::Bool:
            out.append(v.asBool() ? "true" : "false");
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
    Printer(std::string& out, Layout layout, std::pmr::memory_resource* scratch)
        : out_(out), indented_(layout == Layout::Indented), frames_(scratch), indices_(scratch) {}

    Status run(const Value& top);

  private:
    void newline(std::size_t depth) {
        if (!indented_) return;
        out_.push_back('\n');
        out_.append(depth * 4, ' ');
    }
    void open(const Value& v);

    std::string& out_;
    const bool indented_;
    std::pmr::vector<Frame> frames_;
    std::pmr::vector<std::uint32_t> indices_;
};

// Starts a non-empty object or array: its bracket, and for an object the order of its members:
// sorted by key (unsigned bytes), and of equal keys only the last one, which is the member.
void Printer::open(const Value& v) {
    if (v.kind() == Kind::Array) {
        out_.push_back('[');
        frames_.push_back(Frame{&v, 0, v.items().size(), indices_.size()});
        return;
    }
    out_.push_back('{');
    const auto members = v.members();
    const std::size_t start = indices_.size();
    bool sorted = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        indices_.push_back(static_cast<std::uint32_t>(i));
        if (i > 0 && !(members[i - 1].key < members[i].key)) sorted = false;
    }
    std::size_t count = members.size();
    if (!sorted) {
        auto first = indices_.begin() + static_cast<std::ptrdiff_t>(start);
        std::sort(first, indices_.end(), [&](std::uint32_t a, std::uint32_t b) {
            const int c = members[a].key.compare(members[b].key);
            return c != 0 ? c < 0 : a < b;
        });
        // Keep the last index of each run of equal keys.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t idx = first[static_cast<std::ptrdiff_t>(i)];
            if (kept > 0 &&
                members[first[static_cast<std::ptrdiff_t>(kept - 1)]].key == members[idx].key) {
                first[static_cast<std::ptrdiff_t>(kept - 1)] = idx;
            } else {
                first[static_cast<std::ptrdiff_t>(kept++)] = idx;
            }
        }
        count = kept;
        indices_.resize(start + count);
    }
    frames_.push_back(Frame{&v, 0, count, start});
}

Status Printer::run(const Value& top) {
    if (isEmptyContainer(top)) {
        out_.append("{}");
        return {};
    }
    open(top);
    while (!frames_.empty()) {
        Frame& f = frames_.back();
        const bool object = f.container->kind() == Kind::Object;
        if (f.next == f.count) {
            const std::size_t indexStart = f.indexStart;
            frames_.pop_back();
            indices_.resize(indexStart);
            newline(frames_.size());
            out_.push_back(object ? '}' : ']');
            continue;
        }
        if (f.next > 0) out_.push_back(',');
        newline(frames_.size());
        const Value* v;
        if (object) {
            const Member& m = f.container->members()[indices_[f.indexStart + f.next]];
            appendString(out_, m.key);
            out_.push_back(':');
            if (indented_) out_.push_back(' ');
            v = &m.value;
        } else {
            v = &f.container->items()[f.next];
        }
        ++f.next;  // f may dangle once a frame is pushed below
        if (v->kind() == Kind::Object || v->kind() == Kind::Array) {
            if (isEmptyContainer(*v)) {
                out_.append(v->kind() == Kind::Object ? "{}" : "[]");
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
    alignas(std::max_align_t) std::byte scratchArea[2048];
    std::pmr::monotonic_buffer_resource scratch(scratchArea, sizeof scratchArea);
    Printer printer(out, layout, &scratch);
    Status s = printer.run(doc.top());
    if (!s.ok()) out.resize(before);
    return s;
}

Result<std::string> print(const Document& doc, Layout layout) {
    std::string out;
    out.reserve(1024);
    if (Status s = printTo(out, doc, layout); !s.ok()) return Error{s.text()};
    return out;
}

}  // namespace tapcat::document
