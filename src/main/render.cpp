#include "main/render.hpp"

namespace tapcat {

Result<std::string> renderFrame(std::span<const uint8_t>, int64_t, const Options&) {
    return Error{"rendering JSON is not available yet; use -b"};
}

}  // namespace tapcat
