/*
 * Registers the message and enumeration types of the full family with the wire registry in one
 * call, together with the schema's file name and the result of CompressedSchema().
 */
#include "wire/registry.hpp"

#include "fulldnsmessage/fulldnsmessage.hpp"

namespace tapcat::fulldnsmessage {

void RegisterTypes() {
    using M = FullPBDNSMessage;
    wire::RegisterFamily(
        wire::MessageTypes<M, M::DNSQuestion, M::DNSResponse, M::DNSResponse::DNSRR, M::MetaValue,
                           M::Meta, M::Event, FullPBDNSMessageList>{},
        wire::EnumTypes<M::Type, M::SocketFamily, M::SocketProtocol, M::PolicyType, M::PolicyKind,
                        M::VState, M::EventType>{},
        "fulldnsmessage.proto", CompressedSchema());
}

}  // namespace tapcat::fulldnsmessage
