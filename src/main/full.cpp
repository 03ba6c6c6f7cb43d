/*
 * Answers every call with the same error Result, whatever the frame or offset.
 */
#include "main/full.hpp"

namespace tapcat {

Result<document::Document> unmarshalQuarryRelay(std::span<const uint8_t>, int64_t) {
    return Error{"the full JSON form (-d) is not available yet"};
}

}  // namespace tapcat
