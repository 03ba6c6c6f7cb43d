// Properties of the full form's writer primitives, for any bytes:
//  - escaped text holds only bytes 0x20 to 0x7F and, as a key and as a value, reads back through
//    the document reader as the input with each invalid UTF-8 byte replaced by U+FFFD;
//  - field writers always leave well-formed JSON once the last comma is trimmed;
//  - address text never writes past its scratch area and JSONWriteIP writes that same text;
//  - the input, decoded as a full message, has a full JSON form made of bytes 0x20 to 0x7F that
//    the document reader always reads, appended after what the buffer held; without the trace
//    flag it is the same text up to where "trace" would begin, and "trace" is its only member
//    that depends on the flag.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "document/document.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "fulldnsmessage/json.hpp"
#include "fulldnsmessage/net.hpp"
#include "text/utf8.hpp"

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
    Result<document::Document> doc = document::readDocument(std::string_view(withTrace).substr(1));
    check(doc.ok());
    const document::Value& top = doc->top();
    check(top.find("question") != nullptr &&
          top.find("question")->kind() == document::Kind::Object);
    check(top.find("response") != nullptr &&
          top.find("response")->kind() == document::Kind::Object);
    const document::Value* trace = top.find("trace");
    check((trace != nullptr) == !msg.trace.empty());
    if (trace != nullptr) check(trace->items().size() == msg.trace.size());
    const document::Value* meta = top.find("meta");
    check((meta != nullptr) == !msg.meta.empty());

    const std::string without = SerializeToJSON(msg, std::string(), false);
    check(document::readDocument(without).ok());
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

    Result<document::Document> doc = document::readDocument(buf);
    check(doc.ok());
    std::string fixed;
    text::appendValidUtf8(fixed, input);
    const document::Value* inner = doc->top().find(fixed);
    check(inner != nullptr);
    check(inner->find("s") != nullptr && inner->find("s")->asString() == fixed);

    char area[kIPScratchSize + 16];
    std::memset(area, '#', sizeof area);
    std::string spill;
    const std::string_view ip = IPToString(input, std::span<char>(area, kIPScratchSize), spill);
    for (std::size_t i = kIPScratchSize; i < sizeof area; ++i) check(area[i] == '#');
    check(inner->find("a")->asString() == ip);

    checkForm(std::span<const std::uint8_t>(data, size));
    return 0;
}
