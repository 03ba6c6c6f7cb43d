// A whole frame through the renderers, the way the main loop drives them. Properties:
//  - both renderers either fail with the decoding text (offset, reason, frame length and the
//    payload dump, ending in a line feed) or yield a document;
//  - such a document prints in both layouts, unless an address leaf of the classic renderer has
//    a length other than 0, 4 or 16; the full renderer never fails otherwise (its form always
//    reads back, and it has no address leaves);
//  - what prints is an object that an independent strict JSON parser accepts (so valid UTF-8
//    too), with "_offset" and "_pblen" as given, and the same value in both layouts;
//  - both renderers accept and refuse the same payloads;
//  - printing one line holds no line feed, so that -L gives one document per line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "document/layout.hpp"
#include "reference/render.hpp"
#include "render/render.hpp"
#include "strict_json.hpp"

using namespace tapcat;

namespace {

void check(bool ok, const char* what = "") {
    if (!ok) {
        std::fprintf(stderr, "render_fuzz: %s\n", what);
        __builtin_trap();
    }
}

struct Rendered {
    bool decoded = false;
    std::optional<fuzz::Json> value;  // set when a document printed
};

Rendered renderWith(const std::vector<uint8_t>& frame, const RenderForm& form) {
    Result<std::string> text = renderFrame(frame, 1234, form);
    if (!text.ok()) {
        const std::string& e = text.error().text;
        bool decoding = e.rfind("offset 1234: ", 0) == 0 && !e.empty() && e.back() == '\n';
        bool address = !form.full && e.find(": invalid IP address") != std::string::npos;
        check(decoding || address, "the only failures are decoding and address ones");
        return {.decoded = !decoding, .value = std::nullopt};
    }
    if (form.layout == document::Layout::OneLine)
        check(text->find('\n') == std::string::npos, "one line with -L");
    std::optional<fuzz::Json> value = fuzz::strictJson(*text);
    check(value && value->is_object(), "the document is strictly valid JSON");
    check(value->at("_offset") == 1234 && value->at("_pblen") == frame.size() - 2,
          "offset and payload length");
    return {.decoded = true, .value = std::move(value)};
}

// Renders in both layouts; they must agree on everything.
Rendered bothLayouts(const std::vector<uint8_t>& frame, bool full) {
    Rendered line = renderWith(frame, RenderForm{full, document::Layout::OneLine});
    Rendered tree = renderWith(frame, RenderForm{full, document::Layout::Indented});
    check(line.decoded == tree.decoded && line.value == tree.value, "both layouts hold the same");
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    std::vector<uint8_t> frame{uint8_t(size >> 8), uint8_t(size)};
    frame.insert(frame.end(), data, data + size);
    const bool decoded = bothLayouts(frame, false).decoded;
    check(bothLayouts(frame, true).decoded == decoded, "both renderers accept alike");
    return 0;
}
