// The full family's operations, all instances of the one codec in wire/codec.hpp.
#include "wire/codec.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"

namespace tapcat::fulldnsmessage {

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
    std::vector<uint8_t> M::Marshal() const {                           \
        return std::move(*wire::Marshal(*this));                        \
    }                                                                   \
    std::string M::String() const {                                     \
        return wire::TextString(*this);                                 \
    }

TAPCAT_DEFINE_METHODS(FullPBDNSMessage)
TAPCAT_DEFINE_METHODS(FullPBDNSMessage_DNSQuestion)
TAPCAT_DEFINE_METHODS(FullPBDNSMessage_DNSResponse)
TAPCAT_DEFINE_METHODS(FullPBDNSMessage_DNSResponse_DNSRR)
TAPCAT_DEFINE_METHODS(FullPBDNSMessage_MetaValue)
TAPCAT_DEFINE_METHODS(FullPBDNSMessage_Meta)
TAPCAT_DEFINE_METHODS(FullPBDNSMessage_Event)
TAPCAT_DEFINE_METHODS(FullPBDNSMessageList)

#undef TAPCAT_DEFINE_METHODS

namespace {
// Whoever decodes or encodes links this file, and with it the registration at start-up.
[[maybe_unused]] const bool kRegistered = (RegisterTypes(), true);
}  // namespace

}  // namespace tapcat::fulldnsmessage
