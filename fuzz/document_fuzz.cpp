// Properties of the document reader and printer:
//  - whatever the reader accepts prints, in both layouts, to valid UTF-8 that the reader accepts
//    again and that prints the same (printing is a fixed point after one read);
//  - any bytes stored directly as a string or key print to valid JSON that reads back as those
//    bytes with each invalid UTF-8 byte replaced by U+FFFD;
//  - typed leaves of any value either print to valid JSON or fail with an error text, and an
//    address leaf fails exactly when it is not 0, 4 or 16 bytes long.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "document/document.hpp"
#include "text/utf8.hpp"

using namespace tapcat;
using namespace tapcat::document;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        __builtin_trap();
    }
    (void)what;
}

std::string mustPrint(const Document& doc, Layout layout) {
    Result<std::string> r = print(doc, layout);
    check(r.ok(), "a document without typed leaves always prints");
    check(text::isValidUtf8(*r), "printed text is valid UTF-8");
    return std::move(*r);
}

void readAndPrint(std::string_view input) {
    Result<Document> doc = readDocument(input);
    if (!doc.ok()) return;
    const std::string line = mustPrint(*doc, Layout::OneLine);
    const std::string tree = mustPrint(*doc, Layout::Indented);

    Result<Document> again = readDocument(line);
    check(again.ok(), "the one-line text reads back");
    check(mustPrint(*again, Layout::OneLine) == line, "one-line text is a fixed point");
    check(mustPrint(*again, Layout::Indented) == tree, "indented text is a fixed point");

    Result<Document> fromTree = readDocument(tree);
    check(fromTree.ok(), "the indented text reads back");
    check(mustPrint(*fromTree, Layout::OneLine) == line, "both layouts hold the same document");
}

void buildAndPrint(std::string_view input) {
    Document doc;
    ObjectRef top = doc.root();
    top.addString(input, input);
    top.addArray("list").addString(input);
    const std::string line = mustPrint(doc, Layout::OneLine);
    Result<Document> back = readDocument(line);
    check(back.ok(), "a printed document reads back");
    std::string fixed;
    text::appendValidUtf8(fixed, input);
    const Value& t = back->top();
    check(t.members().size() == 2, "two members");
    const Value* v = t.find(fixed);
    check(v != nullptr && v->kind() == Kind::String && v->asString() == fixed,
          "key and string read back with invalid bytes replaced");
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
    check(text::isValidUtf8(*text), "printed text is valid UTF-8");
    check(readDocument(*text).ok(), "printed text reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    readAndPrint(input);
    if (input != "list") buildAndPrint(input);
    typedLeaves(input);
    return 0;
}
