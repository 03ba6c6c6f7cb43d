#include "wire/registry.hpp"

#include "fulldnsmessage/fulldnsmessage.hpp"

namespace tapcat::fulldnsmessage {

void RegisterTypes() {
    static const bool done = [] {
        wire::RegisterTypes<FullPBDNSMessage, FullPBDNSMessage::DNSQuestion,
                            FullPBDNSMessage::DNSResponse, FullPBDNSMessage_DNSResponse_DNSRR,
                            FullPBDNSMessage::MetaValue, FullPBDNSMessage::Meta,
                            FullPBDNSMessage::Event, FullPBDNSMessageList>();
        wire::RegisterEnums<FullPBDNSMessage::Type, FullPBDNSMessage::SocketFamily,
                            FullPBDNSMessage::SocketProtocol, FullPBDNSMessage::PolicyType,
                            FullPBDNSMessage::PolicyKind, FullPBDNSMessage::VState,
                            FullPBDNSMessage::EventType>();
        wire::Registry::Global().RegisterFile("fulldnsmessage.proto", CompressedSchema());
        return true;
    }();
    (void)done;
}

}  // namespace tapcat::fulldnsmessage
