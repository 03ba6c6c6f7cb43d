// The system's description of an errno, in the lower-case form the log lines use
// ("address already in use", "no space left on device").
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace tapcat {

inline std::string systemReason(int err) {
    std::string text = std::strerror(err);
    // Lower only a capitalised word, never an acronym.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

}  // namespace tapcat
