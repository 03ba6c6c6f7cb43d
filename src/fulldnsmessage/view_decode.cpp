/*
 * Clears a reused view message, then decodes the payload into it through the generic wire codec.
 */
#include "fulldnsmessage/view_decode.hpp"

#include "wire/codec.hpp"
#include "wire/kept.hpp"

namespace tapcat::fulldnsmessage::view {

Status Unmarshal(FullPBDNSMessage& m, std::span<const uint8_t> payload) {
    wire::Empty(m);
    return wire::Unmarshal(m, payload);
}

}  // namespace tapcat::fulldnsmessage::view
