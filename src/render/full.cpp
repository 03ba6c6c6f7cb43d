#include "render/full.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "document/writer.hpp"
#include "fulldnsmessage/form.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "fulldnsmessage/net.hpp"
#include "fulldnsmessage/view_decode.hpp"
#include "render/time_keys.hpp"
#include "text/key_order.hpp"
#include "text/utf8.hpp"
#include "wire/fields.hpp"

namespace tapcat {

namespace {

using document::Writer;
using fulldnsmessage::form::How;
using fulldnsmessage::form::When;
namespace form = fulldnsmessage::form;

// ---- Keys in printing order ----------------------------------------------------------------
//
// The printer orders members by unsigned key bytes, a prefix first. The rows of each object are
// written in that order, fixed when the program is built.

template <class Form>
inline constexpr auto kKeys = std::apply(
    [](const auto&... row) { return std::array<std::string_view, sizeof...(row)>{row.key...}; },
    Form::kRows);

// The positions of Form's rows, ordered by key.
template <class Form>
inline constexpr auto kByKey = [] {
    std::array<std::size_t, form::kRowCount<Form>> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
        return text::keyBefore(kKeys<Form>[a], kKeys<Form>[b]);
    });
    return order;
}();

// Whether a row writes a key of its own (a keyed element's rows do not).
constexpr bool writesKey(How how) {
    return how != How::kNone && how != How::kName;
}

// The keys an object writes: each plain enough to be copied without the escaper
// (Writer::plainKey), and none twice.
template <class Form>
constexpr bool kPlainDistinctKeys = [] {
    constexpr auto hows =
        std::apply([](const auto&... row) { return std::array<How, sizeof...(row)>{row.how...}; },
                   Form::kRows);
    std::string_view last;
    bool any = false;
    for (const std::size_t i : kByKey<Form>) {
        if (!writesKey(hows[i])) continue;
        const std::string_view key = kKeys<Form>[i];
        if (key.empty() || !text::isPlainKey(key)) return false;
        if (any && !text::keyBefore(last, key)) return false;
        last = key;
        any = true;
    }
    return true;
}();

// The program's own keys all begin with '_', which orders them before every key of the form.
constexpr bool kFormKeysAfterProgramKeys = [] {
    for (const std::string_view key : kKeys<form::Message>) {
        if (!key.empty() && static_cast<unsigned char>(key[0]) <= '_') return false;
    }
    return true;
}();
static_assert(kFormKeysAfterProgramKeys);

// ---- Values --------------------------------------------------------------------------------

using wire::BytesOf;

// A number of the form, as the reader holds it: a double. 32-bit values print as the integers
// they are; wider ones as the nearest double (the conversions round to nearest, as reading the
// decimal text does).
template <class T>
void number(Writer& w, T v) {
    if constexpr (sizeof(T) <= 4) {
        w.integer(v);
    } else {
        w.number(static_cast<double>(v));
    }
}

// The address text of the form ("?" and the hexadecimal text for lengths other than 4 and 16;
// empty fields are left out before this), written in place.
void addressText(Writer& w, std::string_view bytes) {
    w.plainWith(fulldnsmessage::IPTextRoom(bytes.size()),
                [bytes](char* d) { return fulldnsmessage::IPText(d, bytes); });
}

// ---- Objects -------------------------------------------------------------------------------

using Slot = RelayScratch::Slot;

template <class Form, class M>
void writeObject(Writer& w, const M& m, RelayScratch& scratch);

template <class Form, class List>
void writeKeyed(Writer& w, const List& list, RelayScratch& scratch);

template <class Form, std::size_t I, class T>
void writeValue(Writer& w, const T& v, RelayScratch& scratch) {
    constexpr How how = form::kRow<Form, I>.how;
    using Nested = form::NestedOf<Form, I>;
    if constexpr (how == How::kNumber) {
        number(w, v);
    } else if constexpr (how == How::kEnum) {
        w.integer(form::enumBits(v));
    } else if constexpr (how == How::kBool) {
        w.boolean(v);
    } else if constexpr (how == How::kText) {
        w.text(BytesOf(v));
    } else if constexpr (how == How::kHex) {
        w.hex(BytesOf(v));
    } else if constexpr (how == How::kId) {
        w.id(BytesOf(v));
    } else if constexpr (how == How::kAddress) {
        addressText(w, BytesOf(v));
    } else if constexpr (how == How::kDeviceId) {
        const std::string_view id = BytesOf(v);
        if (form::isBinaryDeviceId(id)) {
            w.hex(id);
        } else {
            w.text(id);
        }
    } else if constexpr (how == How::kObject) {
        writeObject<Nested>(w, v, scratch);
    } else if constexpr (how == How::kObjects) {
        w.beginArray();
        for (const auto& e : v) writeObject<Nested>(w, e, scratch);
        w.endArray();
    } else if constexpr (how == How::kTexts) {
        w.beginArray();
        for (const auto& e : v) w.text(BytesOf(e));
        w.endArray();
    } else if constexpr (how == How::kNumbers) {
        w.beginArray();
        for (const auto e : v) number(w, e);
        w.endArray();
    } else if constexpr (how == How::kKeyed) {
        writeKeyed<Nested>(w, v, scratch);
    } else {
        static_assert(how != How::kName, "a name row belongs to the element of a keyed row");
    }
}

