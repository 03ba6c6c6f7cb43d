#include "render/render.hpp"

#include <algorithm>

#include "dnsmessage/view_decode.hpp"
#include "document/time.hpp"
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
    // What the writers keep from one document to the next, this renderer's alone.
    document::LocalTimeCache times;
    RelayScratch relay;
};

FrameRenderer::FrameRenderer(RenderForm form) : form_(form), state_(std::make_unique<State>()) {}

FrameRenderer::~FrameRenderer() = default;

namespace {

// Decodes the payload into msg and writes its document with `write`. The writers stop where
// they fail, and write into out as they go; the writer is made here, so it is here that what it
// wrote of a failed document is dropped.
template <class M, class Write>
Status decodeAndWrite(M& msg, std::span<const uint8_t> frame, int64_t offset, ByteBuffer& out,
                      const RenderForm& form, document::LocalTimeCache& times, Write write) {
    const std::span<const uint8_t> payload = frame.subspan(2);
    if (Status s = Unmarshal(msg, payload); !s.ok()) {
        return decodingError(offset, s.text(), frame, form.shownBadBytes);
    }
    document::Writer w(out, form.layout, times);
    Status written = write(w, msg, offset, int64_t(payload.size()));
    if (!written.ok()) w.discard();
    return written;
}

}  // namespace

Status FrameRenderer::render(std::span<const uint8_t> frame, int64_t offset, ByteBuffer& out) {
    State& st = *state_;
    if (form_.full) {
        return decodeAndWrite(
            st.full, frame, offset, out, form_, st.times,
            [&st](document::Writer& w, const auto& msg, int64_t at, int64_t pblen) {
                return writeQuarryRelay(w, msg, at, pblen, st.relay);
            });
    }
    return decodeAndWrite(st.classic, frame, offset, out, form_, st.times,
                          writeClassic<dnsmessage::view::PBDNSMessage>);
}

Error decodingError(int64_t offset, const std::string& reason, std::span<const uint8_t> frame,
                    size_t shown) {
    // The dump is three times the payload, which with -raw-pb has no size limit: the text is
    // sized once and the hex written into its final place.
    std::string head = "offset " + std::to_string(offset) + ": " + reason + ": " +
                       std::to_string(frame.size()) + " bytes: pb data: ";
    const size_t payload = frame.size() - 2;
    const size_t dumped = std::min(payload, shown);
    Error error;
    error.text.reserve(head.size() + text::spacedHexSize(dumped) + 1);
    error.text += head;
    text::appendSpacedHex(error.text, frame.data() + 2, dumped);
    if (dumped < payload)
        error.text += " ... (" + std::to_string(payload - dumped) + " more bytes)";
    error.text += '\n';
    return error;
}

}  // namespace tapcat
