#include "wire/registry.hpp"

#include "dnsmessage/dnsmessage.hpp"

namespace tapcat::dnsmessage {

namespace {

template <class M>
void RegisterType() {
    wire::Registry::Global().RegisterType({wire::Schema<M>::kFullName, wire::kFieldInfos<M>});
}

template <class E>
void RegisterEnum() {
    wire::Registry::Global().RegisterEnum(wire::EnumTraits<E>::kInfo);
}

}  // namespace

void RegisterTypes() {
    static const bool done = [] {
        RegisterType<PBDNSMessage>();
        RegisterType<PBDNSMessage::DNSQuestion>();
        RegisterType<PBDNSMessage::DNSResponse>();
        RegisterType<PBDNSMessage::DNSResponse::DNSRR>();
        RegisterType<PBDNSMessage::MetaValue>();
        RegisterType<PBDNSMessage::Meta>();
        RegisterType<PBDNSMessage::Event>();
        RegisterType<PBDNSMessageList>();
        RegisterEnum<PBDNSMessage::Type>();
        RegisterEnum<PBDNSMessage::SocketFamily>();
        RegisterEnum<PBDNSMessage::SocketProtocol>();
        RegisterEnum<PBDNSMessage::PolicyType>();
        RegisterEnum<PBDNSMessage::PolicyKind>();
        RegisterEnum<PBDNSMessage::VState>();
        RegisterEnum<PBDNSMessage::EventType>();
        wire::Registry::Global().RegisterFile("dnsmessage.proto", CompressedSchema());
        return true;
    }();
    (void)done;
}

}  // namespace tapcat::dnsmessage
