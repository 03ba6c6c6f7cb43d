// Turning one frame into printed JSON text, the way the main loop needs it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "main/options.hpp"

namespace tapcat {

// Renders `frame` (prefix included) with the renderer the options choose, sets "_offset" and
// "_pblen", and prints the document in the chosen layout. Returns the text without a line feed,
// or the error whose text ends the program.
Result<std::string> renderFrame(std::span<const uint8_t> frame, int64_t offset,
                                const Options& options);

}  // namespace tapcat
