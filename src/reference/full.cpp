#include "reference/full.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "fulldnsmessage/fulldnsmessage.hpp"
#include "reference/document.hpp"
#include "reference/full_json.hpp"
#include "reference/render.hpp"
#include "render/render.hpp"
#include "render/time_keys.hpp"

namespace tapcat {

namespace {

// Room for the form of a typical message, so that writing it rarely grows the buffer.
constexpr std::size_t kFormRoom = 500;

}  // namespace

Result<document::Document> unmarshalQuarryRelay(std::span<const uint8_t> frame, int64_t offset) {
    // The message refers into the frame's bytes (tags, meta strings); it is dropped before this
    // returns, while the caller still holds the frame.
    fulldnsmessage::FullPBDNSMessage msg;
    if (Status s = msg.Unmarshal(frame.subspan(2)); !s.ok()) {
        return decodingError(offset, s.text(), frame);
    }
    std::string text;
    text.reserve(kFormRoom);
    text = fulldnsmessage::SerializeToJSON(msg, std::move(text), true);

    Result<document::Document> doc = document::readDocument(text);
    if (!doc) return doc;

    setTimeKeys(doc->root(), fullTimeKeys(msg));
    return doc;
}

}  // namespace tapcat
