#include "wire/registry.hpp"

#include "fulldnsmessage/fulldnsmessage.hpp"

namespace tapcat::fulldnsmessage {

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
        RegisterType<FullPBDNSMessage>();
        RegisterType<FullPBDNSMessage::DNSQuestion>();
        RegisterType<FullPBDNSMessage::DNSResponse>();
        RegisterType<FullPBDNSMessage_DNSResponse_DNSRR>();
        RegisterType<FullPBDNSMessage::MetaValue>();
        RegisterType<FullPBDNSMessage::Meta>();
        RegisterType<FullPBDNSMessage::Event>();
        RegisterType<FullPBDNSMessageList>();
        RegisterEnum<FullPBDNSMessage::Type>();
        RegisterEnum<FullPBDNSMessage::SocketFamily>();
        RegisterEnum<FullPBDNSMessage::SocketProtocol>();
        RegisterEnum<FullPBDNSMessage::PolicyType>();
        RegisterEnum<FullPBDNSMessage::PolicyKind>();
        RegisterEnum<FullPBDNSMessage::VState>();
        RegisterEnum<FullPBDNSMessage::EventType>();
        wire::Registry::Global().RegisterFile("fulldnsmessage.proto", CompressedSchema());
        return true;
    }();
    (void)done;
}

}  // namespace tapcat::fulldnsmessage
