// Properties of the full form's writer primitives, for any bytes:
//  - escaped text holds only bytes 0x20 to 0x7F and, as a key and as a value, reads back through
//    an independent strict JSON parser as the input with each invalid UTF-8 byte replaced by
//    U+FFFD;
//  - field writers always leave well-formed JSON once the last comma is trimmed, holding the
//    text, hexadecimal text, number and bool that they were given;
//  - address text never writes past its scratch area and JSONWriteIP writes that same text;
//  - the input, decoded as a full message, has a full JSON form made of bytes 0x20 to 0x7F that
//    the strict parser always accepts, appended after what the buffer held; without the trace
//    flag it is the same text up to where "trace" would begin, and "trace" is its only member
//    that depends on the flag.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fulldnsmessage/fulldnsmessage.hpp"
#include "fulldnsmessage/net.hpp"
#include "reference/full_json.hpp"
#include "strict_json.hpp"

using namespace tapcat;
using namespace tapcat::fulldnsmessage;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void checkForm(std::span<const std::uint8_t> payload) {
    FullPBDNSMessage msg;
    if (!msg.Unmarshal(payload).ok()) return;

    const std::string withTrace = SerializeToJSON(msg, "[", true);
    check(withTrace.rfind("[{\"type\":", 0) == 0 && withTrace.back() == '}');
    for (unsigned char c : withTrace) check(c >= 0x20 && c <= 0x7F);
    const std::optional<fuzz::Json> top = fuzz::strictJson(std::string_view(withTrace).substr(1));
    check(top && top->is_object());
    check(top->contains("question") && top->at("question").is_object());
    check(top->contains("response") && top->at("response").is_object());
    check(top->contains("trace") == !msg.trace.empty());
    if (!msg.trace.empty()) check(top->at("trace").size() == msg.trace.size());
    check(top->contains("meta") == !msg.meta.empty());

    const std::string without = SerializeToJSON(msg, std::string(), false);
    check(fuzz::strictJson(without).has_value());
    const std::string_view body = std::string_view(without).substr(0, without.size() - 1);
    check(std::string_view(withTrace).substr(1, body.size()) == body);
    if (msg.trace.empty()) check(withTrace.substr(1) == without);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string escaped;
    JSONWriteEscapedBytes(escaped, input);
    for (unsigned char c : escaped) check(c >= 0x20 && c <= 0x7F);

    std::string buf = "{\"";
    JSONWriteEscapedBytes(buf, input);
    buf += "\":{";
    JSONWriteBytes(buf, "s", input);
    JSONWriteHex(buf, "h", input);
    JSONWriteID(buf, "i", input);
    JSONWriteIP(buf, "a", input);
    JSONWriteUint64(buf, "n", size);
    JSONWriteBool(buf, "b", size % 2 == 0);
    JSONTrimComma(buf);
    buf += "}}";

    const std::optional<fuzz::Json> doc = fuzz::strictJson(buf);
    check(doc && doc->is_object() && doc->size() == 1);
    const std::string fixed = fuzz::validUtf8(input);
    check(doc->contains(fixed));
    const fuzz::Json& inner = doc->at(fixed);
    check(inner.contains("s") && inner.at("s") == fixed);
    std::string hex;
    for (unsigned char c : input) hex += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
    check(inner.contains("h") && inner.at("h") == hex);
    check(inner.contains("n") && inner.at("n") == size);
    check(inner.contains("b") && inner.at("b") == (size % 2 == 0));

    char area[kIPScratchSize + 16];
    std::memset(area, '#', sizeof area);
    std::string spill;
    const std::string_view ip = IPToString(input, std::span<char>(area, kIPScratchSize), spill);
    for (std::size_t i = kIPScratchSize; i < sizeof area; ++i) check(area[i] == '#');
    check(inner.contains("a") && inner.at("a") == ip);

    checkForm(std::span<const std::uint8_t>(data, size));
    return 0;
}
