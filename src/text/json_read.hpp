// Reading JSON text: what counts as white space, and what the escapes of a string stand for.
#pragma once

#include <cstdint>

namespace tapcat::text {

// The four white-space bytes of JSON.
inline bool isJsonSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Why a JSON string could not be read.
enum class JsonStringFault : std::uint8_t {
    None,
    Unterminated,      // the text ends before the closing quotation mark
    ControlCharacter,  // a byte below 0x20
    BadEscape,         // a backslash followed by a letter that is not an escape
    BadUnicodeEscape,  // "\u" not followed by four hexadecimal digits
};

// Reads the rest of a JSON string whose opening quotation mark is just before p, appending the
// text it stands for to out (a std::string or std::pmr::string), and leaves p after the closing
// quotation mark. Each invalid UTF-8 byte becomes U+FFFD, as does a "\u" escape of a surrogate
// that is not the high half of a pair completed by the escape right after it.
//
// On a fault p is left where the fault was found: at the offending byte or escape, or at end.
template <class String>
JsonStringFault readJsonString(const unsigned char*& p, const unsigned char* end, String& out);

}  // namespace tapcat::text
