// Decoder fuzzing of both message families. Beyond not crashing:
// - whatever decodes re-encodes, with Size() matching, to bytes that decode to the same message
//   (and, for the classic family, re-encode to the same bytes);
// - the classic and the full decoder accept and reject alike, with the same text once the
//   top-level message names are mapped, and agree on every value where their models overlap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "dnsmessage/dnsmessage.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "overlap.hpp"

namespace {

using tapcat::Status;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "dnsmessage_fuzz: %s\n", what.c_str());
        std::abort();
    }
}

std::vector<uint8_t> Encode(const auto& m) {
    if constexpr (requires { m.Marshal().ok(); }) {
        auto bytes = m.Marshal();
        if (!bytes.ok()) Check(false, "a decoded message does not encode: " + bytes.error().text);
        return std::move(*bytes);
    } else {
        return m.Marshal();
    }
}

template <class M>
void RoundTrip(const M& first) {
    (void)first.String();
    const std::vector<uint8_t> bytes = Encode(first);
    Check(static_cast<int64_t>(bytes.size()) == first.Size(), "Size differs from the encoding");
    M second;
    const Status status = second.Unmarshal(bytes);
    Check(status.ok(), "an encoding does not decode: " + status.text());
    Check(second == first, "decode after encode changes the message");
    Check(Encode(second) == bytes, "encoding is not stable");
}

// "proto: FullPBDNSMessage: ..." and "proto: FullPBDNSMessageList: ..." with the classic names.
std::string StandardNames(const std::string& text) {
    const std::string prefix = "proto: Full";
    if (text.rfind(prefix + "PBDNSMessage", 0) == 0) return "proto: " + text.substr(prefix.size());
    return text;
}

template <class S, class F>
void Both(std::span<const uint8_t> payload) {
    S standard;
    F full;
    const Status s = standard.Unmarshal(payload);
    const Status f = full.Unmarshal(payload);
    Check(s.ok() == f.ok(), "acceptance differs: " + s.text() + " / " + f.text());
    if (!s.ok()) {
        Check(StandardNames(f.text()) == s.text(), "texts differ: " + s.text() + " / " + f.text());
        return;
    }
    std::string where;
    Check(tapcat::fulldnsmessage::SameAsStandard(standard, full, where),
          "values differ at " + where);
    RoundTrip(standard);
    RoundTrip(full);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> payload(data, size);
    Both<tapcat::dnsmessage::PBDNSMessage, tapcat::fulldnsmessage::FullPBDNSMessage>(payload);
    Both<tapcat::dnsmessage::PBDNSMessageList, tapcat::fulldnsmessage::FullPBDNSMessageList>(
        payload);
    return 0;
}
