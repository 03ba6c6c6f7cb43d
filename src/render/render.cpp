#include "render/render.hpp"

#include "dnsmessage/view_decode.hpp"
#include "document/writer.hpp"
#include "fulldnsmessage/view_decode.hpp"
#include "render/classic.hpp"
#include "render/full.hpp"
#include "text/hex.hpp"

namespace tapcat {

struct FrameRenderer::State {
    // Kept from frame to frame: its lists keep their capacity, and its byte strings refer into
    // the frame being rendered.
    dnsmessage::view::PBDNSMessage classic;
    fulldnsmessage::view::FullPBDNSMessage full;
};

FrameRenderer::FrameRenderer(RenderForm form) : form_(form), state_(std::make_unique<State>()) {}

FrameRenderer::~FrameRenderer() = default;

Status FrameRenderer::render(std::span<const uint8_t> frame, int64_t offset, std::string& out) {
    const std::span<const uint8_t> payload = frame.subspan(2);
    const int64_t pblen = int64_t(payload.size());
    Status written;
    if (form_.full) {
        fulldnsmessage::view::FullPBDNSMessage& msg = state_->full;
        if (Status s = fulldnsmessage::view::Unmarshal(msg, payload); !s.ok()) {
            return decodingError(offset, s.text(), frame);
        }
        document::Writer w(out, form_.layout);
        written = writeQuarryRelay(w, msg, offset, pblen);
        // The writers stop where they fail; whoever made the writer drops what it holds.
        if (!written.ok()) w.discard();
    } else {
        dnsmessage::view::PBDNSMessage& msg = state_->classic;
        if (Status s = dnsmessage::view::Unmarshal(msg, payload); !s.ok()) {
            return decodingError(offset, s.text(), frame);
        }
        document::Writer w(out, form_.layout);
        written = writeClassic(w, msg, offset, pblen);
        if (!written.ok()) w.discard();
    }
    return written;
}

Error decodingError(int64_t offset, const std::string& reason, std::span<const uint8_t> frame) {
    // The dump is three times the payload, which with -raw-pb has no size limit: the text is
    // sized once and the hex written into its final place.
    std::string head = "offset " + std::to_string(offset) + ": " + reason + ": " +
                       std::to_string(frame.size()) + " bytes: pb data: ";
    const size_t payload = frame.size() - 2;
    Error error;
    error.text.reserve(head.size() + text::spacedHexSize(payload) + 1);
    error.text += head;
    text::appendSpacedHex(error.text, frame.data() + 2, payload);
    error.text += '\n';
    return error;
}

}  // namespace tapcat
