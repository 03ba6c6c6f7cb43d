/*
 * Renders a frame as JSON text in two ways whose results have to agree. renderFrame builds a
 * document tree, sets the offset and payload length on its root and prints it.
 * FrameRenderer::render decodes into a message kept in its State and writes the text from that
 * directly. Both leave out the two prefix bytes, so a frame must hold at least two.
 */
#include "main/render.hpp"

#include "dnsmessage/view_decode.hpp"
#include "document/writer.hpp"
#include "fulldnsmessage/view_decode.hpp"
#include "main/classic.hpp"
#include "main/classic_direct.hpp"
#include "main/full.hpp"
#include "main/full_direct.hpp"
#include "main/renderer.hpp"

namespace tapcat {

Result<std::string> renderFrame(std::span<const uint8_t> frame, int64_t offset,
                                const Options& options) {
    Result<document::Document> doc = options.quarryRelayJSON ? unmarshalQuarryRelay(frame, offset)
                                                             : unmarshalClassic(frame, offset);
    if (!doc) return std::move(doc.error());
    document::ObjectRef top = doc->root();
    top.setInteger("_offset", offset);
    // The prefix is not counted: a 52-byte frame gives 50.
    top.setInteger("_pblen", int64_t(frame.size()) - 2);
    std::string text;
    // Room for a typical document (about 600 bytes on one line, 900 indented), so that
    // printing rarely grows the string.
    text.reserve(1024);
    Status printed = document::printTo(
        text, *doc, options.linesOut ? document::Layout::OneLine : document::Layout::Indented);
    if (!printed) return Error{printed.text()};
    return text;
}

struct FrameRenderer::State {
    // Kept from frame to frame: its lists keep their capacity, and its byte strings refer into
    // the frame being rendered.
    dnsmessage::view::PBDNSMessage classic;
    fulldnsmessage::view::FullPBDNSMessage full;
};

// Only a reference to options is kept, so they must outlive the renderer.
FrameRenderer::FrameRenderer(const Options& options)
    : options_(options), state_(std::make_unique<State>()) {}

// Defined here because destroying state_ needs the complete State, which the header only declares.
FrameRenderer::~FrameRenderer() = default;

Status FrameRenderer::render(std::span<const uint8_t> frame, int64_t offset, std::string& out) {
    const std::span<const uint8_t> payload = frame.subspan(2);
    const auto layout = options_.linesOut ? document::Layout::OneLine : document::Layout::Indented;
    if (options_.quarryRelayJSON) {
        fulldnsmessage::view::FullPBDNSMessage& msg = state_->full;
        if (Status s = fulldnsmessage::view::Unmarshal(msg, payload); !s.ok()) {
            return decodingError(offset, s.text(), frame);
        }
        document::Writer w(out, layout);
        return writeQuarryRelay(w, msg, offset, int64_t(payload.size()));
    }
    dnsmessage::view::PBDNSMessage& msg = state_->classic;
    if (Status s = dnsmessage::view::Unmarshal(msg, payload); !s.ok()) {
        return decodingError(offset, s.text(), frame);
    }
    document::Writer w(out, layout);
    Status written = writeClassic(w, msg, offset, int64_t(payload.size()));
    // Members written ahead of the failing one would otherwise stay in out as half a document.
    if (!written.ok()) w.discard();
    return written;
}

}  // namespace tapcat
