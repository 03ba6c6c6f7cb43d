// Decoding a full-family payload into its view type (fulldnsmessage/view.hpp), for readers that
// render a message and drop it while holding the frame: byte strings are not copied out of the
// payload, and lists keep their capacity from one message to the next.
//
//   view::FullPBDNSMessage msg;  // kept across frames
//   for each frame: if (Status s = view::Unmarshal(msg, payload); !s.ok()) ...; render msg;
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "fulldnsmessage/view.hpp"  // IWYU pragma: export

namespace tapcat::fulldnsmessage::view {

// Empties `m` and decodes `payload` into it. Accepts exactly the payloads that
// fulldnsmessage::FullPBDNSMessage::Unmarshal accepts and fails on the others with the same
// text. On success every field reads as it would in the model, byte strings referring into
// `payload` (valid while it lives unchanged). On failure `m` is partly filled and must not be
// read; the next Unmarshal empties it.
//
// Every list keeps its capacity, the ones inside question, response and the elements of a list
// of messages included (wire::KeptList), so a steady stream decodes without allocating.
Status Unmarshal(FullPBDNSMessage& m, std::span<const uint8_t> payload);
// The message would refer into a buffer that dies with the call.
Status Unmarshal(FullPBDNSMessage& m, std::vector<uint8_t>&& payload) = delete;

}  // namespace tapcat::fulldnsmessage::view
