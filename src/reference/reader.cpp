// The document reader: one pass over the text with an explicit stack instead of recursion, so that
// no nesting depth can exhaust the call stack. Values of an open container wait on a scratch stack
// and move into the arena, exactly sized, when the container closes. A text that breaks the
// grammar anywhere yields an error and no document.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "reference/document.hpp"
#include "reference/internal.hpp"
#include "text/json_read.hpp"
#include "text/json_scan.hpp"

namespace tapcat::document {

namespace {

Error readError(std::string_view what, std::size_t offset) {
    return Error{"reading JSON failed: " + std::string(what) + " at offset " +
                 std::to_string(offset)};
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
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
        while (p_ != end_ && text::isJsonSpace(*p_)) ++p_;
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
    const unsigned char* q = text::plainRun(p_, end_);
    if (q != end_ && *q == '"') {
        out = arena_.copy({reinterpret_cast<const char*>(p_), static_cast<std::size_t>(q - p_)});
        p_ = q + 1;
        return {};
    }
    buf_.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(q - p_));
    p_ = q;
    switch (text::readJsonString(p_, end_, buf_)) {
        case text::JsonStringFault::None:
            break;
        case text::JsonStringFault::Unterminated:
            return fail("unterminated string");
        case text::JsonStringFault::ControlCharacter:
            return fail("control character in string");
        case text::JsonStringFault::BadEscape:
            return fail("invalid escape in string");
        case text::JsonStringFault::BadUnicodeEscape:
            return fail("invalid \\u escape in string");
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
