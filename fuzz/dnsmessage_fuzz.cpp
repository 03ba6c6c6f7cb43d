// Decoder fuzzing. Beyond not crashing: whatever decodes re-encodes, with Size() matching, to
// bytes that decode to the same message and re-encode to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "dnsmessage/dnsmessage.hpp"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "dnsmessage_fuzz: %s\n", what);
        std::abort();
    }
}

template <class M>
void RoundTrip(std::span<const uint8_t> payload) {
    M first;
    if (!first.Unmarshal(payload).ok()) return;
    (void)first.String();
    auto bytes = first.Marshal();
    Check(bytes.ok(), "a decoded message does not encode");
    Check(static_cast<int64_t>(bytes->size()) == first.Size(), "Size differs from the encoding");
    M second;
    Check(second.Unmarshal(*bytes).ok(), "an encoding does not decode");
    Check(second == first, "decode after encode changes the message");
    auto again = second.Marshal();
    Check(again.ok() && *again == *bytes, "encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> payload(data, size);
    RoundTrip<tapcat::dnsmessage::PBDNSMessage>(payload);
    RoundTrip<tapcat::dnsmessage::PBDNSMessageList>(payload);
    return 0;
}
