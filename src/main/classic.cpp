#include "main/classic.hpp"

#include <optional>
#include <type_traits>
#include <vector>

#include "dnsmessage/dnsmessage.hpp"
#include "main/renderer.hpp"
#include "text/hex.hpp"

namespace tapcat {

namespace {

using dnsmessage::PBDNSMessage;
using document::ArrayRef;
using document::ObjectRef;

// Builds the base document straight from the field descriptions: every set field under its
// schema name; numbers and enums as doubles, bytes as base64, strings with invalid UTF-8
// replaced; empty bytes and empty lists give no key; unknown fields never show.
struct BaseDocument {
    // `skip`: field numbers (below 64) whose keys the caller adds itself.
    template <class M>
    static void message(ObjectRef object, const M& m, uint64_t skip = 0) {
        wire::VisitFields(m, [&](const wire::FieldInfo& info, const auto& member) {
            if (info.number < 64 && (skip >> info.number & 1)) return;
            field(object, info, member);
        });
    }

    template <class T>
    static void field(ObjectRef object, const wire::FieldInfo& info, const std::optional<T>& v) {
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

// Adds `key` with the hex text of `bytes` (or the dashed id text), without a heap string for
// the common short identifiers.
void addHex(ObjectRef object, std::string_view key, std::string_view bytes, bool asID) {
    char buf[64];
    if (asID && bytes.size() == 16) {
        object.addString(key, {buf, size_t(text::writeIdText(buf, bytes) - buf)});
    } else if (bytes.size() <= sizeof buf / 2) {
        object.addString(key, {buf, size_t(text::writeHex(buf, bytes) - buf)});
    } else {
        std::string hex;
        text::appendHex(hex, bytes);
        object.addString(key, hex);
    }
}

// The top-level fields whose keys the patches always decide: messageId, serverIdentity, from,
// to, originalRequestorSubnet, initialRequestId, deviceId.
constexpr uint64_t kPatchedFields =
    1ull << 2 | 1ull << 3 | 1ull << 6 | 1ull << 7 | 1ull << 14 | 1ull << 16 | 1ull << 17;

}  // namespace

std::string formatID(std::string_view bytes) {
    std::string out(text::idTextSize(bytes.size()), '\0');
    text::writeIdText(out.data(), bytes);
    return out;
}

Result<document::Document> unmarshalClassic(std::span<const uint8_t> frame, int64_t offset) {
    PBDNSMessage msg;
    if (Status s = msg.Unmarshal(frame.subspan(2)); !s.ok()) {
        return decodingError(offset, s.text(), frame);
    }
    document::Document doc;
    ObjectRef top = doc.root();
    BaseDocument::message(top, msg, kPatchedFields);

    // Each patched key is set under a condition at least as wide as the one that would have
    // put its base64 form in the base document, so leaving that form out and adding the final
    // value gives the same document without encoding what is thrown away.
    top.addAddress("to", msg.to.value_or(""));
    top.addAddress("from", msg.from.value_or(""));
    if (msg.originalRequestorSubnet && !msg.originalRequestorSubnet->empty()) {
        top.addAddress("originalRequestorSubnet", *msg.originalRequestorSubnet);
    }
    addHex(top, "messageId", msg.messageId ? std::string_view(*msg.messageId) : "", true);
    if (msg.deviceId) addHex(top, "deviceId", *msg.deviceId, false);
    if (msg.initialRequestId) addHex(top, "initialRequestId", *msg.initialRequestId, false);
    // Raw bytes: the printer alone decides what invalid UTF-8 becomes here.
    if (msg.serverIdentity) top.addString("serverIdentity", *msg.serverIdentity);
    setTimeKeys(top, classicTimeKeys(msg));
    return doc;
}

}  // namespace tapcat
