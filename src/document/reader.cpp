// The document reader: one pass over the text with an explicit stack instead of recursion, so that
// no nesting depth can exhaust the call stack. Values of an open container wait on a scratch stack
// and move into the arena, exactly sized, when the container closes. A text that breaks the
// grammar anywhere yields an error and no document.

#include <bit>
#include <charconv>
#include <cstring>
#include <memory_resource>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "document/internal.hpp"
#include "text/utf8.hpp"

namespace tapcat::document {

namespace {

Error readError(std::string_view what, std::size_t offset) {
    return Error{"reading JSON failed: " + std::string(what) + " at offset " +
                 std::to_string(offset)};
}

bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The first byte from p on that ends a plain run of string content ('"', '\\', a control byte or
// a byte from 0x80 on), or end. Sixteen bytes at a time where SSE2 is available.
const unsigned char* plainRun(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__) && !defined(TAPCAT_PORTABLE_SCAN)
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed bytes: below 0x20 are the control bytes and every byte from 0x80 on.
        const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                          _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
        if (const int m = _mm_movemask_epi8(stop); m != 0) return p + std::countr_zero(unsigned(m));
        p += 16;
    }
#endif
    while (p != end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
    return p;
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An open container: where its values begin on the scratch stack, and the key under which it
// will be stored in its parent (unused for array elements and the top level).
struct Open {
    bool object;
    std::size_t first;
    std::string_view key;
};

class Reader {
  public:
    Reader(std::string_view text, Arena& arena, std::pmr::memory_resource* scratch)
        : p_(reinterpret_cast<const unsigned char*>(text.data())),
          begin_(p_),
          end_(p_ + text.size()),
          arena_(arena),
          values_(scratch),
          open_(scratch),
          buf_(scratch) {}

    Status run();

  private:
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    Error fail(std::string_view what) const { return readError(what, offset()); }
    void skipSpace() {
        while (p_ != end_ && isSpace(*p_)) ++p_;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }
    Status readString(std::string_view& out);
    Status readNumber(double& out);
    void close();

    const unsigned char* p_;
    const unsigned char* const begin_;
    const unsigned char* const end_;
    Arena& arena_;
    std::pmr::vector<Member> values_;  // values of the open containers, innermost last
    std::pmr::vector<Open> open_;
    std::pmr::string buf_;  // unescaped string being built
};

// Reads a string whose opening quote is at p_, leaving p_ after its closing quote. The result is
// stored in the arena.
Status Reader::readString(std::string_view& out) {
    ++p_;
    // The common string has no escape and no byte from 0x80 on: copy it in one go.
    const unsigned char* q = plainRun(p_, end_);
    if (q != end_ && *q == '"') {
        out = arena_.copy({reinterpret_cast<const char*>(p_), static_cast<std::size_t>(q - p_)});
        p_ = q + 1;
        return {};
    }
    buf_.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(q - p_));
    p_ = q;
    for (;;) {
        if (p_ == end_) return fail("unterminated string");
        const unsigned char c = *p_;
        if (c == '"') {
            ++p_;
            break;
        }
        if (c < 0x20) return fail("control character in string");
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t n = text::decodeUtf8(p_, end_, cp);
            if (n == 0) {
                buf_.append(text::kReplacementUtf8);
                ++p_;
            } else {
                buf_.append(reinterpret_cast<const char*>(p_), n);
                p_ += n;
            }
            continue;
        }
        if (c != '\\') {
            const unsigned char* run = p_;
            p_ = plainRun(p_, end_);
            buf_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            continue;
        }
        if (end_ - p_ < 2) return fail("unterminated string");
        const unsigned char e = p_[1];
        char simple = 0;
        switch (e) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                break;
            default:
                return fail("invalid escape in string");
        }
        if (simple != 0) {
            buf_.push_back(simple);
            p_ += 2;
            continue;
        }
        auto unit = [this](const unsigned char* at) -> int {
            if (end_ - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
            int v = 0;
            for (int i = 2; i < 6; ++i) {
                const int h = hexValue(at[i]);
                if (h < 0) return -1;
                v = v * 16 + h;
            }
            return v;
        };
        const int u = unit(p_);
        if (u < 0) return fail("invalid \\u escape in string");
        p_ += 6;
        char32_t cp = static_cast<char32_t>(u);
        if (u >= 0xD800 && u < 0xDC00) {
            // Only a directly following low-surrogate escape completes the pair; otherwise the
            // high escape alone becomes U+FFFD and what follows is read on its own.
            const int low = unit(p_);
            if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                     (static_cast<char32_t>(low) - 0xDC00);
                p_ += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u < 0xE000) {
            cp = 0xFFFD;
        }
        char enc[4];
        const std::size_t n = text::encodeUtf8(enc, cp);
        buf_.append(enc, n);
    }
    out = arena_.copy(buf_);
    return {};
}

// Reads a number at p_ by the JSON grammar and converts it to the nearest double.
Status Reader::readNumber(double& out) {
    const unsigned char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
        negative = true;
        ++p_;
    }
    if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
    // The decimal exponent of the first significant digit, to tell an overflow from an underflow
    // when the conversion reports a value out of range.
    long long magnitude = 0;
    bool significant = false;
    // The whole part, kept while it has at most 15 digits: then it is a double exactly.
    std::uint64_t whole = 0;
    if (*p_ == '0') {
        ++p_;
    } else {
        significant = true;
        while (p_ != end_ && isDigit(*p_)) {
            whole = whole * 10 + (*p_ - '0');
            ++p_;
            ++magnitude;
        }
    }
    if (magnitude <= 15 && (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E'))) {
        // A plain integer (the common number): no conversion needed.
        const auto d = static_cast<double>(whole);
        out = negative ? -d : d;
        return {};
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
        while (p_ != end_ && isDigit(*p_)) {
            if (!significant) {
                if (*p_ != '0')
                    significant = true;
                else
                    --magnitude;
            }
            ++p_;
        }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        bool expNegative = false;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
            expNegative = *p_ == '-';
            ++p_;
        }
        if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
        long long exponent = 0;
        while (p_ != end_ && isDigit(*p_)) {
            if (exponent < 1000000000) exponent = exponent * 10 + (*p_ - '0');
            ++p_;
        }
        magnitude += expNegative ? -exponent : exponent;
    }
    double value = 0;
    const auto* first = reinterpret_cast<const char*>(start);
    const auto* last = reinterpret_cast<const char*>(p_);
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
        if (significant && magnitude > 0) {
            p_ = start;
            return fail("number too large for a double");
        }
        value = negative ? -0.0 : 0.0;  // too small: the nearest double is zero
    } else if (ec != std::errc() || ptr != last) {
        p_ = start;
        return fail("invalid number");
    }
    out = value;
    return {};
}

