/*
 * Turns raw address bytes into text through one writer, IPText, which branches on the length
 * alone. Both IPToString forms ask IPTextRoom for the room first, because the writer checks no
 * bounds, and take the length from the end pointer it returns.
 */
#include "fulldnsmessage/net.hpp"

#include <cstring>

#include "text/hex.hpp"

namespace tapcat::fulldnsmessage {

char* IPText(char* d, std::string_view addr) {
    constexpr std::string_view kNil = "<nil>";
    const std::size_t n = addr.size();
    if (n == 0) {
        std::memcpy(d, kNil.data(), kNil.size());
        return d + kNil.size();
    }
    if (n == 4 || n == 16) return d + text::writeAddressText(d, addr);
    *d++ = '?';
    return text::writeHex(d, addr);
}

std::string_view IPToString(std::string_view addr, std::span<char> scratch, std::string& spill) {
    const std::size_t room = IPTextRoom(addr.size());
    if (room <= scratch.size()) {
        return {scratch.data(),
                static_cast<std::size_t>(IPText(scratch.data(), addr) - scratch.data())};
    }
    // The "?" form of 20 or more bytes, or any text when the area is smaller than kIPScratchSize.
    spill.resize(room);
    // The first resize gives the writer its full room, this one cuts to what was written. 20 bytes
    // need 2 * 20 + 1 = 41 characters.
    spill.resize(static_cast<std::size_t>(IPText(spill.data(), addr) - spill.data()));
    return spill;
}

std::string IPToString(std::string_view addr) {
    std::string text(IPTextRoom(addr.size()), '\0');
    text.resize(static_cast<std::size_t>(IPText(text.data(), addr) - text.data()));
    return text;
}

}  // namespace tapcat::fulldnsmessage
