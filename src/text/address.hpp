// Text of an IPv4 or IPv6 address given as its raw bytes, shared by the document printer and the
// full writer so that both give the same text for the same 4 or 16 bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace tapcat::text {

// The longest address text: eight groups of four digits and seven colons.
inline constexpr std::size_t kMaxAddressText = 39;

// Writes the text of a 4-byte or 16-byte address to dst (room for kMaxAddressText characters)
// and returns its length; any other length writes nothing and returns 0.
//  - 4 bytes, and 16 bytes that are ten zeros, FF FF and an IPv4 address: dotted decimal.
//  - other 16 bytes: eight lower-case hexadecimal groups without leading zeros; the longest run of
//    two or more zero groups (the leftmost of equally long runs) becomes "::".
std::size_t writeAddressText(char* dst, std::string_view bytes);

}  // namespace tapcat::text
