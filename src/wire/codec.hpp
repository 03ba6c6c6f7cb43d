// The one decoder, encoder, sizer and text form, written once over the field descriptions of
// wire/fields.hpp. Both message families instantiate these templates in their own .cpp files;
// nothing else should need to include this header.
//
// Decoding makes one pass: each key's field number indexes a table built at compile time that
// leads straight to the storing code of that field; nested messages are decoded in place on
// their sub-ranges; strings, bytes and unknown fields are copied once, into their owner.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"
#include "wire/kept.hpp"
#include "wire/wire.hpp"

namespace tapcat::wire {

// The text form of bytes inside double quotation marks: C-style escapes, octal for bytes
// outside printable ASCII.
void AppendEscaped(std::string_view bytes, std::string& out);
// The text form of an unknown-field store: each field by number, in arrival order.
void AppendUnknownText(std::string_view bytes, std::string& out);

template <Described M>
bool DecodeMessage(M& m, const uint8_t* begin, const uint8_t* end, Failure& failure);
template <Described M>
uint64_t SizeOf(const M& m);
template <Described M>
bool EncodeMessage(const M& m, uint8_t*& p, Failure& failure);
template <Described M>
void AppendText(const M& m, std::string& out);

namespace detail {

// Where a decode stands inside the range of the message being decoded.
struct Cursor {
    const uint8_t* begin;
    const uint8_t* p;
    const uint8_t* end;
    Failure& failure;
};

template <class V>
V FromVarint(uint64_t v) {
    if constexpr (std::is_same_v<V, bool>) {
        return v != 0;
    } else if constexpr (std::is_enum_v<V>) {
        return static_cast<V>(static_cast<int32_t>(static_cast<uint32_t>(v)));
    } else {
        return static_cast<V>(v);  // uint32_t keeps the low 32 bits
    }
}

template <class V>
uint64_t ToVarint(V v) {
    if constexpr (std::is_enum_v<V>) {
        // Widened with its sign, so a negative value takes ten bytes.
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
    } else {
        return static_cast<uint64_t>(v);
    }
}

// How one value (one element, for a repeated field) is read, sized, written and shown.
template <class V>
struct Value;

template <class V>
requires kIsScalar<V>
struct Value<V> {
    static constexpr uint32_t kWireType = kVarint;
    static bool Read(V& dst, Cursor& c) {
        uint64_t v;
        if (!ReadVarint(c.p, c.end, v, c.failure)) return false;
        dst = FromVarint<V>(v);
        return true;
    }
    static uint64_t Size(V v) { return static_cast<uint64_t>(VarintSize(ToVarint(v))); }
    static bool Write(V v, uint8_t*& p, Failure&) {
        p = WriteVarint(p, ToVarint(v));
        return true;
    }
    static void Text(V v, std::string& out) {
        if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
        } else if constexpr (std::is_enum_v<V>) {
            out += EnumString(v);
        } else {
            out += std::to_string(v);
        }
    }
};

template <class V>
requires std::is_same_v<V, std::string> || std::is_same_v<V, ByteView>
struct Value<V> {
    static constexpr uint32_t kWireType = kLengthDelimited;
    static bool Read(V& dst, Cursor& c) {
        const uint8_t* valueEnd;
        if (!ReadLength(c.begin, c.p, c.end, valueEnd, c.failure)) return false;
        if constexpr (std::is_same_v<V, std::string>) {
            dst.assign(reinterpret_cast<const char*>(c.p), static_cast<size_t>(valueEnd - c.p));
        } else {
            dst = ByteView(c.p, valueEnd);
        }
        c.p = valueEnd;
        return true;
    }
    static uint64_t Size(const V& v) { return VarintSize(v.size()) + v.size(); }
    static bool Write(const V& v, uint8_t*& p, Failure&) {
        p = WriteVarint(p, v.size());
        if (!v.empty()) std::memcpy(p, v.data(), v.size());
        p += v.size();
        return true;
    }
    static void Text(const V& v, std::string& out) {
        out += '"';
        AppendEscaped(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), out);
        out += '"';
    }
};

