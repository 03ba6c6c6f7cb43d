// The field descriptions and enumeration tables of the full family. Field numbers, names, labels
// and wire types are taken from the standard family's description; only the holding types
// (model.hpp) and the enumerations differ, and every text field is a byte string.
#pragma once

#include <tuple>

#include "dnsmessage/schema.hpp"
#include "fulldnsmessage/model.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"

namespace tapcat::fulldnsmessage::tables {

using wire::EnumMember;
using wire::EnumTables;

// The template argument is the number of entries, so it changes together with the list.
inline constexpr EnumTables<5> kType({{
    {"T_NONE", 0},
    {"DNSQueryType", 1},
    {"DNSResponseType", 2},
    {"DNSOutgoingQueryType", 3},
    {"DNSIncomingResponseType", 4},
}});
// Protocol Buffers puts the names of an enumeration in the scope around it, so enumerations of one
// message cannot share a plain NONE; hence the prefixes T_, SF_, SP_ and so on.
inline constexpr EnumTables<3> kSocketFamily({{
    {"SF_NONE", 0},
    {"INET", 1},
    {"INET6", 2},
}});
// The wire carries the number, not the name, so an existing entry must keep its number for
// recorded payloads to keep their meaning.
inline constexpr EnumTables<7> kSocketProtocol({{
    {"SP_NONE", 0},
    {"UDP", 1},
    {"TCP", 2},
    {"DOT", 3},
    {"DOH", 4},
    {"DNSCryptUDP", 5},
    {"DNSCryptTCP", 6},
}});
inline constexpr EnumTables<7> kPolicyType({{
    {"PT_NONE", 0},
    {"UNKNOWN", 1},
    {"QNAME", 2},
    {"CLIENTIP", 3},
    {"RESPONSEIP", 4},
    {"NSDNAME", 5},
    {"NSIP", 6},
}});
// This table has the same C++ type and number range as kPolicyType and kSocketProtocol. Naming the
// wrong one in a TAPCAT_ENUM line would still compile and give wrong names: 3 is NXDOMAIN here,
// CLIENTIP in kPolicyType and DOT in kSocketProtocol.
inline constexpr EnumTables<7> kPolicyKind({{
    {"PK_NONE", 0},
    {"NoAction", 1},
    {"Drop", 2},
    {"NXDOMAIN", 3},
    {"NODATA", 4},
    {"Truncate", 5},
    {"Custom", 6},
}});
// The numbers run from 0 to 18 without a gap, which makes 19 entries.
inline constexpr EnumTables<19> kVState({{
    {"VS_NONE", 0},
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
// The numbers jump from 3 to 100, so a number is no index into the list: LuaNXDomain is 109 but
// stands at index 13. Zero names an event here, where the other tables have a *_NONE entry.
inline constexpr EnumTables<14> kEventType({{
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
}});

}  // namespace tapcat::fulldnsmessage::tables

namespace tapcat::wire {

// Specialises EnumTraits for E, tying the enumeration to its full name and to both lookup orders
// of its table. A specialisation has to stand in the template's own namespace, hence the switch to
// tapcat::wire. kInfo is constexpr, so it can be read during static initialisation, whatever the
// order of the source files.
#define TAPCAT_ENUM(E, FULL, TABLES)                                           \
    template <>                                                                \
    struct EnumTraits<E> {                                                     \
        static constexpr EnumInfo kInfo{FULL, TABLES.byNumber, TABLES.byName}; \
    };

// Enumerations are named with an underscore after the outer message, while the nested messages
// below have a dot in their full names.
TAPCAT_ENUM(fulldnsmessage::FullPBDNSMessage_Type, "FullPBDNSMessage_Type",
            fulldnsmessage::tables::kType)
TAPCAT_ENUM(fulldnsmessage::FullPBDNSMessage_SocketFamily, "FullPBDNSMessage_SocketFamily",
            fulldnsmessage::tables::kSocketFamily)
TAPCAT_ENUM(fulldnsmessage::FullPBDNSMessage_SocketProtocol, "FullPBDNSMessage_SocketProtocol",
            fulldnsmessage::tables::kSocketProtocol)
TAPCAT_ENUM(fulldnsmessage::FullPBDNSMessage_PolicyType, "FullPBDNSMessage_PolicyType",
            fulldnsmessage::tables::kPolicyType)
TAPCAT_ENUM(fulldnsmessage::FullPBDNSMessage_PolicyKind, "FullPBDNSMessage_PolicyKind",
            fulldnsmessage::tables::kPolicyKind)
TAPCAT_ENUM(fulldnsmessage::FullPBDNSMessage_VState, "FullPBDNSMessage_VState",
            fulldnsmessage::tables::kVState)
TAPCAT_ENUM(fulldnsmessage::FullPBDNSMessage_EventType, "FullPBDNSMessage_EventType",
            fulldnsmessage::tables::kEventType)

#undef TAPCAT_ENUM

// The full family states only its members, in schema order; number, name, label and wire type
// of each come from the standard family's description, with text fields read as bytes.
template <class Standard, class Full, class... T>
constexpr auto Mirror(T Full::*... members) {
    // Catches a missing or surplus member but not a wrong order. Members are paired with the
    // standard fields by position alone, so swapping two of the same type, such as fromPort and
    // toPort, would pass here and put each value under the other's field number.
    static_assert(sizeof...(T) == kFieldInfos<Standard>.size(), "one member per standard field");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto full = [](FieldInfo info) {
            if (info.kind == Kind::kString) info.kind = Kind::kBytes;
            return info;
        };
        // Both packs expand in step: for DNSQuestion, qName gets description 0, qType 1 and qClass
        // 2. The lambda takes each description by value, so turning kString into kBytes leaves the
        // standard family's own table as it is. Strings and bytes are both length-delimited in
        // Protocol Buffers, so the change does not alter the encoding. The result is a tuple
        // because each Field type depends on its member's type.
        return std::tuple{Field<Full, T>{full(kFieldInfos<Standard>[I]), members}...};
    }
    (std::index_sequence_for<T...>{});
}

// The member list comes last as variadic arguments, since it contains commas. It is expanded
// inside the lambda, where M stands for FULL, so a use can write &M::name without repeating the
// long type. STANDARD and FULL are given to Mirror explicitly, and the member types are deduced
// from the pointers. Field names come from the standard description, not from the C++ spelling, so
// a member such as class_ needs no special case.
#define TAPCAT_FULL_SCHEMA(FULL, STANDARD, NAME, FULLNAME, ...) \
    template <>                                                 \
    struct Schema<FULL> : NothingRequiredOnEncode {             \
        static constexpr std::string_view kName = NAME;         \
        static constexpr std::string_view kFullName = FULLNAME; \
        static constexpr auto kFields = [] {                    \
            using M = FULL;                                     \
            return Mirror<STANDARD, FULL>(__VA_ARGS__);         \
        }();                                                    \
    };

// The order has to be that of the standard message's fields. A field added to the standard family
// stops the build here until its member is added at the same position.
TAPCAT_FULL_SCHEMA(fulldnsmessage::FullPBDNSMessage, dnsmessage::PBDNSMessage, "FullPBDNSMessage",
                   "FullPBDNSMessage", &M::type, &M::messageId, &M::serverIdentity,
                   &M::socketFamily, &M::socketProtocol, &M::from, &M::to, &M::inBytes, &M::timeSec,
                   &M::timeUsec, &M::id, &M::question, &M::response, &M::originalRequestorSubnet,
                   &M::requestorId, &M::initialRequestId, &M::deviceId, &M::newlyObservedDomain,
                   &M::deviceName, &M::fromPort, &M::toPort, &M::meta, &M::trace)
TAPCAT_FULL_SCHEMA(fulldnsmessage::FullPBDNSMessage_DNSQuestion,
                   dnsmessage::PBDNSMessage_DNSQuestion, "DNSQuestion",
                   "FullPBDNSMessage.DNSQuestion", &M::qName, &M::qType, &M::qClass)
TAPCAT_FULL_SCHEMA(fulldnsmessage::FullPBDNSMessage_DNSResponse,
                   dnsmessage::PBDNSMessage_DNSResponse, "DNSResponse",
                   "FullPBDNSMessage.DNSResponse", &M::rcode, &M::rrs, &M::appliedPolicy, &M::tags,
                   &M::queryTimeSec, &M::queryTimeUsec, &M::appliedPolicyType,
                   &M::appliedPolicyTrigger, &M::appliedPolicyHit, &M::appliedPolicyKind,
                   &M::validationState)
TAPCAT_FULL_SCHEMA(fulldnsmessage::FullPBDNSMessage_DNSResponse_DNSRR,
                   dnsmessage::PBDNSMessage_DNSResponse_DNSRR, "DNSRR",
                   "FullPBDNSMessage.DNSResponse.DNSRR", &M::name, &M::type, &M::class_, &M::ttl,
                   &M::rdata, &M::udr)
TAPCAT_FULL_SCHEMA(fulldnsmessage::FullPBDNSMessage_MetaValue, dnsmessage::PBDNSMessage_MetaValue,
                   "MetaValue", "FullPBDNSMessage.MetaValue", &M::stringVal, &M::intVal)
TAPCAT_FULL_SCHEMA(fulldnsmessage::FullPBDNSMessage_Meta, dnsmessage::PBDNSMessage_Meta, "Meta",
                   "FullPBDNSMessage.Meta", &M::key, &M::value)
TAPCAT_FULL_SCHEMA(fulldnsmessage::FullPBDNSMessage_Event, dnsmessage::PBDNSMessage_Event, "Event",
                   "FullPBDNSMessage.Event", &M::ts, &M::event, &M::start, &M::boolVal, &M::intVal,
                   &M::stringVal, &M::bytesVal, &M::custom)
TAPCAT_FULL_SCHEMA(fulldnsmessage::FullPBDNSMessageList, dnsmessage::PBDNSMessageList,
                   "FullPBDNSMessageList", "FullPBDNSMessageList", &M::msg)

#undef TAPCAT_FULL_SCHEMA

}  // namespace tapcat::wire
