#include "render/classic.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dnsmessage/dnsmessage.hpp"
#include "dnsmessage/form.hpp"
#include "dnsmessage/view_decode.hpp"
#include "document/writer.hpp"
#include "render/time_keys.hpp"
#include "text/key_order.hpp"
#include "wire/fields.hpp"
#include "wire/kept.hpp"

namespace tapcat {

namespace {

using document::Writer;

template <class T>
inline constexpr bool kIsBytes =
    std::is_same_v<T, std::string> || std::is_same_v<T, wire::ByteView>;

using wire::BytesOf;

// Schema names are written as they are, without the escaper.
template <class M>
constexpr bool kPlainNames = [] {
    bool plain = true;
    if constexpr (wire::Described<M>) {
        for (const wire::FieldInfo& f : wire::kFieldInfos<M>)
            plain = plain && text::isPlainKey(f.name);
    }
    return plain;
}();

// The classic form's rules, field by field and in key order: every set field under its schema
// name; numbers and enums as doubles, bytes as base64, text with invalid UTF-8 replaced; empty
// bytes and empty lists give no key; unknown fields never show.
template <class M>
void writeMessage(Writer& w, const M& m);

template <class T>
void writeElement(Writer& w, const wire::FieldInfo& info, const T& v) {
    if constexpr (wire::Described<T>) {
        writeMessage(w, v);
    } else if constexpr (kIsBytes<T>) {
        if (info.kind == wire::Kind::kBytes) {
            w.base64(BytesOf(v));
        } else {
            w.text(BytesOf(v));
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_enum_v<T>) {
        w.integer(std::underlying_type_t<T>(v));  // 32 bits: the double holds it exactly
    } else {
        if constexpr (sizeof(T) <= 4) {
            w.integer(v);  // the double holds it exactly, and prints as this integer
        } else {
            w.number(double(v));  // nearest double, ties to even
        }
    }
}

// T is an optional or a wire::Kept.
template <class T>
void writeField(Writer& w, const wire::FieldInfo& info,
                const T& v) requires(wire::IsOptional<T>::value || wire::IsKept<T>::value) {
    if (!v) return;
    using V = std::remove_cvref_t<decltype(*v)>;
    if constexpr (kIsBytes<V>) {
        if (info.kind == wire::Kind::kBytes && BytesOf(*v).empty()) return;
    }
    w.plainKey(info.name);
    writeElement(w, info, *v);
}

// L is a std::vector or a wire::KeptList.
template <class L>
void writeField(Writer& w, const wire::FieldInfo& info,
                const L& list) requires(wire::IsVector<L>::value || wire::IsKeptList<L>::value) {
    using T = std::remove_cvref_t<decltype(*list.begin())>;
    if (list.empty()) return;
    w.plainKey(info.name);
    w.beginArray();
    for (const T& v : list) writeElement(w, info, v);
    w.endArray();
}

template <class M>
void writeMessage(Writer& w, const M& m) {
    static_assert(kPlainNames<M>);
    w.beginObject();
    wire::VisitFieldsByName(
        m, [&](const wire::FieldInfo& info, const auto& member) { writeField(w, info, member); });
    w.endObject();
}

// The program's own keys all begin with '_', which orders them before every schema name.
template <class M>
constexpr bool kSchemaNamesAfterProgramKeys = [] {
    for (const wire::FieldInfo& f : wire::kFieldInfos<M>) {
        if (f.name.empty() || static_cast<unsigned char>(f.name[0]) <= '_') return false;
    }
    return true;
}();

// A single byte-string field, owned or borrowed.
template <class T>
inline constexpr bool kIsBytesField = false;
template <class T>
inline constexpr bool kIsBytesField<std::optional<T>> = kIsBytes<T>;

// A top-level field of a special form (dnsmessage/form.hpp).
template <class T>
Status writeSpecial(Writer& w, std::string_view key, classic::Special form,
                    const std::optional<T>& v) {
    const std::string_view bytes = BytesOf(v);
    if (!classic::isWritten(form, v.has_value(), bytes.size())) return {};
    w.plainKey(key);
    switch (form) {
        case classic::Special::kId:
            w.id(bytes);
            break;
        case classic::Special::kRaw:
            w.string(bytes);
            break;
        case classic::Special::kAddress:
        case classic::Special::kAddressIfBytes:
            if (!w.address(bytes)) return document::addressError(bytes);
            break;
        case classic::Special::kHex:
            w.hex(bytes);
            break;
    }
    return {};
}

}  // namespace

template <class M>
Status writeClassic(Writer& w, const M& msg, int64_t offset, int64_t pblen) {
    static_assert(kSchemaNamesAfterProgramKeys<M> && kPlainNames<M>);
    w.beginObject();
    if (Status s = writeLeadingKeys(w, classicTimeKeys(msg), offset, pblen); !s.ok()) return s;
    Status failed;
    wire::VisitFieldsByName(msg, [&](const wire::FieldInfo& info, const auto& member) {
        if (!failed.ok()) return;
        if constexpr (kIsBytesField<std::remove_cvref_t<decltype(member)>>) {
            if (const std::optional<classic::Special> form = classic::specialForm(info.number)) {
                failed = writeSpecial(w, info.name, *form, member);
                return;
            }
        }
        writeField(w, info, member);
    });
    if (!failed.ok()) return failed;
    w.endObject();
    return {};
}

template Status writeClassic(Writer&, const dnsmessage::PBDNSMessage&, int64_t, int64_t);
template Status writeClassic(Writer&, const dnsmessage::view::PBDNSMessage&, int64_t, int64_t);

}  // namespace tapcat