template <Described V>
struct Value<V> {
    static constexpr uint32_t kWireType = kLengthDelimited;
    static bool Read(V& dst, Cursor& c) {
        const uint8_t* valueEnd;
        if (!ReadLength(c.begin, c.p, c.end, valueEnd, c.failure)) return false;
        if (!DecodeMessage(dst, c.p, valueEnd, c.failure)) return false;
        c.p = valueEnd;
        return true;
    }
    static uint64_t Size(const V& v) {
        const uint64_t n = SizeOf(v);
        return VarintSize(n) + n;
    }
    static bool Write(const V& v, uint8_t*& p, Failure& failure) {
        // Sizes are recomputed rather than cached: the model carries no encoder state.
        p = WriteVarint(p, SizeOf(v));
        return EncodeMessage(v, p, failure);
    }
};

// How a member holds its values: plain, optional, or a list.
template <class T>
struct Member {
    using Element = T;
    static bool Decode(T& m, Cursor& c) { return Value<T>::Read(m, c); }
    template <class F>
    static bool ForEach(const T& m, F&& f) {
        return f(m);
    }
    static bool Missing(const T&) { return false; }
};

template <class V>
struct Member<std::optional<V>> {
    using Element = V;
    static bool Decode(std::optional<V>& m, Cursor& c) {
        // A further occurrence replaces a single value and merges into a nested message.
        if (!m) m.emplace();
        return Value<V>::Read(*m, c);
    }
    template <class F>
    static bool ForEach(const std::optional<V>& m, F&& f) {
        return !m || f(*m);
    }
    static bool Missing(const std::optional<V>& m) { return !m.has_value(); }
};

template <class V>
struct Member<Kept<V>> {
    using Element = V;
    static bool Decode(Kept<V>& m, Cursor& c) {
        if (!m) m.emplace();
        return Value<V>::Read(*m, c);
    }
    template <class F>
    static bool ForEach(const Kept<V>& m, F&& f) {
        return !m || f(*m);
    }
    static bool Missing(const Kept<V>& m) { return !m.has_value(); }
};

// std::vector, or a KeptList of nested messages.
template <class L>
requires IsVector<L>::value || IsKeptList<L>::value struct Member<L> {
    using V = typename std::remove_cvref_t<decltype(*std::declval<const L&>().begin())>;
    using Element = V;
    static constexpr std::size_t kFirstCapacity = 4;
    static bool Decode(L& m, Cursor& c) {
        // Lists are short (a few records, tags, events): one allocation covers the usual ones.
        if (m.capacity() == 0) m.reserve(kFirstCapacity);
        m.emplace_back();
        return Value<V>::Read(m.back(), c);
    }
    template <class F>
    static bool ForEach(const L& m, F&& f) {
        for (const V& v : m) {
            if (!f(v)) return false;
        }
        return true;
    }
    static bool Missing(const L&) { return false; }
};

// A packed block of varints. Each element is bounded by the end of the message's range, not by
// the block's end, so a last element that runs past the block is read whole.
inline bool DecodePacked(std::vector<int64_t>& out, Cursor& c) {
    const uint8_t* blockEnd;
    if (!ReadLength(c.begin, c.p, c.end, blockEnd, c.failure)) return false;
    // Every element but one ends in a byte below 0x80 inside the block. Growth stays geometric,
    // so many small blocks cost no more than one large one.
    std::size_t count = 1;
    for (const uint8_t* q = c.p; q < blockEnd; ++q) count += *q < 0x80;
    if (out.size() + count > out.capacity()) {
        out.reserve(std::max(out.size() + count, 2 * out.capacity()));
    }
    while (c.p < blockEnd) {
        uint64_t v;
        if (!ReadVarint(c.p, c.end, v, c.failure)) return false;
        out.push_back(static_cast<int64_t>(v));
    }
    return true;
}

