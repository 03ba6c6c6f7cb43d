// Turning one frame into its document's text: what the main loop calls for every frame it
// converts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document/layout.hpp"

namespace tapcat {

// What a frame becomes: the full form (-d) or the classic one, on one line (-L) or indented.
struct RenderForm {
    bool full = false;
    document::Layout layout = document::Layout::Indented;
    // How much of a payload that does not decode its failure text shows in hex (see
    // decodingError): all of it where the failure ends the program, less where any peer can
    // send such frames without end.
    size_t shownBadBytes = std::numeric_limits<size_t>::max();
};

// Writes the document of each frame straight from the decoded message, with "_offset" and
// "_pblen", without building a tree. It keeps its decoding state from frame to frame, so that
// the steady state allocates nothing. One per thread.
class FrameRenderer {
  public:
    explicit FrameRenderer(RenderForm form);
    ~FrameRenderer();
    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // Appends the document of `frame` (prefix included) to out, without a line feed. On failure
    // out is left as it was and the error's text is the one that ends the program.
    Status render(std::span<const uint8_t> frame, int64_t offset, ByteBuffer& out);

  private:
    struct State;
    const RenderForm form_;
    std::unique_ptr<State> state_;
};

// The failure text for a payload that does not decode:
// "offset <offset>: <decoder text>: <frame length> bytes: pb data: <payload as % x>\n". A
// payload longer than `shown` bytes shows its first `shown`, then " ... (N more bytes)".
Error decodingError(int64_t offset, const std::string& reason, std::span<const uint8_t> frame,
                    size_t shown = std::numeric_limits<size_t>::max());

}  // namespace tapcat
