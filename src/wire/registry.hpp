// The process-wide registry of message types, enumerations and compressed schema files. Each
// family registers itself once, during start-up, before any frame is read; afterwards the
// registry is only read, so it takes no lock. No conversion path reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "wire/enums.hpp"
#include "wire/fields.hpp"

namespace tapcat::wire {

struct MessageInfo {
    std::string_view fullName;  // e.g. "PBDNSMessage.DNSResponse.DNSRR"
    std::span<const FieldInfo> fields;
};

class Registry {
  public:
    static Registry& Global();

    // A later registration of the same type name keeps the first.
    void RegisterType(const MessageInfo& info);
    // Registering an enumeration name twice is a programming error: the process stops with
    // "proto: duplicate enum registered: <name>".
    void RegisterEnum(const EnumInfo& info);
    // `gzipped` is the gzip-compressed serialized file descriptor; it must outlive the registry.
    void RegisterFile(std::string_view name, std::span<const uint8_t> gzipped);

    const MessageInfo* FindType(std::string_view fullName) const;
    const EnumInfo* FindEnum(std::string_view fullName) const;
    std::span<const uint8_t> FindFile(std::string_view name) const;  // empty when unknown

  private:
    std::map<std::string, MessageInfo, std::less<>> types_;
    std::map<std::string, const EnumInfo*, std::less<>> enums_;
    std::map<std::string, std::span<const uint8_t>, std::less<>> files_;
};

// Registers described message types and enumerations under their full names, so that a
// family's registration is a list of the types it has.
template <Described... M>
void RegisterTypes() {
    (Registry::Global().RegisterType({Schema<M>::kFullName, kFieldInfos<M>}), ...);
}
template <class... E>
void RegisterEnums() {
    (Registry::Global().RegisterEnum(EnumTraits<E>::kInfo), ...);
}

// A family's message types and enumerations, named for RegisterFamily.
template <Described... M>
struct MessageTypes {};
template <class... E>
struct EnumTypes {};

// Enters a family into the registry: its message types, its enumerations and its schema file
// (gzipped, see RegisterFile). Runs once per family; calling it again does nothing, since an
// enumeration registered twice stops the process.
template <Described... M, class... E>
void RegisterFamily(MessageTypes<M...>, EnumTypes<E...>, std::string_view file,
                    std::span<const uint8_t> gzipped) {
    static const bool done = [&] {
        RegisterTypes<M...>();
        RegisterEnums<E...>();
        Registry::Global().RegisterFile(file, gzipped);
        return true;
    }();
    (void)done;
}

}  // namespace tapcat::wire
