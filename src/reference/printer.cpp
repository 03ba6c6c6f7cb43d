// The printer walks the tree and has document::Writer write what it meets, so that commas, line
// breaks, indentation, the colon after a key and empty containers are written in one place for
// the program's writers and for the reference alike. The printer only decides what comes next.
//
// The walk keeps its open containers on an explicit stack (documents read from text may nest
// arbitrarily deep, and the writer has no limit to the depth either) and sorts each object by a
// list of member indices on a scratch stack (order.hpp: by the first eight bytes of the keys as
// one integer), so printing allocates nothing per value beyond the output text itself. Keys and
// strings are stored padded (internal.hpp) and go to the writer's padded entry points uncopied.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document/layout.hpp"
#include "document/writer.hpp"
#include "reference/document.hpp"
#include "reference/internal.hpp"
#include "reference/order.hpp"
#include "reference/stack.hpp"

namespace tapcat::document {

namespace {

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

// One object or array being printed: which element comes next, and for objects where its
// sorted member indices sit on the order stack.
struct OpenContainer {
    const Value* container;
    std::uint32_t next;
    std::uint32_t count;
    std::size_t orderStart;
    std::size_t orderSize;  // of the order stack before this container
};

class Printer {
  public:
    explicit Printer(Writer& w) : w_(w) {}

    Status run(const Value& top);

  private:
    void open(const Value& v);
    // Writes a value that is neither an object nor an array. False, with the writer to be
    // discarded, for a value that cannot be printed; failure() then says why.
    bool leaf(const Value& v);

    Writer& w_;
    Stack<OpenContainer, 32> open_;
    SlotStack order_;
};

// Starts an object or array: its bracket, and for an object the order of its members: sorted by
// key, and of equal keys only the last one, which is the member.
void Printer::open(const Value& v) {
    const std::size_t orderSize = order_.size();
    if (v.kind() == Kind::Array) {
        w_.beginArray();
        open_.push(OpenContainer{&v, 0, static_cast<std::uint32_t>(Builder::arrayBody(v)->size),
                                 orderSize, orderSize});
        return;
    }
    w_.beginObject();
    const ObjectBody* body = Builder::objectBody(v);
    const std::size_t start =
        body->size == 0 ? orderSize : pushMemberOrder(body->data, body->size, order_);
    open_.push(
        OpenContainer{&v, 0, static_cast<std::uint32_t>(order_.size() - start), start, orderSize});
}

bool Printer::leaf(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            w_.null();
            return true;
        case Kind::Bool:
            w_.boolean(v.asBool());
            return true;
        case Kind::Number:
            if (!std::isfinite(v.asNumber())) return false;
            w_.number(v.asNumber());
            return true;
        case Kind::Integer:
            w_.integer(v.asInteger());
            return true;
        case Kind::String:
            w_.string(v.asString());
            return true;
        case Kind::Time:
            return w_.time(v.timeSeconds(), v.timeNanos());
        case Kind::Address:
            return w_.address(v.asString());
        case Kind::Object:
        case Kind::Array:
            break;
    }
    return true;
}

Status Printer::run(const Value& top) {
    open(top);
    while (!open_.empty()) {
        OpenContainer& f = open_.back();
        const bool object = f.container->kind() == Kind::Object;
        if (f.next == f.count) {
            order_.resize(f.orderSize);
            open_.pop();
            if (object) {
                w_.endObject();
            } else {
                w_.endArray();
            }
            continue;
        }
        // The elements of this container up to the next one that opens a container of its own.
        const Member* members = object ? Builder::objectBody(*f.container)->data : nullptr;
        const Value* items = object ? nullptr : Builder::arrayBody(*f.container)->data;
        const Slot* order = order_.data() + f.orderStart;
        while (f.next != f.count) {
            const std::uint32_t i = f.next++;
            const Value* v;
            if (object) {
                const Member& m = members[order[i].index];
                w_.key(m.key);
                v = &m.value;
            } else {
                v = &items[i];
            }
            if (isContainer(*v)) {
                open(*v);  // f and order dangle from here on
                break;
            }
            if (!leaf(*v)) return failure(*v);
        }
    }
    return {};
}

}  // namespace

Status printTo(ByteBuffer& out, const Document& doc, Layout layout) {
    Writer w(out, layout);
    Status s = Printer(w).run(doc.top());
    if (!s.ok()) w.discard();
    return s;
}

Result<std::string> print(const Document& doc, Layout layout) {
    ByteBuffer out;
    if (Status s = printTo(out, doc, layout); !s.ok()) return Error{s.text()};
    return out.str();
}

}  // namespace tapcat::document
