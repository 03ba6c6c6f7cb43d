// A whole frame through the renderers, the way the main loop drives them. Properties:
//  - the default renderer either fails with the decoding text (offset, reason, frame length and
//    the payload dump, ending in a line feed) or yields a document;
//  - such a document prints in both layouts, unless an address leaf has a length other than 0,
//    4 or 16; what prints is valid UTF-8 and reads back as JSON that prints the same;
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

void renderWith(const std::vector<uint8_t>& frame, const Options& options) {
    Result<std::string> text = renderFrame(frame, 1234, options);
    if (!text.ok()) {
        const std::string& e = text.error().text;
        bool decoding = e.rfind("offset 1234: ", 0) == 0 && !e.empty() && e.back() == '\n';
        bool address = e.find(": invalid IP address") != std::string::npos;
        check(decoding || address);
        return;
    }
    check(text::isValidUtf8(*text));
    if (options.linesOut) check(text->find('\n') == std::string::npos);
    Result<document::Document> back = document::readDocument(*text);
    check(back.ok());
    Result<std::string> again = document::print(
        *back, options.linesOut ? document::Layout::OneLine : document::Layout::Indented);
    check(again.ok() && *again == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    std::vector<uint8_t> frame{uint8_t(size >> 8), uint8_t(size)};
    frame.insert(frame.end(), data, data + size);
    Options options;
    options.linesOut = true;
    renderWith(frame, options);
    options.linesOut = false;
    renderWith(frame, options);
    return 0;
}
