/*
 * Enters the family's eight message types, seven enumerations and compressed schema into the
 * registry with one RegisterFamily call, under the file name dnsmessage.proto.
 */
#include "wire/registry.hpp"

#include "dnsmessage/dnsmessage.hpp"

namespace tapcat::dnsmessage {

void RegisterTypes() {
    using M = PBDNSMessage;
    wire::RegisterFamily(
        wire::MessageTypes<M, M::DNSQuestion, M::DNSResponse, M::DNSResponse::DNSRR, M::MetaValue,
                           M::Meta, M::Event, PBDNSMessageList>{},
        wire::EnumTypes<M::Type, M::SocketFamily, M::SocketProtocol, M::PolicyType, M::PolicyKind,
                        M::VState, M::EventType>{},
        "dnsmessage.proto", CompressedSchema());
}

}  // namespace tapcat::dnsmessage
