#include "fulldnsmessage/net.hpp"

#include <cstring>

#include "text/address.hpp"
#include "text/hex.hpp"

namespace tapcat::fulldnsmessage {

std::string_view IPToString(std::string_view addr, std::span<char> scratch, std::string& spill) {
    constexpr std::string_view kNil = "<nil>";
    const std::size_t n = addr.size();
    if (n == 0) {
        if (scratch.size() < kNil.size()) return kNil;
        std::memcpy(scratch.data(), kNil.data(), kNil.size());
        return {scratch.data(), kNil.size()};
    }
    if (n == 4 || n == 16) {
        if (scratch.size() >= text::kMaxAddressText) {
            return {scratch.data(), text::writeAddressText(scratch.data(), addr)};
        }
        char local[text::kMaxAddressText];
        spill.assign(local, text::writeAddressText(local, addr));
        return spill;
    }
    const std::size_t len = 1 + 2 * n;
    char* dst;
    if (len <= scratch.size()) {
        dst = scratch.data();
    } else {
        spill.resize(len);
        dst = spill.data();
    }
    dst[0] = '?';
    text::writeHex(dst + 1, addr);
    return {dst, len};
}

std::string IPToString(std::string_view addr) {
    char scratch[kIPScratchSize];
    std::string spill;
    const std::string_view text = IPToString(addr, scratch, spill);
    return std::string(text);
}

}  // namespace tapcat::fulldnsmessage
