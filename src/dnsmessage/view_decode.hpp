// Decoding a classic-family payload into its view type (dnsmessage/view.hpp), for readers that
// render a message and drop it while holding the frame: strings are not copied out of the
// payload, and lists keep their capacity from one message to the next.
//
//   view::PBDNSMessage msg;  // kept across frames
//   for each frame: if (Status s = view::Unmarshal(msg, payload); !s.ok()) ...; render msg;
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "dnsmessage/view.hpp"  // IWYU pragma: export

namespace tapcat::dnsmessage::view {

// Empties `m` and decodes `payload` into it. Accepts exactly the payloads that
// dnsmessage::PBDNSMessage::Unmarshal accepts and fails on the others with the same text. On
// success every field reads as it would in the model, byte strings referring into `payload`
// (valid while it lives unchanged), fields the schema does not define dropped. On failure `m` is
// partly filled and must not be read; the next Unmarshal empties it.
//
// Lists keep their capacity, also those inside a question or a response, which stay in place
// while absent (wire::Kept), and those inside the elements of a list of messages
// (wire::KeptList), so a steady stream decodes without allocating.
Status Unmarshal(PBDNSMessage& m, std::span<const uint8_t> payload);
// The message would refer into a buffer that dies with the call.
Status Unmarshal(PBDNSMessage& m, std::vector<uint8_t>&& payload) = delete;

}  // namespace tapcat::dnsmessage::view
