/*
 * Turns one frame into a document tree in a single pass over the decoded message. unmarshalClassic
 * skips the two prefix bytes, decodes the rest and visits the top-level fields: an optional string
 * whose number has a special form goes to addSpecial, the others to BaseDocument::field, which
 * recurses through message for nested messages. The derived time keys are set last, from the
 * decoded message and not from the document.
 */
#include "reference/classic.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dnsmessage/dnsmessage.hpp"
#include "dnsmessage/form.hpp"
#include "reference/document.hpp"
#include "reference/render.hpp"
#include "render/render.hpp"
#include "render/time_keys.hpp"
#include "text/hex.hpp"
#include "wire/fields.hpp"

namespace tapcat {

namespace {

using dnsmessage::PBDNSMessage;
using document::ArrayRef;
using document::ObjectRef;

// Builds the classic document straight from the field descriptions: every set field under its
// schema name; numbers and enums as doubles, bytes as base64, strings with invalid UTF-8
// replaced; empty bytes and empty lists give no key; unknown fields never show.
struct BaseDocument {
    // Calls field for each visited member, and field calls back here for a nested message, so the
    // document nests as the message does. Special forms are not looked up on this path: nested
    // bytes become base64 whatever their field number.
    template <class M>
    static void message(ObjectRef object, const M& m) {
        wire::VisitFields(m, [&](const wire::FieldInfo& info, const auto& member) {
            field(object, info, member);
        });
    }

    template <class T>
    static void field(ObjectRef object, const wire::FieldInfo& info, const std::optional<T>& v) {
        // Presence decides, not the value: a set 0, false or empty text still gets its key.
        if (!v) return;
        if constexpr (wire::Described<T>) {
            message(object.addObject(info.name), *v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (info.kind == wire::Kind::kBytes) {
                if (!v->empty()) object.addBase64(info.name, *v);
            } else {
                object.addText(info.name, *v);
            }
        } else if constexpr (std::is_same_v<T, bool>) {
            object.addBool(info.name, *v);
        } else if constexpr (std::is_enum_v<T>) {
            object.addNumber(info.name, double(std::underlying_type_t<T>(*v)));
        } else {
            // Whole numbers above 2^53 can change here: 9007199254740993 is stored as
            // 9007199254740992.
            object.addNumber(info.name, double(*v));  // nearest double, ties to even
        }
    }

    template <class T>
    static void field(ObjectRef object, const wire::FieldInfo& info, const std::vector<T>& list) {
        if (list.empty()) return;
        ArrayRef array = object.addArray(info.name);
        for (const T& v : list) {
            if constexpr (wire::Described<T>) {
                message(array.addObject(), v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (info.kind == wire::Kind::kBytes) {
                    // An empty element is kept as an empty string, so the later elements keep
                    // their index.
                    array.addBase64(v);
                } else {
                    array.addText(v);
                }
            } else {
                array.addNumber(double(v));
            }
        }
    }
};

// A top-level field of a special form (dnsmessage/form.hpp).
void addSpecial(ObjectRef top, std::string_view key, classic::Special form,
                const std::optional<std::string>& v) {
    const std::string_view bytes = v ? std::string_view(*v) : std::string_view();
    // isWritten gets presence and length apart, because an unset field and a set but empty one
    // both give an empty view.
    if (!classic::isWritten(form, v.has_value(), bytes.size())) return;
    switch (form) {
        case classic::Special::kId:
            top.addString(key, formatID(bytes));
            break;
        case classic::Special::kRaw:
            top.addString(key, bytes);
            break;
        case classic::Special::kAddress:
        case classic::Special::kAddressIfBytes:
            top.addAddress(key, bytes);
            break;
        case classic::Special::kHex: {
            std::string hex;
            text::appendHex(hex, bytes);
            top.addString(key, hex);
            break;
        }
    }
}

}  // namespace

std::string formatID(std::string_view bytes) {
    // Sized up front because writeIdText writes into the buffer: 16 bytes need 32 digits and 4
    // dashes, 36 characters.
    std::string out(text::idTextSize(bytes.size()), '\0');
    text::writeIdText(out.data(), bytes);
    return out;
}

Result<document::Document> unmarshalClassic(std::span<const uint8_t> frame, int64_t offset) {
    PBDNSMessage msg;
    // subspan(2) requires a frame of at least two bytes; the caller has to see to that.
    if (Status s = msg.Unmarshal(frame.subspan(2)); !s.ok()) {
        return decodingError(offset, s.text(), frame);
    }
    document::Document doc;
    ObjectRef top = doc.root();
    wire::VisitFields(msg, [&](const wire::FieldInfo& info, const auto& member) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>,
                                     std::optional<std::string>>) {
            if (const std::optional<classic::Special> form = classic::specialForm(info.number)) {
                addSpecial(top, info.name, *form, member);
                return;
            }
        }
        BaseDocument::field(top, info, member);
    });
    setTimeKeys(top, classicTimeKeys(msg));
    return doc;
}

}  // namespace tapcat
