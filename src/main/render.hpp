// Turning one frame into printed JSON text, the way the main loop needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "main/options.hpp"

namespace tapcat {

// Renders `frame` (prefix included) with the renderer the options choose, sets "_offset" and
// "_pblen", and prints the document in the chosen layout. Returns the text without a line feed,
// or the error whose text ends the program. This is the reference: the document is built as a
// tree, then printed.
Result<std::string> renderFrame(std::span<const uint8_t> frame, int64_t offset,
                                const Options& options);

// What the main loop uses: the same text as renderFrame, or the same error, written straight
// from the decoded message without building a tree. It keeps its decoding state from frame to
// frame, so that the steady state allocates nothing. One per thread.
class FrameRenderer {
  public:
    explicit FrameRenderer(const Options& options);
    ~FrameRenderer();
    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // Appends the document of `frame` to out, without a line feed. On failure out is left as it
    // was and the error is the one renderFrame gives.
    Status render(std::span<const uint8_t> frame, int64_t offset, std::string& out);

  private:
    struct State;
    const Options& options_;
    std::unique_ptr<State> state_;
};

}  // namespace tapcat