template <class M, std::size_t I>
inline constexpr const auto& kField = std::get<I>(Schema<M>::kFields);

template <class M, std::size_t I>
using MemberType = std::remove_cvref_t<decltype(std::declval<M&>().*(kField<M, I>.member))>;

// Whether values of type V can hold a field of this kind (a guard against a member listed in
// the wrong place of a description).
template <class V>
constexpr bool Holds(Kind kind) {
    switch (kind) {
        case Kind::kUint32:
            return std::is_same_v<V, uint32_t>;
        case Kind::kUint64:
            return std::is_same_v<V, uint64_t>;
        case Kind::kInt64:
            return std::is_same_v<V, int64_t>;
        case Kind::kBool:
            return std::is_same_v<V, bool>;
        case Kind::kEnum:
            return std::is_enum_v<V>;
        case Kind::kString:
        case Kind::kBytes:
            return std::is_same_v<V, std::string> || std::is_same_v<V, ByteView>;
        case Kind::kMessage:
            return Described<V>;
    }
    return false;
}

template <class M, std::size_t I>
bool DecodeField(M& m, Cursor& c, uint32_t wireType) {
    using T = MemberType<M, I>;
    static_assert(Holds<typename Member<T>::Element>(kField<M, I>.info.kind));
    static_assert((IsVector<T>::value || IsKeptList<T>::value) == kField<M, I>.info.repeated());
    auto& member = m.*(kField<M, I>.member);
    if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
        if (wireType == kLengthDelimited) return DecodePacked(member, c);
    }
    if (wireType != Value<typename Member<T>::Element>::kWireType) {
        c.failure = {Code::kWrongWireType, static_cast<int32_t>(wireType), 0,
                     kField<M, I>.info.name};
        return false;
    }
    return Member<T>::Decode(member, c);
}

template <class M>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Schema<M>::kFields)>;

template <class M>
struct Dispatch {
    using Handler = bool (*)(M&, Cursor&, uint32_t);
    struct Entry {
        Handler handler = nullptr;
        uint64_t requiredBit = 0;
    };

    static constexpr int32_t kMaxNumber = [] {
        int32_t n = 0;
        for (const FieldInfo& f : kFieldInfos<M>) n = f.number > n ? f.number : n;
        return n;
    }();

    template <std::size_t... I>
    static constexpr auto Build(std::index_sequence<I...>) {
        std::array<Entry, kMaxNumber + 1> table{};
        ((table[kField<M, I>.info.number] =
              Entry{&DecodeField<M, I>, kField<M, I>.info.required() ? uint64_t{1} << I : 0}),
         ...);
        return table;
    }
    static constexpr auto kTable = Build(std::make_index_sequence<kFieldCount<M>>{});
    static constexpr uint64_t kRequiredMask = [] {
        uint64_t mask = 0;
        for (std::size_t i = 0; i < kFieldInfos<M>.size(); ++i) {
            if (kFieldInfos<M>[i].required()) mask |= uint64_t{1} << i;
        }
        return mask;
    }();
    static_assert(
        [] {
            for (std::size_t i = 1; i < kFieldInfos<M>.size(); ++i) {
                if (kFieldInfos<M>[i - 1].number >= kFieldInfos<M>[i].number) return false;
            }
            return true;
        }(),
        "fields are described in ascending field number");
    static_assert(kFieldCount<M> <= 64, "required fields are tracked in one 64-bit mask");
};

template <class M, std::size_t I>
uint64_t FieldSize(const M& m) {
    using T = MemberType<M, I>;
    using V = typename Member<T>::Element;
    constexpr uint64_t kKeySize =
        VarintSize(MakeKey(kField<M, I>.info.number, Value<V>::kWireType));
    uint64_t n = 0;
    Member<T>::ForEach(m.*(kField<M, I>.member), [&](const V& v) {
        n += kKeySize + Value<V>::Size(v);
        return true;
    });
    return n;
}

