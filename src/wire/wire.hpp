// Protocol-buffer wire primitives shared by both message families: keys, varints, lengths, the
// failure value a decode reports, and the one skipper for fields a message does not define.
//
// Decoding works on raw pointers into a borrowed byte range and reports failure through a small
// trivially copyable `Failure`, so the hot path never builds a string; the text is made once, when
// a decode entry point turns the failure into a `tapcat::Error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tapcat::wire {

// Wire types of a key's low three bits.
inline constexpr uint32_t kVarint = 0;
inline constexpr uint32_t kFixed64 = 1;
inline constexpr uint32_t kLengthDelimited = 2;
inline constexpr uint32_t kStartGroup = 3;
inline constexpr uint32_t kEndGroup = 4;
inline constexpr uint32_t kFixed32 = 5;

// A varint never has more than this many bytes; a longer one is an integer overflow.
inline constexpr int kMaxVarintBytes = 10;

// The fixed texts every decoder may return.
inline constexpr std::string_view kIntOverflowText = "proto: integer overflow";
inline constexpr std::string_view kInvalidLengthText =
    "proto: negative length found during unmarshaling";
inline constexpr std::string_view kUnexpectedEOFText = "unexpected EOF";

// Why a decode stopped. The names and numbers it needs for its text travel with it.
enum class Code : uint8_t {
    kOk,
    kIntOverflow,
    kInvalidLength,
    kUnexpectedEOF,
    kEndGroup,         // `name` is the message's name
    kIllegalTag,       // `name` is the message's name; a = field number, b = wire type
    kWrongWireType,    // `name` is the field's schema name; a = wire type
    kIllegalWireType,  // a = wire type (6 or 7)
    kRequiredNotSet,   // `name` is the field's schema name
};

struct Failure {
    Code code = Code::kOk;
    int32_t a = 0;
    int32_t b = 0;
    std::string_view name;  // always a static schema or message name
};

// The user-visible text of a failure (the wording is part of the output).
std::string FailureText(const Failure& failure);

inline Error ToError(const Failure& failure) {
    return Error{FailureText(failure)};
}

// Reads one varint at `p`, never past `end`. Checks, before each byte and in this order, that
// fewer than ten bytes were read (else integer overflow) and that a byte remains (else unexpected
// EOF). Bits beyond the 64th are dropped. On success advances `p`.
inline bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out, Failure& failure) {
    if (p < end && *p < 0x80) [[likely]] {
        out = *p++;
        return true;
    }
    const uint8_t* q = p;
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        if (shift >= 64) {
            failure.code = Code::kIntOverflow;
            return false;
        }
        if (q >= end) {
            failure.code = Code::kUnexpectedEOF;
            return false;
        }
        const uint8_t b = *q++;
        value |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) break;
    }
    out = value;
    p = q;
    return true;
}

// Reads the length of a length-delimited value and checks it against the range: a negative
// length, or one whose end offset (counted from `begin`) would pass the largest signed 64-bit
// number, is an invalid length; one that ends beyond `end` is an unexpected EOF. On success
// `valueEnd` is the end of the value and `p` its start.
inline bool ReadLength(const uint8_t* begin, const uint8_t*& p, const uint8_t* end,
                       const uint8_t*& valueEnd, Failure& failure) {
    uint64_t raw;
    if (!ReadVarint(p, end, raw, failure)) return false;
    const auto length = static_cast<int64_t>(raw);
    const auto offset = static_cast<int64_t>(p - begin);
    if (length < 0 || length > std::numeric_limits<int64_t>::max() - offset) {
        failure.code = Code::kInvalidLength;
        return false;
    }
    if (length > end - p) {
        failure.code = Code::kUnexpectedEOF;
        return false;
    }
    valueEnd = p + length;
    return true;
}

// Measures one complete field that starts at the beginning of `range`, key included, and returns
// its length in `length`. Groups are measured iteratively with a count of open groups, so no
// input can exhaust the stack. The length may point past the end of `range` (the caller checks
// that); a length that cannot be a signed 64-bit offset is an invalid length. `range` must hold
// at least one byte.
bool Skip(std::span<const uint8_t> range, uint64_t& length, Failure& failure);

// The same as a value: the measured length, or the error text. The families' skippers.
inline Result<int64_t> SkipField(std::span<const uint8_t> range) {
    uint64_t length = 0;
    Failure failure;
    if (!Skip(range, length, failure)) return ToError(failure);
    return static_cast<int64_t>(length);
}

// Number of bytes of the varint of `value`.
inline constexpr int VarintSize(uint64_t value) {
    int n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// Writes the varint of `value` at `p` and returns the position after it.
inline uint8_t* WriteVarint(uint8_t* p, uint64_t value) {
    while (value >= 0x80) {
        *p++ = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    *p++ = static_cast<uint8_t>(value);
    return p;
}

inline constexpr uint64_t MakeKey(int32_t number, uint32_t wireType) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(number)) << 3) | wireType;
}

}  // namespace tapcat::wire
