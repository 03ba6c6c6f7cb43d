// The field descriptions and enumeration tables of the standard family: each field stated once,
// in schema order. Decoding, encoding, sizes, the text form and the renderers all follow these
// lines, so adding a field is adding one line here and one member in model.hpp.
#pragma once

#include <tuple>

#include "dnsmessage/model.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"

namespace tapcat::dnsmessage::tables {

using wire::EnumMember;
using wire::EnumTables;

// The template argument is the number of entries and has to change with them. Numbering starts at
// 1, so a Type of 0 has no name and prints as "0".
inline constexpr EnumTables<4> kType({{
    {"DNSQueryType", 1},
    {"DNSResponseType", 2},
    {"DNSOutgoingQueryType", 3},
    {"DNSIncomingResponseType", 4},
}});
// These are the schema's own numbers, not the platform's AF_ constants: on Linux AF_INET is 2,
// which means INET6 here. Convert before using one in a socket call.
inline constexpr EnumTables<2> kSocketFamily({{{"INET", 1}, {"INET6", 2}}});
// Not IP protocol numbers either: TCP is 6 in an IP header, while 6 here is DNSCryptTCP.
inline constexpr EnumTables<6> kSocketProtocol({{
    {"UDP", 1},
    {"TCP", 2},
    {"DOT", 3},
    {"DOH", 4},
    {"DNSCryptUDP", 5},
    {"DNSCryptTCP", 6},
}});
// UNKNOWN is a listed member with number 1. It differs from an absent field and from the unlisted
// number 0.
inline constexpr EnumTables<6> kPolicyType({{
    {"UNKNOWN", 1},
    {"QNAME", 2},
    {"CLIENTIP", 3},
    {"RESPONSEIP", 4},
    {"NSDNAME", 5},
    {"NSIP", 6},
}});
// Not DNS response codes, although NXDOMAIN is 3 in both: 5 is Truncate here but REFUSED as a
// response code.
inline constexpr EnumTables<6> kPolicyKind({{
    {"NoAction", 1},
    {"Drop", 2},
    {"NXDOMAIN", 3},
    {"NODATA", 4},
    {"Truncate", 5},
    {"Custom", 6},
}});
// There is no single member for a failed validation. Code that asks for one has to accept the
// whole range 4 to 18.
inline constexpr EnumTables<18> kVState({{
    {"Indeterminate", 1},
    {"Insecure", 2},
    {"Secure", 3},
    {"BogusNoValidDNSKEY", 4},
    {"BogusInvalidDenial", 5},
    {"BogusUnableToGetDSs", 6},
    {"BogusUnableToGetDNSKEYs", 7},
    {"BogusSelfSignedDS", 8},
    {"BogusNoRRSIG", 9},
    {"BogusNoValidRRSIG", 10},
    {"BogusMissingNegativeIndication", 11},
    {"BogusSignatureNotYetValid", 12},
    {"BogusSignatureExpired", 13},
    {"BogusUnsupportedDNSKEYAlgo", 14},
    {"BogusUnsupportedDSDigestType", 15},
    {"BogusNoZoneKeyBitSet", 16},
    {"BogusRevokedDNSKEY", 17},
    {"BogusInvalidDNSKEYProtocol", 18},
}});
// The one table here with a member for 0, so a value-initialised EventType reads as CustomEvent.
// The numbers jump from 3 to 100, so a number is not a position in the list: 110 is the fifteenth
// entry.
inline constexpr EnumTables<15> kEventType({{
    {"CustomEvent", 0},
    {"ReqRecv", 1},
    {"PCacheCheck", 2},
    {"AnswerSent", 3},
    {"SyncRes", 100},
    {"LuaGetTag", 101},
    {"LuaGetTagFFI", 102},
    {"LuaIPFilter", 103},
    {"LuaPreRPZ", 104},
    {"LuaPreResolve", 105},
    {"LuaPreOutQuery", 106},
    {"LuaPostResolve", 107},
    {"LuaNoData", 108},
    {"LuaNXDomain", 109},
    {"LuaPostResolveFFI", 110},
}});

}  // namespace tapcat::dnsmessage::tables

