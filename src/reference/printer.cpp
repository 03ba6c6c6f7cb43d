// The printer: the whole text is built in the caller's string before anything is written. It walks
// the tree with an explicit stack (documents read from text may nest arbitrarily deep) and sorts
// each object by a list of member indices on a scratch stack, so printing allocates nothing per
// value beyond the output text itself.
//
// Speed comes from three habits: room for a whole member (separator, indentation, key and value)
// is asked for once and then filled through a plain pointer (output.hpp); strings and keys, which
// the arena stores padded to whole words, are scanned and copied a chunk at a time (escape.hpp);
// and objects are sorted by the first eight bytes of their keys as one integer (order.hpp).

#include <cmath>
#include <cstring>

#include "document/escape.hpp"
#include "document/number.hpp"
#include "document/output.hpp"
#include "document/stack.hpp"
#include "document/time.hpp"
#include "document/writer.hpp"
#include "reference/internal.hpp"
#include "reference/order.hpp"
#include "text/address.hpp"
#include "text/hex.hpp"

namespace tapcat::document {

namespace {

bool validAddressSize(std::size_t n) {
    return n == 0 || n == 4 || n == 16;
}

// The room any value may take where it stands: its brackets if it is an object or array, the whole
// value otherwise. Only strings and addresses have bytes, and only strings grow with them.
std::size_t valueRoom(const Value& v) {
    return 64 + 6 * v.asString().size();
}

// Writes a value that is neither an object nor an array into room of valueRoom(v). Returns null
// for a value that cannot be printed; failure() then says why.
char* writeScalar(char* d, const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return put(d, "null");
        case Kind::Bool:
            return v.asBool() ? put(d, "true") : put(d, "false");
        case Kind::Number:
            if (!std::isfinite(v.asNumber())) return nullptr;
            return writeNumber(d, v.asNumber());
        case Kind::Integer:
            return writeInteger(d, v.asInteger());
        case Kind::String:
            return writeString(d, v.asString());
        case Kind::Time:
            return writeTime(d, v.timeSeconds(), v.timeNanos());
        case Kind::Address:
            if (!validAddressSize(v.asString().size())) return nullptr;
            *d++ = '"';
            d += text::writeAddressText(d, v.asString());
            *d++ = '"';
            return d;
        case Kind::Object:
        case Kind::Array:
            break;
    }
    return d;
}

Error failure(const Value& v) {
    switch (v.kind()) {
        case Kind::Number:
            return Error{"printing a number failed: unsupported value: not finite"};
        case Kind::Address:
            return addressError(v.asString());
        default:
            return timeError();
    }
}

bool isContainer(const Value& v) {
    static_assert(Kind::Object < Kind::Array && Kind::Array < Kind::String);
    return v.kind() <= Kind::Array;
}

bool isEmptyContainer(const Value& v) {
    return v.kind() == Kind::Object ? Builder::objectBody(v)->size == 0
                                    : Builder::arrayBody(v)->size == 0;
}

// One object or array being printed: which element comes next, and for objects where its
// sorted member indices sit on the index stack.
struct OpenContainer {
    const Value* container;
    std::uint32_t next;
    std::uint32_t count;
    std::size_t indexStart;
    std::size_t stackSize;  // of the index stack before this container
};

class Printer {
  public:
    Printer(Out& out, Layout layout) : out_(out), indented_(layout == Layout::Indented) {}

    Status run(const Value& top);

  private:
    // A line break and the indentation of depth levels; needs room of indentRoom(depth).
    char* newline(char* d, std::size_t depth) const {
        if (!indented_) return d;
        *d++ = '\n';
        for (std::size_t i = 0; i < depth; i += 2) storeWord(d + 4 * i, 0x2020202020202020);
        return d + 4 * depth;
    }
    static std::size_t indentRoom(std::size_t depth) { return 1 + 4 * depth + 8; }
    void open(const Value& v);

    Out& out_;
    const bool indented_;
    Stack<OpenContainer, 32> open_;
    SlotStack order_;
};

// Starts a non-empty object or array: its bracket, and for an object the order of its members:
// sorted by key, and of equal keys only the last one, which is the member.
void Printer::open(const Value& v) {
    char* d = out_.room(1);
    if (v.kind() == Kind::Array) {
        *d++ = '[';
        out_.commit(d);
        open_.push(OpenContainer{&v, 0, static_cast<std::uint32_t>(Builder::arrayBody(v)->size),
                                 order_.size(), order_.size()});
        return;
    }
    *d++ = '{';
    out_.commit(d);
    const ObjectBody* body = Builder::objectBody(v);  // not empty: empty objects are not opened
    const std::size_t stackSize = order_.size();
    const std::size_t start = pushMemberOrder(body->data, body->size, order_);
    open_.push(
        OpenContainer{&v, 0, static_cast<std::uint32_t>(order_.size() - start), start, stackSize});
}

Status Printer::run(const Value& top) {
    if (isEmptyContainer(top)) {
        char* d = out_.room(2);
        out_.commit(put(d, "{}"));
        return {};
    }
    open(top);
    while (!open_.empty()) {
        OpenContainer& f = open_.back();
        const std::size_t depth = open_.size();
        const bool object = f.container->kind() == Kind::Object;
        if (f.next == f.count) {
            order_.resize(f.stackSize);
            open_.pop();
            char* d = out_.room(indentRoom(depth) + 1);
            d = newline(d, depth - 1);
            *d++ = object ? '}' : ']';
            out_.commit(d);
            continue;
        }
        // The elements of this container up to the next one that opens a container of its own.
        const Member* members = object ? Builder::objectBody(*f.container)->data : nullptr;
        const Value* items = object ? nullptr : Builder::arrayBody(*f.container)->data;
        const Slot* order = order_.data() + f.indexStart;
        while (f.next != f.count) {
            const std::uint32_t i = f.next++;
            const Value* v;
            std::string_view key;
            if (object) {
                const Member& m = members[order[i].index];
                key = m.key;
                v = &m.value;
            } else {
                v = &items[i];
            }
            char* d = out_.room(1 + indentRoom(depth) + stringRoom(key.size()) + 2 + valueRoom(*v));
            if (i > 0) *d++ = ',';
            d = newline(d, depth);
            if (object) {
                d = writeString(d, key);
                *d++ = ':';
                if (indented_) *d++ = ' ';
            }
            if (isContainer(*v)) {
                if (isEmptyContainer(*v)) {
                    *d++ = v->kind() == Kind::Object ? '{' : '[';
                    *d++ = v->kind() == Kind::Object ? '}' : ']';
                    out_.commit(d);
                    continue;
                }
                out_.commit(d);
                open(*v);  // f dangles from here on
                break;
            }
            d = writeScalar(d, *v);
            if (d == nullptr) return failure(*v);
            out_.commit(d);
        }
    }
    return {};
}

}  // namespace

Status printTo(std::string& out, const Document& doc, Layout layout) {
    const std::size_t before = out.size();
    Out text(out);
    Printer printer(text, layout);
    Status s = printer.run(doc.top());
    if (!s.ok()) text.truncate(before);
    return s;
}

Result<std::string> print(const Document& doc, Layout layout) {
    std::string out;
    if (Status s = printTo(out, doc, layout); !s.ok()) return Error{s.text()};
    return out;
}

}  // namespace tapcat::document
