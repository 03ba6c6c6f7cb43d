// Address text of raw address bytes of any length, as the full JSON form writes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "text/address.hpp"

namespace tapcat::fulldnsmessage {

// Room for the text of any 4- or 16-byte address, and for the "?" form of up to 19 bytes.
inline constexpr std::size_t kIPScratchSize = 39;

// The room that IPText needs for an address of n bytes: its "?" form is 2n + 1 characters long,
// other texts are at most as long as the longest address text.
constexpr std::size_t IPTextRoom(std::size_t n) {
    return std::max(text::kMaxAddressText, 2 * n + 1);
}

// Writes the address text of addr at d, which has room for IPTextRoom(addr.size()) characters,
// and returns the end of what it wrote:
//  - no bytes: "<nil>";
//  - 4 bytes, or 16 bytes holding an IPv4-mapped address: dotted decimal ("192.0.2.1");
//  - other 16 bytes: IPv6 text with the longest run of zero groups as "::" ("2001:db8::1");
//  - any other length: "?" and the hexadecimal text of the bytes ("?0102030405").
char* IPText(char* d, std::string_view addr);

// The same text, written from the first byte of scratch when it fits there. A longer one (the "?"
// form of 20 or more bytes) is built in spill instead; nothing is ever written past scratch.
// The result views scratch or spill.
std::string_view IPToString(std::string_view addr, std::span<char> scratch, std::string& spill);

// The same text as a new string.
std::string IPToString(std::string_view addr);

}  // namespace tapcat::fulldnsmessage
