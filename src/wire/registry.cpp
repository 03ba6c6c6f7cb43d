/*
 * Stores registrations in three maps keyed by full name or file name, and answers lookups from
 * them. A repeated type or file name keeps its first entry, while a repeated enumeration name ends
 * the process.
 */
#include "wire/registry.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tapcat::wire {

Registry& Registry::Global() {
    // Built on first use, so registration during static initialization finds it ready.
    static Registry registry;
    return registry;
}

void Registry::RegisterType(const MessageInfo& info) {
    types_.emplace(info.fullName, info);
}

void Registry::RegisterEnum(const EnumInfo& info) {
    // The map holds the address, so info must outlive the registry.
    if (!enums_.emplace(info.fullName, &info).second) {
        const std::string text =
            "proto: duplicate enum registered: " + std::string(info.fullName) + "\n";
        // One write, straight to the descriptor: this may run before anything else is set up.
        [[maybe_unused]] auto written = ::write(2, text.data(), text.size());
        // Exits without running static destructors or atexit handlers.
        std::_Exit(2);
    }
}

void Registry::RegisterFile(std::string_view name, std::span<const uint8_t> gzipped) {
    files_.emplace(name, gzipped);
}

const MessageInfo* Registry::FindType(std::string_view fullName) const {
    auto it = types_.find(fullName);
    // Points into the map node, which later insertions do not move.
    return it == types_.end() ? nullptr : &it->second;
}

const EnumInfo* Registry::FindEnum(std::string_view fullName) const {
    auto it = enums_.find(fullName);
    return it == enums_.end() ? nullptr : it->second;
}

std::span<const uint8_t> Registry::FindFile(std::string_view name) const {
    auto it = files_.find(name);
    return it == files_.end() ? std::span<const uint8_t>{} : it->second;
}

}  // namespace tapcat::wire
