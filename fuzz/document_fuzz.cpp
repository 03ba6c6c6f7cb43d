// Properties of the document reader and printer, judged by an independent strict JSON parser:
//  - the reader accepts exactly the texts whose repaired form the strict parser accepts as an
//    object, and reads the same values. The repaired form makes the reader's two documented
//    leniencies explicit: each invalid UTF-8 byte becomes U+FFFD and each lone or unpaired
//    surrogate escape in a string becomes \ufffd; a strict parser refuses both in the original;
//  - whatever the reader accepts prints, in both layouts, to strictly valid JSON that holds the
//    document's values;
//  - any bytes stored directly as a string or key print to strictly valid JSON that holds those
//    bytes with each invalid UTF-8 byte replaced by U+FFFD;
//  - typed leaves of any value either print to strictly valid JSON or fail with an error text,
//    and an address leaf fails exactly when it is not 0, 4 or 16 bytes long.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "document/layout.hpp"
#include "reference/document.hpp"
#include "strict_json.hpp"

using namespace tapcat;
using namespace tapcat::document;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "document_fuzz: %s\n", what);
        __builtin_trap();
    }
}

std::string mustPrint(const Document& doc, Layout layout) {
    Result<std::string> r = print(doc, layout);
    check(r.ok(), "a document without typed leaves always prints");
    return std::move(*r);
}

// The code unit of a \uXXXX escape at s[i], or -1.
long escapeAt(std::string_view s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const char c = s[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The text with the reader's repairs made in the text itself. Both keep a text's grammar: an
// invalid byte outside a string stays invalid as U+FFFD, and one escape replaces another.
std::string repaired(std::string_view input) {
    const std::string s = fuzz::validUtf8(input);
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '"') inString = !inString;
        if (!inString || s[i] != '\\') {
            out += s[i++];
            continue;
        }
        const long unit = escapeAt(s, i);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const long next = high ? escapeAt(s, i + 6) : -1;
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(s, i, 12);
            i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(s, i, 2);  // any other escape, or a backslash at the end
            i += 2;
        }
    }
    return out;
}

void readAndPrint(std::string_view input) {
    Result<Document> doc = readDocument(input);
    const std::optional<fuzz::Json> strict = fuzz::strictJson(repaired(input));
    const bool object = strict && strict->is_object();
    check(doc.ok() == object, "the reader accepts what a strict parser accepts");
    if (!doc.ok()) return;
    check(fuzz::sameValue(doc->top(), *strict), "the reader reads what a strict parser reads");

    for (Layout layout : {Layout::OneLine, Layout::Indented}) {
        const std::optional<fuzz::Json> printed = fuzz::strictJson(mustPrint(*doc, layout));
        check(printed && fuzz::sameValue(doc->top(), *printed),
              "the printed text holds the document");
    }
}

void buildAndPrint(std::string_view input) {
    Document doc;
    ObjectRef top = doc.root();
    top.addString(input, input);
    top.addArray("list").addString(input);
    const std::optional<fuzz::Json> back = fuzz::strictJson(mustPrint(doc, Layout::OneLine));
    check(back && back->is_object() && back->size() == 2, "a printed document is valid JSON");
    const std::string fixed = fuzz::validUtf8(input);
    check(back->contains(fixed) && back->at(fixed) == fixed,
          "key and string read back with invalid bytes replaced");
    check(back->at("list") == fuzz::Json::array({fixed}), "an array element reads back alike");
}

void typedLeaves(std::string_view input) {
    Document doc;
    ObjectRef top = doc.root();
    top.setAddress("address", input.substr(0, 32));
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    if (input.size() >= 12) {
        std::memcpy(&seconds, input.data(), 8);
        std::memcpy(&nanos, input.data() + 8, 4);
    }
    top.setTime("time", seconds, nanos);
    top.setInteger("integer", seconds);
    Result<std::string> text = print(doc, Layout::Indented);
    const std::size_t n = std::min<std::size_t>(input.size(), 32);
    if (!text.ok()) {
        check(!text.error().text.empty(), "a failure has a text");
        if (n != 0 && n != 4 && n != 16) return;
        // With a valid address only an out-of-range time may fail; it must fail alone.
        top.setAddress("address", "");
        top.setTime("time", 0, 0);
        check(print(doc, Layout::Indented).ok(), "the time was the only cause");
        return;
    }
    check(n == 0 || n == 4 || n == 16, "other address lengths fail");
    const std::optional<fuzz::Json> back = fuzz::strictJson(*text);
    check(back && back->is_object() && back->contains("integer") && back->at("integer") == seconds,
          "printed text is valid JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    readAndPrint(input);
    if (input != "list") buildAndPrint(input);
    typedLeaves(input);
    return 0;
}
