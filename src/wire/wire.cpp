#include "wire/wire.hpp"

#include <cctype>

namespace tapcat::wire {

std::string FailureText(const Failure& failure) {
    switch (failure.code) {
        case Code::kOk:
            return {};
        case Code::kIntOverflow:
            return std::string(kIntOverflowText);
        case Code::kInvalidLength:
            return std::string(kInvalidLengthText);
        case Code::kUnexpectedEOF:
            return std::string(kUnexpectedEOFText);
        case Code::kEndGroup:
            return "proto: " + std::string(failure.name) + ": wiretype end group for non-group";
        case Code::kIllegalTag:
            return "proto: " + std::string(failure.name) + ": illegal tag " +
                   std::to_string(failure.a) + " (wire type " + std::to_string(failure.b) + ")";
        case Code::kWrongWireType: {
            // The field is named as its generated member would be: first letter in upper case.
            std::string field(failure.name);
            if (!field.empty()) field[0] = static_cast<char>(std::toupper(field[0]));
            return "proto: wrong wireType = " + std::to_string(failure.a) + " for field " + field;
        }
        case Code::kIllegalWireType:
            return "proto: illegal wireType " + std::to_string(failure.a);
        case Code::kRequiredNotSet:
            return "proto: required field \"" + std::string(failure.name) + "\" not set";
    }
    return {};
}

namespace {

// ReadVarint at offset `pos` of `range`, by offset rather than by pointer because skipped lengths
// may point far past the range (which is then an unexpected EOF).
bool ReadVarintAt(std::span<const uint8_t> range, uint64_t& pos, uint64_t& out, Failure& failure) {
    if (pos >= range.size()) {
        failure.code = Code::kUnexpectedEOF;
        return false;
    }
    const uint8_t* p = range.data() + pos;
    if (!ReadVarint(p, range.data() + range.size(), out, failure)) return false;
    pos = static_cast<uint64_t>(p - range.data());
    return true;
}

}  // namespace

bool Skip(std::span<const uint8_t> range, uint64_t& length, Failure& failure) {
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t pos = 0;
    // Open groups. A group ends at the first end-group key, whatever its field number; inside a
    // group every other key starts a field measured the same way, so counting suffices.
    uint64_t depth = 0;
    for (;;) {
        uint64_t key;
        if (!ReadVarintAt(range, pos, key, failure)) return false;
        switch (static_cast<uint32_t>(key & 7)) {
            case kVarint: {
                uint64_t ignored;
                if (!ReadVarintAt(range, pos, ignored, failure)) return false;
                break;
            }
            case kFixed64:
                pos += 8;
                break;
            case kLengthDelimited: {
                uint64_t raw;
                if (!ReadVarintAt(range, pos, raw, failure)) return false;
                // A length at or above 2^63 is negative as a signed number; an end beyond the
                // largest signed offset cannot be a position either.
                if (raw > kMaxOffset || raw > kMaxOffset - pos) {
                    failure.code = Code::kInvalidLength;
                    return false;
                }
                pos += raw;
                break;
            }
            case kStartGroup:
                ++depth;
                break;
            case kEndGroup:
                if (depth > 0) --depth;
                break;
            case kFixed32:
                pos += 4;
                break;
            default:
                failure.code = Code::kIllegalWireType;
                failure.a = static_cast<int32_t>(key & 7);
                return false;
        }
        if (depth == 0) {
            length = pos;
            return true;
        }
        // Inside a group the next key must exist; a field that claimed bytes beyond the range
        // fails here.
    }
}

}  // namespace tapcat::wire
