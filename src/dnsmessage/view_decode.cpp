/*
 * Empties the message before decoding the payload into it, so values from an earlier payload
 * cannot mix in.
 */
#include "dnsmessage/view_decode.hpp"

#include "wire/codec.hpp"
#include "wire/kept.hpp"

namespace tapcat::dnsmessage::view {

Status Unmarshal(PBDNSMessage& m, std::span<const uint8_t> payload) {
    wire::Empty(m);
    return wire::Unmarshal(m, payload);
}

}  // namespace tapcat::dnsmessage::view