template <class M, std::size_t I>
bool EncodeField(const M& m, uint8_t*& p, Failure& failure) {
    using T = MemberType<M, I>;
    using V = typename Member<T>::Element;
    constexpr const FieldInfo& info = kField<M, I>.info;
    const T& member = m.*(kField<M, I>.member);
    if constexpr (Schema<M>::kRequiredOnEncode && info.required()) {
        if (Member<T>::Missing(member)) {
            failure = {Code::kRequiredNotSet, 0, 0, info.name};
            return false;
        }
    }
    constexpr uint64_t kKey = MakeKey(info.number, Value<V>::kWireType);
    return Member<T>::ForEach(member, [&](const V& v) {
        p = WriteVarint(p, kKey);
        return Value<V>::Write(v, p, failure);
    });
}

template <class M, std::size_t I>
void FieldText(const M& m, std::string& out) {
    using T = MemberType<M, I>;
    using V = typename Member<T>::Element;
    constexpr const FieldInfo& info = kField<M, I>.info;
    Member<T>::ForEach(m.*(kField<M, I>.member), [&](const V& v) {
        out += info.name;
        if constexpr (Described<V>) {
            out += " { ";
            AppendText(v, out);
            out += "} ";
        } else {
            out += ": ";
            Value<V>::Text(v, out);
            out += ' ';
        }
        return true;
    });
}

}  // namespace detail

template <Described M>
bool DecodeMessage(M& m, const uint8_t* begin, const uint8_t* end, Failure& failure) {
    using D = detail::Dispatch<M>;
    detail::Cursor c{begin, begin, end, failure};
    uint64_t seen = 0;
    while (c.p < end) {
        const uint8_t* keyStart = c.p;
        uint64_t key;
        if (!ReadVarint(c.p, end, key, failure)) return false;
        const auto wireType = static_cast<uint32_t>(key & 7);
        const auto number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
        if (wireType == kEndGroup) {
            failure = {Code::kEndGroup, 0, 0, Schema<M>::kName};
            return false;
        }
        if (number <= 0) {
            failure = {Code::kIllegalTag, number, static_cast<int32_t>(wireType), Schema<M>::kName};
            return false;
        }
        if (number <= D::kMaxNumber) {
            const auto& entry = D::kTable[static_cast<std::size_t>(number)];
            if (entry.handler != nullptr) {
                if (!entry.handler(m, c, wireType)) return false;
                seen |= entry.requiredBit;
                continue;
            }
        }
        // A field this message does not define: measured whole, key included.
        uint64_t length;
        if (!Skip(std::span<const uint8_t>(keyStart, end), length, failure)) return false;
        const auto offset = static_cast<uint64_t>(keyStart - begin);
        if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - offset) {
            failure.code = Code::kInvalidLength;
            return false;
        }
        if (length > static_cast<uint64_t>(end - keyStart)) {
            failure.code = Code::kUnexpectedEOF;
            return false;
        }
        if constexpr (KeepsUnknown<M>) {
            m.unknownFields.append(reinterpret_cast<const char*>(keyStart), length);
        }
        c.p = keyStart + length;
    }
    // Required fields count only when they arrived in this range, checked in schema order.
    if ((seen & D::kRequiredMask) != D::kRequiredMask) [[unlikely]] {
        for (std::size_t i = 0; i < detail::kFieldCount<M>; ++i) {
            const FieldInfo& info = kFieldInfos<M>[i];
            if (info.required() && (seen & (uint64_t{1} << i)) == 0) {
                failure = {Code::kRequiredNotSet, 0, 0, info.name};
                return false;
            }
        }
    }
    return true;
}

template <Described M>
uint64_t SizeOf(const M& m) {
    uint64_t n = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (uint64_t{0} + ... + detail::FieldSize<M, I>(m));
    }
    (std::make_index_sequence<detail::kFieldCount<M>>{});
    if constexpr (KeepsUnknown<M>) n += m.unknownFields.size();
    return n;
}

