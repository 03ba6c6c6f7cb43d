// The full family's operations, all instances of the one codec in wire/codec.hpp.
#include "wire/codec.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"

namespace tapcat::fulldnsmessage {

TAPCAT_WIRE_DEFINE_METHODS(FullPBDNSMessage)
TAPCAT_WIRE_DEFINE_METHODS(FullPBDNSMessage_DNSQuestion)
TAPCAT_WIRE_DEFINE_METHODS(FullPBDNSMessage_DNSResponse)
TAPCAT_WIRE_DEFINE_METHODS(FullPBDNSMessage_DNSResponse_DNSRR)
TAPCAT_WIRE_DEFINE_METHODS(FullPBDNSMessage_MetaValue)
TAPCAT_WIRE_DEFINE_METHODS(FullPBDNSMessage_Meta)
TAPCAT_WIRE_DEFINE_METHODS(FullPBDNSMessage_Event)
TAPCAT_WIRE_DEFINE_METHODS(FullPBDNSMessageList)

namespace {
// Whoever decodes or encodes links this file, and with it the registration at start-up.
[[maybe_unused]] const bool kRegistered = (RegisterTypes(), true);
}  // namespace

}  // namespace tapcat::fulldnsmessage