namespace tapcat::wire {

// Ties an enum type to its full name and to its table, by number for naming and by name for
// reading. The name also appears in the JSON error texts and is the registry's key, so it must be
// unique there. A specialisation of EnumTraits belongs in its own namespace, hence the uses inside
// tapcat::wire.
#define TAPCAT_ENUM(E, FULL, TABLES)                                           \
    template <>                                                                \
    struct EnumTraits<E> {                                                     \
        static constexpr EnumInfo kInfo{FULL, TABLES.byNumber, TABLES.byName}; \
    };

// Enum names join parent and member with an underscore, while nested messages use a dot, as in
// PBDNSMessage.Meta. Registry lookups need the exact form.
TAPCAT_ENUM(dnsmessage::PBDNSMessage::Type, "PBDNSMessage_Type", dnsmessage::tables::kType)
TAPCAT_ENUM(dnsmessage::PBDNSMessage::SocketFamily, "PBDNSMessage_SocketFamily",
            dnsmessage::tables::kSocketFamily)
TAPCAT_ENUM(dnsmessage::PBDNSMessage::SocketProtocol, "PBDNSMessage_SocketProtocol",
            dnsmessage::tables::kSocketProtocol)
TAPCAT_ENUM(dnsmessage::PBDNSMessage::PolicyType, "PBDNSMessage_PolicyType",
            dnsmessage::tables::kPolicyType)
TAPCAT_ENUM(dnsmessage::PBDNSMessage::PolicyKind, "PBDNSMessage_PolicyKind",
            dnsmessage::tables::kPolicyKind)
TAPCAT_ENUM(dnsmessage::PBDNSMessage::VState, "PBDNSMessage_VState", dnsmessage::tables::kVState)
TAPCAT_ENUM(dnsmessage::PBDNSMessage::EventType, "PBDNSMessage_EventType",
            dnsmessage::tables::kEventType)

#undef TAPCAT_ENUM

namespace dnsschema {
using M = dnsmessage::PBDNSMessage;
using Q = M::DNSQuestion;
using R = M::DNSResponse;
using RR = R::DNSRR;
using MV = M::MetaValue;
using Mt = M::Meta;
using Ev = M::Event;
using L = dnsmessage::PBDNSMessageList;
// An absent kOpt field is simply not written.
constexpr auto kOpt = Label::kOptional;
// An absent kReq field makes encoding and decoding fail with an error that names it.
constexpr auto kReq = Label::kRequired;
// A kRep field is a vector member; when empty it writes nothing and is no error.
constexpr auto kRep = Label::kRepeated;
}  // namespace dnsschema

// Only type is required at this level, but a nested meta or trace entry that lacks a required
// field fails the whole message too.
template <>
struct Schema<dnsmessage::PBDNSMessage> : RequiredOnEncode {
    static constexpr std::string_view kName = "PBDNSMessage";
    static constexpr std::string_view kFullName = "PBDNSMessage";
    // The lambda runs at compile time and keeps the using-directive, with its very short aliases,
    // out of the rest of the struct. A tuple is needed because the member pointers differ in type.
    static constexpr auto kFields = [] {
        using namespace dnsschema;
        // The order of the lines is the order of writing and visiting, and decides which missing
        // required field is reported first. The numbers are part of the wire format, so changing
        // one makes existing payloads unreadable for that field. Numbers up to 15 have a one-byte
        // key; from 16 on it takes two, as toPort shows: 21 << 3 = 168, written a8 01.
        return std::tuple{
            Define(1, "type", Kind::kEnum, kReq, &M::type),
            Define(2, "messageId", Kind::kBytes, kOpt, &M::messageId),
            Define(3, "serverIdentity", Kind::kBytes, kOpt, &M::serverIdentity),
            Define(4, "socketFamily", Kind::kEnum, kOpt, &M::socketFamily),
            Define(5, "socketProtocol", Kind::kEnum, kOpt, &M::socketProtocol),
            Define(6, "from", Kind::kBytes, kOpt, &M::from),
            Define(7, "to", Kind::kBytes, kOpt, &M::to),
            Define(8, "inBytes", Kind::kUint64, kOpt, &M::inBytes),
            Define(9, "timeSec", Kind::kUint32, kOpt, &M::timeSec),
            Define(10, "timeUsec", Kind::kUint32, kOpt, &M::timeUsec),
            Define(11, "id", Kind::kUint32, kOpt, &M::id),
            Define(12, "question", Kind::kMessage, kOpt, &M::question),
            Define(13, "response", Kind::kMessage, kOpt, &M::response),
            Define(14, "originalRequestorSubnet", Kind::kBytes, kOpt, &M::originalRequestorSubnet),
            Define(15, "requestorId", Kind::kString, kOpt, &M::requestorId),
            Define(16, "initialRequestId", Kind::kBytes, kOpt, &M::initialRequestId),
            Define(17, "deviceId", Kind::kBytes, kOpt, &M::deviceId),
            Define(18, "newlyObservedDomain", Kind::kBool, kOpt, &M::newlyObservedDomain),
            Define(19, "deviceName", Kind::kString, kOpt, &M::deviceName),
            Define(20, "fromPort", Kind::kUint32, kOpt, &M::fromPort),
            Define(21, "toPort", Kind::kUint32, kOpt, &M::toPort),
            Define(22, "meta", Kind::kMessage, kRep, &M::meta),
            Define(23, "trace", Kind::kMessage, kRep, &M::trace),
        };
    }();
};

// Nothing is required, so an empty question is valid. Inside its parent it is written as 62 00,
// which keeps it distinct from an absent one.
template <>
struct Schema<dnsmessage::PBDNSMessage::DNSQuestion> : RequiredOnEncode {
    static constexpr std::string_view kName = "DNSQuestion";
    // The full name spells out the parents and is what the registry finds the type by; kName is
    // just its last part.
    static constexpr std::string_view kFullName = "PBDNSMessage.DNSQuestion";
    static constexpr auto kFields = [] {
        using namespace dnsschema;
        // qType and qClass are plain numbers without a name table, so a type this code has never
        // heard of passes through unchanged.
        return std::tuple{
            Define(1, "qName", Kind::kString, kOpt, &Q::qName),
            Define(2, "qType", Kind::kUint32, kOpt, &Q::qType),
            Define(3, "qClass", Kind::kUint32, kOpt, &Q::qClass),
        };
    }();
};

template <>
struct Schema<dnsmessage::PBDNSMessage::DNSResponse> : RequiredOnEncode {
    static constexpr std::string_view kName = "DNSResponse";
    static constexpr std::string_view kFullName = "PBDNSMessage.DNSResponse";
    static constexpr auto kFields = [] {
        using namespace dnsschema;
        // rrs and tags are each written as one run at their place in this order, however they were
        // interleaved on arrival. The three kEnum fields keep numbers their tables do not list.
        return std::tuple{
            Define(1, "rcode", Kind::kUint32, kOpt, &R::rcode),
            Define(2, "rrs", Kind::kMessage, kRep, &R::rrs),
            Define(3, "appliedPolicy", Kind::kString, kOpt, &R::appliedPolicy),
            Define(4, "tags", Kind::kString, kRep, &R::tags),
            Define(5, "queryTimeSec", Kind::kUint32, kOpt, &R::queryTimeSec),
            Define(6, "queryTimeUsec", Kind::kUint32, kOpt, &R::queryTimeUsec),
            Define(7, "appliedPolicyType", Kind::kEnum, kOpt, &R::appliedPolicyType),
            Define(8, "appliedPolicyTrigger", Kind::kString, kOpt, &R::appliedPolicyTrigger),
            Define(9, "appliedPolicyHit", Kind::kString, kOpt, &R::appliedPolicyHit),
            Define(10, "appliedPolicyKind", Kind::kEnum, kOpt, &R::appliedPolicyKind),
            Define(11, "validationState", Kind::kEnum, kOpt, &R::validationState),
        };
    }();
};

template <>
struct Schema<dnsmessage::PBDNSMessage::DNSResponse::DNSRR> : RequiredOnEncode {
    static constexpr std::string_view kName = "DNSRR";
    static constexpr std::string_view kFullName = "PBDNSMessage.DNSResponse.DNSRR";
    static constexpr auto kFields = [] {
        using namespace dnsschema;
        // name and rdata are held in the same C++ type, so the kind given here alone marks rdata
        // as raw bytes. The member is class_ because class is a C++ keyword, but the schema name
        // stays "class".
        return std::tuple{
            Define(1, "name", Kind::kString, kOpt, &RR::name),
            Define(2, "type", Kind::kUint32, kOpt, &RR::type),
            Define(3, "class", Kind::kUint32, kOpt, &RR::class_),
            Define(4, "ttl", Kind::kUint32, kOpt, &RR::ttl),
            Define(5, "rdata", Kind::kBytes, kOpt, &RR::rdata),
            Define(6, "udr", Kind::kBool, kOpt, &RR::udr),
        };
    }();
};

// Both lists may be empty, and a value with neither encodes to zero bytes.
template <>
struct Schema<dnsmessage::PBDNSMessage::MetaValue> : RequiredOnEncode {
    static constexpr std::string_view kName = "MetaValue";
    static constexpr std::string_view kFullName = "PBDNSMessage.MetaValue";
    static constexpr auto kFields = [] {
        using namespace dnsschema;
        // intVal is written with one key per number: 1 and 2 give 10 01 10 02. A packed run is
        // accepted when decoding.
        return std::tuple{
            Define(1, "stringVal", Kind::kString, kRep, &MV::stringVal),
            Define(2, "intVal", Kind::kInt64, kRep, &MV::intVal),
        };
    }();
};

// The value must be present but may be empty, so 0a 00 12 00 is a complete entry with an empty key
// and an empty value. A Meta with nothing set reports key, the first of the two.
template <>
struct Schema<dnsmessage::PBDNSMessage::Meta> : RequiredOnEncode {
    static constexpr std::string_view kName = "Meta";
    static constexpr std::string_view kFullName = "PBDNSMessage.Meta";
    static constexpr auto kFields = [] {
        using namespace dnsschema;
        return std::tuple{
            Define(1, "key", Kind::kString, kReq, &Mt::key),
            Define(2, "value", Kind::kMessage, kReq, &Mt::value),
        };
    }();
};

// Required means set, not non-zero: start=false and event=CustomEvent must be assigned explicitly,
// and are written as 18 00 and 10 00.
template <>
struct Schema<dnsmessage::PBDNSMessage::Event> : RequiredOnEncode {
    static constexpr std::string_view kName = "Event";
    static constexpr std::string_view kFullName = "PBDNSMessage.Event";
    static constexpr auto kFields = [] {
        using namespace dnsschema;
        // The value fields 4 to 7 are independent optionals and not a choice of one, so a reader
        // has to test each for presence.
        return std::tuple{
            Define(1, "ts", Kind::kInt64, kReq, &Ev::ts),
            Define(2, "event", Kind::kEnum, kReq, &Ev::event),
            Define(3, "start", Kind::kBool, kReq, &Ev::start),
            Define(4, "boolVal", Kind::kBool, kOpt, &Ev::boolVal),
            Define(5, "intVal", Kind::kInt64, kOpt, &Ev::intVal),
            Define(6, "stringVal", Kind::kString, kOpt, &Ev::stringVal),
            Define(7, "bytesVal", Kind::kBytes, kOpt, &Ev::bytesVal),
            Define(8, "custom", Kind::kString, kOpt, &Ev::custom),
        };
    }();
};

// Each element is a complete PBDNSMessage with its own length: a list holding one message with
// just type=1 is 0a 02 08 01. A single element without type fails the encoding of the whole list.
template <>
struct Schema<dnsmessage::PBDNSMessageList> : RequiredOnEncode {
    static constexpr std::string_view kName = "PBDNSMessageList";
    static constexpr std::string_view kFullName = "PBDNSMessageList";
    static constexpr auto kFields = [] {
        using namespace dnsschema;
        return std::tuple{
            Define(1, "msg", Kind::kMessage, kRep, &L::msg),
        };
    }();
};

}  // namespace tapcat::wire
