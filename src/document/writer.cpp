/*
 * Appends a document's values and layout straight to the caller's buffer. Value methods get a
 * write position from beforeValue(), with enough room reserved for the longest result, write
 * through the raw pointer and then commit its end. The separators come from three pieces of shared
 * state: the nesting depth, the flag that a key was just written, and the per-level empty flags.
 * Calls to begin and end containers must therefore balance.
 */
#include "document/writer.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "document/escape.hpp"
#include "document/number.hpp"
#include "document/time.hpp"
#include "text/address.hpp"
#include "text/base64.hpp"
#include "text/hex.hpp"

namespace tapcat::document {

Error timeError() {
    return Error{"printing a time value failed: year outside of range [0,9999]"};
}

Error addressError(std::string_view bytes) {
    std::string reason = "printing an address value failed: address ";
    text::appendHex(reason, bytes);
    reason += ": invalid IP address";
    return Error{std::move(reason)};
}

char* Writer::newline(char* d, std::size_t depth) const {
    if (!indented_) return d;
    *d++ = '\n';
    // Each word is eight spaces, two levels of four, so an odd depth writes past its end: depth 3
    // stores 16 spaces and returns after 12. indentRoom() reserves 8 spare bytes for this.
    for (std::size_t i = 0; i < depth; i += 2) storeWord(d + 4 * i, 0x2020202020202020);
    return d + 4 * depth;
}

char* Writer::beforeValue(std::size_t room) {
    if (afterKey_ || depth_ == 0) {
        afterKey_ = false;
        return out_.room(room);
    }
    return nextElement(room);  // an element of an array
}

void Writer::key(std::string_view k) {
    // The 2 extra bytes hold the colon and the space that endKey() adds in the indented layout.
    endKey(writeString(nextElement(stringRoom(k.size()) + 2), k));
}

char* Writer::open(char bracket) {
    char* d = beforeValue(1);
    *d++ = bracket;
    out_.commit(d);
    isEmpty(depth_) = true;
    ++depth_;
    return d;
}

void Writer::close(char bracket) {
    assert(depth_ > 0);
    --depth_;
    char* d = out_.room(indentRoom(depth_) + 1);
    // After the decrement, depth_ is the level open() marked, and also the indentation of the
    // closing bracket.
    bool& empty = isEmpty(depth_);
    if (!empty) d = newline(d, depth_);
    empty = false;  // as for the level kLevels up that may share the flag: it holds something
    *d++ = bracket;
    out_.commit(d);
}

void Writer::beginObject() {
    open('{');
}
void Writer::endObject() {
    close('}');
}
void Writer::beginArray() {
    open('[');
}
void Writer::endArray() {
    close(']');
}

void Writer::boolean(bool v) {
    out_.commit(put(beforeValue(5), v ? "true" : "false"));
}

void Writer::number(double v) {
    out_.commit(writeNumber(beforeValue(32), v));
}

void Writer::integer(std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters.
    out_.commit(writeInteger(beforeValue(20), v));
}

void Writer::string(std::string_view bytes) {
    out_.commit(writeString(beforeValue(stringRoom(bytes.size())), bytes));
}

void Writer::text(std::string_view bytes) {
    out_.commit(writeString<Invalid::Replace>(beforeValue(stringRoom(bytes.size())), bytes));
}

void Writer::plain(std::string_view ascii) {
    char* d = beforeValue(ascii.size() + 2);
    *d++ = '"';
    d = put(d, ascii);
    *d++ = '"';
    out_.commit(d);
}

void Writer::base64(std::string_view bytes) {
    char* d = beforeValue(text::base64Size(bytes.size()) + 2);
    *d++ = '"';
    d = text::writeBase64(d, bytes);
    *d++ = '"';
    out_.commit(d);
}

void Writer::hex(std::string_view bytes) {
    char* d = beforeValue(2 * bytes.size() + 2);
    *d++ = '"';
    d = text::writeHex(d, bytes);
    *d++ = '"';
    out_.commit(d);
}

void Writer::id(std::string_view bytes) {
    char* d = beforeValue(text::idTextSize(bytes.size()) + 2);
    *d++ = '"';
    d = text::writeIdText(d, bytes);
    *d++ = '"';
    out_.commit(d);
}

bool Writer::time(std::int64_t seconds, std::uint32_t nanos) {
    char* d = writeTime(beforeValue(64), seconds, nanos, times_);
    // Nothing is committed, but beforeValue() has already cleared afterKey_ or the empty flag, so
    // the caller should discard the document.
    if (d == nullptr) return false;
    out_.commit(d);
    return true;
}

bool Writer::address(std::string_view bytes) {
    // Tested before beforeValue(), so a refusal leaves the writer's state untouched.
    if (bytes.size() != 0 && bytes.size() != 4 && bytes.size() != 16) return false;
    char* d = beforeValue(64);
    *d++ = '"';
    d += text::writeAddressText(d, bytes);
    *d++ = '"';
    out_.commit(d);
    return true;
}

void Writer::duration(std::int64_t nanos) {
    char* d = beforeValue(64);
    *d++ = '"';
    d = writeDuration(d, nanos);
    *d++ = '"';
    out_.commit(d);
}

}  // namespace tapcat::document