template <Described M>
bool EncodeMessage(const M& m, uint8_t*& p, Failure& failure) {
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (detail::EncodeField<M, I>(m, p, failure) && ...);
    }
    (std::make_index_sequence<detail::kFieldCount<M>>{});
    if (!ok) return false;
    if constexpr (KeepsUnknown<M>) {
        if (!m.unknownFields.empty()) {
            std::memcpy(p, m.unknownFields.data(), m.unknownFields.size());
            p += m.unknownFields.size();
        }
    }
    return true;
}

template <Described M>
void AppendText(const M& m, std::string& out) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (detail::FieldText<M, I>(m, out), ...);
    }
    (std::make_index_sequence<detail::kFieldCount<M>>{});
    if constexpr (KeepsUnknown<M>) AppendUnknownText(m.unknownFields, out);
}

// The entry points every message type exposes, in terms of the templates above.
template <Described M>
Status Unmarshal(M& m, std::span<const uint8_t> payload) {
    Failure failure;
    if (!DecodeMessage(m, payload.data(), payload.data() + payload.size(), failure)) {
        return ToError(failure);
    }
    return {};
}

// Refuses a buffer shorter than the encoding, without writing to it.
inline constexpr std::string_view kShortBufferText = "proto: buffer too short for message";

template <Described M>
Result<std::size_t> MarshalTo(const M& m, std::span<uint8_t> buffer) {
    const uint64_t size = SizeOf(m);
    if (buffer.size() < size) return Error{std::string(kShortBufferText)};
    Failure failure;
    uint8_t* p = buffer.data();
    if (!EncodeMessage(m, p, failure)) return ToError(failure);
    return static_cast<std::size_t>(p - buffer.data());
}

template <Described M>
Result<std::vector<uint8_t>> Marshal(const M& m) {
    std::vector<uint8_t> out(SizeOf(m));
    Failure failure;
    uint8_t* p = out.data();
    if (!EncodeMessage(m, p, failure)) return ToError(failure);
    return out;
}

// The one-line text form: fields in schema order as `name: value`, nested messages as
// `name { ... }`, then unknown fields by number; single spaces between, none at the end.
template <Described M>
std::string TextString(const M& m) {
    std::string out;
    AppendText(m, out);
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Marshal as a family declares it: a family whose messages can lack a required field passes the
// failure on; one whose every message encodes returns the bytes themselves.
template <class R, Described M>
R MarshalAs(const M& m) {
    if constexpr (std::is_same_v<R, std::vector<uint8_t>>) {
        return std::move(*Marshal(m));
    } else {
        return Marshal(m);
    }
}

}  // namespace tapcat::wire

// Defines the operations a family declares on its message type M (Unmarshal, Size, MarshalTo,
// Marshal, String), each an instance of the templates above, so that a family's codec file is
// the list of its types. Marshal keeps the return type M declares (see MarshalAs).
#define TAPCAT_WIRE_DEFINE_METHODS(M)                                                        \
    tapcat::Status M::Unmarshal(std::span<const uint8_t> payload) {                          \
        return tapcat::wire::Unmarshal(*this, payload);                                      \
    }                                                                                        \
    int64_t M::Size() const {                                                                \
        return static_cast<int64_t>(tapcat::wire::SizeOf(*this));                            \
    }                                                                                        \
    tapcat::Result<std::size_t> M::MarshalTo(std::span<uint8_t> buffer) const {              \
        return tapcat::wire::MarshalTo(*this, buffer);                                       \
    }                                                                                        \
    decltype(std::declval<const M&>().Marshal()) M::Marshal() const {                        \
        return tapcat::wire::MarshalAs<decltype(std::declval<const M&>().Marshal())>(*this); \
    }                                                                                        \
    std::string M::String() const {                                                          \
        return tapcat::wire::TextString(*this);                                              \
    }
