// The standard family's operations, all instances of the one codec in wire/codec.hpp.
#include "wire/codec.hpp"
#include "dnsmessage/dnsmessage.hpp"

namespace tapcat::dnsmessage {

#define TAPCAT_DEFINE_METHODS(M)                                        \
    Status M::Unmarshal(std::span<const uint8_t> payload) {             \
        return wire::Unmarshal(*this, payload);                         \
    }                                                                   \
    int64_t M::Size() const {                                           \
        return static_cast<int64_t>(wire::SizeOf(*this));               \
    }                                                                   \
    Result<std::size_t> M::MarshalTo(std::span<uint8_t> buffer) const { \
        return wire::MarshalTo(*this, buffer);                          \
    }                                                                   \
    Result<std::vector<uint8_t>> M::Marshal() const {                   \
        return wire::Marshal(*this);                                    \
    }                                                                   \
    std::string M::String() const {                                     \
        return wire::TextString(*this);                                 \
    }

TAPCAT_DEFINE_METHODS(PBDNSMessage)
TAPCAT_DEFINE_METHODS(PBDNSMessage::DNSQuestion)
TAPCAT_DEFINE_METHODS(PBDNSMessage::DNSResponse)
TAPCAT_DEFINE_METHODS(PBDNSMessage::DNSResponse::DNSRR)
TAPCAT_DEFINE_METHODS(PBDNSMessage::MetaValue)
TAPCAT_DEFINE_METHODS(PBDNSMessage::Meta)
TAPCAT_DEFINE_METHODS(PBDNSMessage::Event)
TAPCAT_DEFINE_METHODS(PBDNSMessageList)

#undef TAPCAT_DEFINE_METHODS

namespace {
// Whoever decodes or encodes links this file, and with it the registration at start-up.
[[maybe_unused]] const bool kRegistered = (RegisterTypes(), true);
}  // namespace

}  // namespace tapcat::dnsmessage