// The members of m, in key order.
template <class Form, class M>
void writeMembers(Writer& w, const M& m, RelayScratch& scratch) {
    static_assert(kPlainDistinctKeys<Form>);
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        (
            [&] {
                constexpr std::size_t I = kByKey<Form>[K];
                constexpr auto row = form::kRow<Form, I>;
                if constexpr (row.how != How::kNone) {
                    const auto& v = form::fieldOf<Form, I>(m);
                    if constexpr (row.when == When::kNonEmpty) {
                        if (form::isEmpty(v)) return;
                    }
                    w.plainKey(row.key);
                    writeValue<Form, I>(w, v, scratch);
                }
            }(),
            ...);
    }
    (std::make_index_sequence<form::kRowCount<Form>>{});
}

template <class Form, class M>
void writeObject(Writer& w, const M& m, RelayScratch& scratch) {
    w.beginObject();
    writeMembers<Form>(w, m, scratch);
    w.endObject();
}

// A keyed object ("meta") is keyed by data: its members are sorted by the read-back name bytes
// (each invalid UTF-8 byte becomes U+FFFD on the way through the form), and of equal names only
// the last element in the list stays, as when the reader stores repeated keys and the printer
// keeps the last.
template <class Form, class List>
void writeKeyed(Writer& w, const List& list, RelayScratch& scratch) {
    using Element = std::remove_cvref_t<decltype(*std::begin(list))>;
    constexpr std::size_t kName = form::rowWith<Form>(How::kName);
    constexpr std::size_t kValue = form::rowWith<Form>(How::kObject);
    // The scratch is walked while the values are written, so that a value must not hold a keyed
    // object of its own.
    using Value = form::NestedOf<Form, kValue>;
    static_assert(form::rowWith<Value>(How::kKeyed) == form::kRowCount<Value>);
    std::vector<Slot>& slots = scratch.slots;
    std::string& replaced = scratch.replaced;
    slots.clear();
    replaced.clear();
    std::size_t seq = 0;
    for (const Element& e : list) {
        const std::string_view name = BytesOf(form::fieldOf<Form, kName>(e));
        Slot s{name, std::string_view::npos, seq++, &e};
        if (!text::isValidUtf8(name)) {
            s.replacedAt = replaced.size();
            text::appendValidUtf8(replaced, name);
        }
        slots.push_back(s);
    }
    // The scratch has stopped growing, so its names can be viewed now: each runs to the start of
    // the next replaced name, or to the scratch's end.
    std::size_t next = replaced.size();
    for (std::size_t i = slots.size(); i-- > 0;) {
        Slot& s = slots[i];
        if (s.replacedAt == std::string_view::npos) continue;
        s.name = std::string_view(replaced).substr(s.replacedAt, next - s.replacedAt);
        next = s.replacedAt;
    }
    std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
        if (const int c = text::compareKeys(a.name, b.name); c != 0) return c < 0;
        return a.seq < b.seq;
    });
    w.beginObject();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i + 1 < slots.size() && slots[i + 1].name == slots[i].name) continue;
        w.key(slots[i].name);
        const Element& e = *static_cast<const Element*>(slots[i].element);
        writeObject<Value>(w, form::fieldOf<Form, kValue>(e), scratch);
    }
    w.endObject();
}

}  // namespace

template <class M>
Status writeQuarryRelay(Writer& w, const M& msg, int64_t offset, int64_t pblen,
                        RelayScratch& scratch) {
    w.beginObject();
    if (Status s = writeLeadingKeys(w, fullTimeKeys(msg), offset, pblen); !s.ok()) return s;
    writeMembers<form::Message>(w, msg, scratch);
    w.endObject();
    return {};
}

template Status writeQuarryRelay(Writer& w, const fulldnsmessage::FullPBDNSMessage& msg,
                                 int64_t offset, int64_t pblen, RelayScratch& scratch);
template Status writeQuarryRelay(Writer& w, const fulldnsmessage::view::FullPBDNSMessage& msg,
                                 int64_t offset, int64_t pblen, RelayScratch& scratch);

}  // namespace tapcat
