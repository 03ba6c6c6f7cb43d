#include "wire/registry.hpp"

#include "dnsmessage/dnsmessage.hpp"

namespace tapcat::dnsmessage {

void RegisterTypes() {
    static const bool done = [] {
        wire::RegisterTypes<PBDNSMessage, PBDNSMessage::DNSQuestion, PBDNSMessage::DNSResponse,
                            PBDNSMessage::DNSResponse::DNSRR, PBDNSMessage::MetaValue,
                            PBDNSMessage::Meta, PBDNSMessage::Event, PBDNSMessageList>();
        wire::RegisterEnums<PBDNSMessage::Type, PBDNSMessage::SocketFamily,
                            PBDNSMessage::SocketProtocol, PBDNSMessage::PolicyType,
                            PBDNSMessage::PolicyKind, PBDNSMessage::VState,
                            PBDNSMessage::EventType>();
        wire::Registry::Global().RegisterFile("dnsmessage.proto", CompressedSchema());
        return true;
    }();
    (void)done;
}

}  // namespace tapcat::dnsmessage
