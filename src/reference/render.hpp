// The reference rendering of a frame: the message becomes a document tree, which the printer
// turns into text. Slower than the program's writers (render/render.hpp), and simple enough to
// hold them to: tests, fuzz targets and benchmarks require the same bytes from both.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "reference/document.hpp"
#include "render/render.hpp"
#include "render/time_keys.hpp"

namespace tapcat {

// Renders `frame` (prefix included) with the renderer the form chooses, sets "_offset" and
// "_pblen", and prints the document in the form's layout. Returns the text without a line feed,
// or the error whose text ends the program.
Result<std::string> renderFrame(std::span<const uint8_t> frame, int64_t offset, RenderForm form);

// Sets the time keys in a document's top-level object.
void setTimeKeys(document::ObjectRef top, const TimeKeys& keys);

}  // namespace tapcat
