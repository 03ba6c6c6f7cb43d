// The classic family's operations, all instances of the one codec in wire/codec.hpp.
#include "wire/codec.hpp"
#include "dnsmessage/dnsmessage.hpp"

namespace tapcat::dnsmessage {

TAPCAT_WIRE_DEFINE_METHODS(PBDNSMessage)
TAPCAT_WIRE_DEFINE_METHODS(PBDNSMessage::DNSQuestion)
TAPCAT_WIRE_DEFINE_METHODS(PBDNSMessage::DNSResponse)
TAPCAT_WIRE_DEFINE_METHODS(PBDNSMessage::DNSResponse::DNSRR)
TAPCAT_WIRE_DEFINE_METHODS(PBDNSMessage::MetaValue)
TAPCAT_WIRE_DEFINE_METHODS(PBDNSMessage::Meta)
TAPCAT_WIRE_DEFINE_METHODS(PBDNSMessage::Event)
TAPCAT_WIRE_DEFINE_METHODS(PBDNSMessageList)

namespace {
// Whoever decodes or encodes links this file, and with it the registration at start-up.
[[maybe_unused]] const bool kRegistered = (RegisterTypes(), true);
}  // namespace

}  // namespace tapcat::dnsmessage
