// A document's text written straight from values, without building the document first: the
// rules for every value (numbers, strings, times, addresses) and the whole layout (commas, line
// breaks, indentation, the colon after a key, "{}" and "[]" when empty, in both layouts), in the
// order the caller gives. It is the one place the layout is written: the program's writers call
// it, and so does the reference printer as it walks a document tree. The caller writes the
// members of each object in the printer's order (keys by unsigned bytes, a prefix first) and each
// key once: the writer neither sorts nor removes repeated keys. Containers nest to any depth.
//
// Usage
//     ByteBuffer text;
//     Writer w(text, Layout::OneLine);
//     w.beginObject();
//     w.key("a");
//     w.integer(1);
//     w.key("b");
//     w.beginArray();
//     w.text("x");
//     w.endArray();
//     w.endObject();
//     // once w is gone: text.view() == R"({"a":1,"b":["x"]})"
//
// The text goes straight into the caller's buffer as it is written, after what the buffer held,
// and the buffer's size takes it in when the writer goes (until then the buffer is the writer's
// alone); a document that fails is dropped by discard(). Nothing here allocates but the growth of
// that buffer. A writer keeps no state outside itself and the LocalTimeCache it is given, so
// writers on different threads, each with its own buffer and cache, run side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document/escape.hpp"
#include "document/layout.hpp"
#include "document/output.hpp"
#include "document/time.hpp"

namespace tapcat::document {

// The texts the printer fails with, shared with the writer's callers.
Error timeError();
Error addressError(std::string_view bytes);

class Writer {
  public:
    // Appends to out, whose content up to now stays as it is. Times are converted through `times`,
    // kept by the caller from document to document, or by the writer alone for the first form.
    Writer(ByteBuffer& out, Layout layout) : Writer(out, layout, ownTimes_) {}
    Writer(ByteBuffer& out, Layout layout, LocalTimeCache& times)
        : out_(out), start_(out.size()), times_(times), indented_(layout == Layout::Indented) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Gives out its new size. A document left unfinished (a container still open, as when a
    // failure skipped discard() or an exception passed) is dropped, so that out never holds
    // half a document.
    ~Writer() {
        if (depth_ != 0) discard();
        out_.publish();
    }

    // Drops everything written since the writer began (for a document that failed): out is as
    // it was when the writer was made, and the writer can start again.
    void discard() {
        out_.truncate(start_);
        depth_ = 0;
        afterKey_ = false;
    }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    // A member's key, escaped as the printer escapes strings; the value follows.
    void key(std::string_view k);
    // A key that needs no escaping (letters, digits, '_'), such as the schema's names: copied.
    void plainKey(std::string_view k) {
        char* d = nextElement(k.size() + 4);
        *d++ = '"';
        d = put(d, k);
        *d++ = '"';
        endKey(d);
    }

    void null() { out_.commit(put(beforeValue(4), "null")); }
    void boolean(bool v);
    // Finite values only: integers of the schema are widened to double first, as the printer
    // holds them.
    void number(double v);
    void integer(std::int64_t v);
    // The bytes as they are: invalid UTF-8 is printed as \ufffd escapes.
    void string(std::string_view bytes);
    // The bytes with every invalid UTF-8 byte replaced by U+FFFD, as a text leaf holds them.
    void text(std::string_view bytes);
    // Text that needs no escaping (hex, identifiers, durations): copied between quotes.
    void plain(std::string_view ascii);
    // plain() for text that write(d) puts in place, at most `room` bytes, and returns the end of:
    // no copy of it made elsewhere first.
    template <class Write>
    void plainWith(std::size_t room, Write write) {
        char* d = beforeValue(room + 2);
        *d++ = '"';
        d = write(d);
        *d++ = '"';
        out_.commit(d);
    }
    void base64(std::string_view bytes);
    // The hexadecimal text of bytes (lower case).
    void hex(std::string_view bytes);
    // The identifier text of bytes: hexadecimal, split 8-4-4-4-12 by dashes when 16 bytes long.
    void id(std::string_view bytes);
    // A time leaf (nanos below one second). False, with nothing written, when its year is
    // outside 0 to 9999.
    [[nodiscard]] bool time(std::int64_t seconds, std::uint32_t nanos);
    // An address leaf. False, with nothing written, when bytes is not 0, 4 or 16 bytes long.
    [[nodiscard]] bool address(std::string_view bytes);
    // The duration text of nanos.
    void duration(std::int64_t nanos);

  private:
    // The room of a line break and the indentation of depth levels, as newline() writes them.
    static constexpr std::size_t indentRoom(std::size_t depth) { return 1 + 4 * depth + 8; }

    // The start of a member or an array element: a comma unless it is the first in its
    // container, then the line break. Returns where it goes, with room for `room` more bytes.
    char* nextElement(std::size_t room) {
        char* d = out_.room(1 + indentRoom(depth_) + room);
        bool& empty = isEmpty(depth_ - 1);
        if (!empty) *d++ = ',';
        empty = false;
        return newline(d, depth_);
    }
    // The colon after a key ending at d; the value follows.
    void endKey(char* d) {
        *d++ = ':';
        if (indented_) *d++ = ' ';
        out_.commit(d);
        afterKey_ = true;
    }

    // What goes before a value: nothing after a key or at the top, else nextElement(). Returns
    // where the value goes, with room for `room` more bytes.
    char* beforeValue(std::size_t room);
    char* open(char bracket);
    void close(char bracket);
    char* newline(char* d, std::size_t depth) const;

    Out out_;
    const std::size_t start_;  // out's size when the writer began
    LocalTimeCache ownTimes_;  // the cache of a writer given none
    LocalTimeCache& times_;
    const bool indented_;
    bool afterKey_ = false;
    // Open containers. There is no limit to it: see empty_.
    std::size_t depth_ = 0;
    // Whether nothing has been written yet in an open container, by its level (0 the outermost)
    // modulo kLevels, so that containers nest to any depth without allocating. Only the
    // innermost container can be empty (each one around it holds at least the element that
    // opened it), so a level may share its flag with the one kLevels nearer the top: that one's
    // flag is not read while the deeper one is open, and close() leaves it false, as it was.
    // (One flag alone would then do, but on the machine measured the program's output took
    // about 10% more CPU per message with it than with these indexed flags.)
    static constexpr std::size_t kLevels = 32;
    bool& isEmpty(std::size_t level) { return empty_[level % kLevels]; }
    bool empty_[kLevels] = {};
};

}  // namespace tapcat::document
