// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding of the last group.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tapcat::text {

// The length of the base64 text of n bytes: four characters per started group of three.
constexpr std::size_t base64Size(std::size_t n) {
    return (n + 2) / 3 * 4;
}

// Writes the base64 text of bytes to dst, which must have room for base64Size(bytes.size())
// characters, and returns the end of what it wrote.
char* writeBase64(char* dst, std::string_view bytes);

// Appends the base64 text of bytes to out, growing out once.
void appendBase64(std::string& out, std::string_view bytes);

}  // namespace tapcat::text