// Moves the values of the innermost open container into the arena and stores the container as a
// value of its parent (or as the top level).
void Reader::close() {
    const Open o = open_.back();
    open_.pop_back();
    const std::size_t n = values_.size() - o.first;
    Value v;
    if (o.object) {
        // The top level gets room for the keys that the renderer and the main loop add.
        ObjectBody* body = arena_.newObject(open_.empty() ? n + 8 : n);
        if (n != 0)
            std::memcpy(static_cast<void*>(body->data), &values_[o.first], n * sizeof(Member));
        body->size = n;
        // Only the top level can be set to (nested objects of a read document have no handle).
        if (open_.empty()) {
            for (std::size_t i = 0; i < n; ++i) body->noteKey(i, keyBit(body->data[i].key));
        } else {
            body->withoutFilter();
        }
        v = Builder::object(body);
    } else {
        ArrayBody* body = arena_.newArray(n);
        for (std::size_t i = 0; i < n; ++i) body->data[i] = values_[o.first + i].value;
        body->size = n;
        v = Builder::array(body);
    }
    values_.resize(o.first);
    if (open_.empty()) {
        arena_.top = v;
    } else {
        values_.push_back(Member{o.key, v});
    }
}

Status Reader::run() {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return fail("the text is not a JSON object");
    // After a value (or an opening bracket), the next token decides what comes.
    std::string_view key;
    for (;;) {
        // Expect a value, preceded by a key inside objects.
        const bool inObject = !open_.empty() && open_.back().object;
        if (inObject) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') return fail("expected a key");
            if (Status s = readString(key); !s.ok()) return s;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return fail("expected ':'");
            ++p_;
        } else {
            key = {};
        }
        skipSpace();
        if (p_ == end_) return fail("unexpected end of text");
        const unsigned char c = *p_;
        Value v;
        if (c == '{' || c == '[') {
            ++p_;
            open_.push_back(Open{c == '{', values_.size(), key});
            skipSpace();
            const unsigned char closer = c == '{' ? '}' : ']';
            if (p_ != end_ && *p_ == closer) {
                ++p_;
                close();
            } else {
                continue;
            }
        } else {
            if (c == '"') {
                std::string_view s;
                if (Status st = readString(s); !st.ok()) return st;
                v = Builder::bytes(Kind::String, s);
            } else if (c == '-' || isDigit(c)) {
                double d;
                if (Status st = readNumber(d); !st.ok()) return st;
                v = Builder::number(d);
            } else if (literal("true")) {
                v = Builder::boolean(true);
            } else if (literal("false")) {
                v = Builder::boolean(false);
            } else if (literal("null")) {
                v = Builder::null();
            } else {
                return fail("invalid value");
            }
            if (open_.empty()) return fail("the text is not a JSON object");
            values_.push_back(Member{key, v});
        }
        // After a value: a comma continues the container, a bracket closes it (and maybe more).
        for (;;) {
            if (open_.empty()) {
                skipSpace();
                if (p_ != end_) return fail("text after the object");
                return {};
            }
            skipSpace();
            if (p_ == end_) return fail("unexpected end of text");
            const bool object = open_.back().object;
            if (*p_ == ',') {
                ++p_;
                break;
            }
            if (*p_ == (object ? '}' : ']')) {
                ++p_;
                close();
                continue;
            }
            return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
    }
}

}  // namespace

Result<Document> readDocument(std::string_view text) {
    Document doc;
    alignas(std::max_align_t) std::byte scratchArea[4096];
    std::pmr::monotonic_buffer_resource scratch(scratchArea, sizeof scratchArea);
    Reader reader(text, Builder::arena(doc), &scratch);
    if (Status s = reader.run(); !s.ok()) return Error{s.text()};
    return doc;
}

}  // namespace tapcat::document
