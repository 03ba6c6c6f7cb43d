// A whole frame through the renderers, the way the main loop drives them. Properties:
//  - both renderers either fail with the decoding text (offset, reason, frame length and the
//    payload dump, ending in a line feed) or yield a document;
//  - such a document prints in both layouts, unless an address leaf of the default renderer has
//    a length other than 0, 4 or 16; the full renderer never fails otherwise (its form always
//    reads back, and it has no address leaves); what prints is valid UTF-8 and reads back as
//    JSON that prints the same, but for the \ufffd escapes of raw strings of the default
//    renderer, which print as U+FFFD itself after one round trip;
//  - both renderers accept and refuse the same payloads;
//  - printing one line holds no line feed, so that -L gives one document per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "document/document.hpp"
#include "main/classic.hpp"
#include "main/options.hpp"
#include "main/render.hpp"
#include "text/utf8.hpp"

using namespace tapcat;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Returns whether the payload decoded.
bool renderWith(const std::vector<uint8_t>& frame, const Options& options) {
    Result<std::string> text = renderFrame(frame, 1234, options);
    if (!text.ok()) {
        const std::string& e = text.error().text;
        bool decoding = e.rfind("offset 1234: ", 0) == 0 && !e.empty() && e.back() == '\n';
        bool address =
            !options.quarryRelayJSON && e.find(": invalid IP address") != std::string::npos;
        check(decoding || address);
        return !decoding;
    }
    check(text::isValidUtf8(*text));
    if (options.linesOut) check(text->find('\n') == std::string::npos);
    const document::Layout layout =
        options.linesOut ? document::Layout::OneLine : document::Layout::Indented;
    Result<document::Document> back = document::readDocument(*text);
    check(back.ok());
    Result<std::string> again = document::print(*back, layout);
    check(again.ok());
    // A string the default renderer sets from raw bytes prints an invalid byte as the escape
    // \ufffd, which reads back as a valid U+FFFD and then prints as its three bytes. That is the
    // only change a round trip may make, and a second one changes nothing.
    if (*again != *text) {
        check(!options.quarryRelayJSON && text->find("\\ufffd") != std::string::npos);
        Result<document::Document> third = document::readDocument(*again);
        check(third.ok());
        Result<std::string> same = document::print(*third, layout);
        check(same.ok() && *same == *again);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    std::vector<uint8_t> frame{uint8_t(size >> 8), uint8_t(size)};
    frame.insert(frame.end(), data, data + size);
    Options options;
    options.linesOut = true;
    const bool decoded = renderWith(frame, options);
    options.linesOut = false;
    renderWith(frame, options);
    options.quarryRelayJSON = true;
    check(renderWith(frame, options) == decoded);
    options.linesOut = true;
    renderWith(frame, options);
    return 0;
}
