// The full message family: FullPBDNSMessage, its nested messages, its seven enumerations and
// FullPBDNSMessageList, as schema/fulldnsmessage.proto declares them. Same wire messages as the
// standard family, held as plain values.
//
// Contract
// - Numbers, enums and bools are plain values: a field that did not arrive reads as 0, false or
//   the enumeration's member 0 (T_NONE, SF_NONE, ... and CustomEvent). Single nested messages
//   (question, response, value of Meta) are plain members that always exist.
// - Every single byte-string field, the schema's text fields included, is a
//   std::optional<std::string> owned by the message: nullopt = did not arrive, "" = arrived
//   with no bytes. Bytes(field) gives its bytes as a string_view (empty when absent).
// - tags of DNSResponse and stringVal of MetaValue are lists of wire::ByteView that refer into
//   the payload passed to Unmarshal; Text(view) reads one as a string_view. A decoded message is
//   therefore valid only while that payload lives unchanged: decode, read and drop the message
//   while holding the frame. Unmarshal refuses a temporary buffer at compile time.
// - There is no unknown-field store: fields the schema does not define are measured, checked
//   like the standard decoder checks them, and dropped.
// - Member names are the schema names (lower camel case); `class` of DNSRR is `class_`. Nested
//   types are declared at namespace scope (FullPBDNSMessage_DNSQuestion) and named inside their
//   parent (FullPBDNSMessage::DNSQuestion); enumerations are scoped (FullPBDNSMessage_Type) with
//   their members also reachable as FullPBDNSMessage::DNSQueryType.
// - Unmarshal(payload) fails exactly where the standard decoder fails, with the same texts but
//   for the names of the two top-level messages ("proto: FullPBDNSMessage: illegal tag 0 (wire
//   type 0)"). On failure the message is partly filled and must be discarded.
// - Size, MarshalTo and Marshal never fail (MarshalTo refuses only a buffer shorter than
//   Size()): every single field is written, zero or not, except byte strings that did not arrive.
// - String() is the one-line text form; Reset() returns every member to zero.
// - wire::VisitFields(message, visitor) walks the fields in schema order (see
//   dnsmessage/dnsmessage.hpp); members here are plain values, std::optional<std::string>,
//   nested messages, and std::vector of messages, int64_t or wire::ByteView.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"
#include "wire/wire.hpp"

namespace tapcat::fulldnsmessage {

using wire::ByteView;

// The operations every message type of the family has.
#define TAPCAT_FULLDNSMESSAGE_METHODS(M)                                    \
    tapcat::Status Unmarshal(std::span<const uint8_t> payload);             \
    /* The message would refer into a buffer that dies with the call. */    \
    tapcat::Status Unmarshal(std::vector<uint8_t>&& payload) = delete;      \
    int64_t Size() const;                                                   \
    tapcat::Result<std::size_t> MarshalTo(std::span<uint8_t> buffer) const; \
    std::vector<uint8_t> Marshal() const;                                   \
    std::string String() const;                                             \
    void Reset() {                                                          \
        *this = M{};                                                        \
    }                                                                       \
    bool operator==(const M&) const = default;

enum class FullPBDNSMessage_Type : int32_t {
    T_NONE = 0,
    DNSQueryType = 1,
    DNSResponseType = 2,
    DNSOutgoingQueryType = 3,
    DNSIncomingResponseType = 4,
};

enum class FullPBDNSMessage_SocketFamily : int32_t {
    SF_NONE = 0,
    INET = 1,
    INET6 = 2,
};

enum class FullPBDNSMessage_SocketProtocol : int32_t {
    SP_NONE = 0,
    UDP = 1,
    TCP = 2,
    DOT = 3,
    DOH = 4,
    DNSCryptUDP = 5,
    DNSCryptTCP = 6,
};

enum class FullPBDNSMessage_PolicyType : int32_t {
    PT_NONE = 0,
    UNKNOWN = 1,
    QNAME = 2,
    CLIENTIP = 3,
    RESPONSEIP = 4,
    NSDNAME = 5,
    NSIP = 6,
};

enum class FullPBDNSMessage_PolicyKind : int32_t {
    PK_NONE = 0,
    NoAction = 1,
    Drop = 2,
    NXDOMAIN = 3,
    NODATA = 4,
    Truncate = 5,
    Custom = 6,
};

enum class FullPBDNSMessage_VState : int32_t {
    VS_NONE = 0,
    Indeterminate = 1,
    Insecure = 2,
    Secure = 3,
    BogusNoValidDNSKEY = 4,
    BogusInvalidDenial = 5,
    BogusUnableToGetDSs = 6,
    BogusUnableToGetDNSKEYs = 7,
    BogusSelfSignedDS = 8,
    BogusNoRRSIG = 9,
    BogusNoValidRRSIG = 10,
    BogusMissingNegativeIndication = 11,
    BogusSignatureNotYetValid = 12,
    BogusSignatureExpired = 13,
    BogusUnsupportedDNSKEYAlgo = 14,
    BogusUnsupportedDSDigestType = 15,
    BogusNoZoneKeyBitSet = 16,
    BogusRevokedDNSKEY = 17,
    BogusInvalidDNSKEYProtocol = 18,
};

enum class FullPBDNSMessage_EventType : int32_t {
    CustomEvent = 0,
    ReqRecv = 1,
    PCacheCheck = 2,
    AnswerSent = 3,
    SyncRes = 100,
    LuaGetTag = 101,
    LuaGetTagFFI = 102,
    LuaIPFilter = 103,
    LuaPreRPZ = 104,
    LuaPreResolve = 105,
    LuaPreOutQuery = 106,
    LuaPostResolve = 107,
    LuaNoData = 108,
    LuaNXDomain = 109,
};

struct FullPBDNSMessage_DNSQuestion {
    std::optional<std::string> qName{};
    uint32_t qType{};
    uint32_t qClass{};
    TAPCAT_FULLDNSMESSAGE_METHODS(FullPBDNSMessage_DNSQuestion)
};

struct FullPBDNSMessage_DNSResponse_DNSRR {
    std::optional<std::string> name{};
    uint32_t type{};
    uint32_t class_{};
    uint32_t ttl{};
    std::optional<std::string> rdata{};
    bool udr{};
    TAPCAT_FULLDNSMESSAGE_METHODS(FullPBDNSMessage_DNSResponse_DNSRR)
};

struct FullPBDNSMessage_DNSResponse {
    using DNSRR = FullPBDNSMessage_DNSResponse_DNSRR;

    uint32_t rcode{};
    std::vector<DNSRR> rrs{};
    std::optional<std::string> appliedPolicy{};
    std::vector<ByteView> tags{};  // refer into the decoded payload
    uint32_t queryTimeSec{};
    uint32_t queryTimeUsec{};
    FullPBDNSMessage_PolicyType appliedPolicyType{};
    std::optional<std::string> appliedPolicyTrigger{};
    std::optional<std::string> appliedPolicyHit{};
    FullPBDNSMessage_PolicyKind appliedPolicyKind{};
    FullPBDNSMessage_VState validationState{};
    TAPCAT_FULLDNSMESSAGE_METHODS(FullPBDNSMessage_DNSResponse)
};

struct FullPBDNSMessage_MetaValue {
    std::vector<ByteView> stringVal{};  // refer into the decoded payload
    std::vector<int64_t> intVal{};
    TAPCAT_FULLDNSMESSAGE_METHODS(FullPBDNSMessage_MetaValue)
};

struct FullPBDNSMessage_Meta {
    std::optional<std::string> key{};    // required
    FullPBDNSMessage_MetaValue value{};  // required
    TAPCAT_FULLDNSMESSAGE_METHODS(FullPBDNSMessage_Meta)
};

struct FullPBDNSMessage_Event {
    int64_t ts{};                        // required
    FullPBDNSMessage_EventType event{};  // required
    bool start{};                        // required
    bool boolVal{};
    int64_t intVal{};
    std::optional<std::string> stringVal{};
    std::optional<std::string> bytesVal{};
    std::optional<std::string> custom{};
    TAPCAT_FULLDNSMESSAGE_METHODS(FullPBDNSMessage_Event)
};

struct FullPBDNSMessage {
    using Type = FullPBDNSMessage_Type;
    using SocketFamily = FullPBDNSMessage_SocketFamily;
    using SocketProtocol = FullPBDNSMessage_SocketProtocol;
    using PolicyType = FullPBDNSMessage_PolicyType;
    using PolicyKind = FullPBDNSMessage_PolicyKind;
    using VState = FullPBDNSMessage_VState;
    using EventType = FullPBDNSMessage_EventType;
    using enum FullPBDNSMessage_Type;
    using enum FullPBDNSMessage_SocketFamily;
    using enum FullPBDNSMessage_SocketProtocol;
    using enum FullPBDNSMessage_PolicyType;
    using enum FullPBDNSMessage_PolicyKind;
    using enum FullPBDNSMessage_VState;
    using enum FullPBDNSMessage_EventType;
    using DNSQuestion = FullPBDNSMessage_DNSQuestion;
    using DNSResponse = FullPBDNSMessage_DNSResponse;
    using MetaValue = FullPBDNSMessage_MetaValue;
    using Meta = FullPBDNSMessage_Meta;
    using Event = FullPBDNSMessage_Event;

    Type type{};  // required
    std::optional<std::string> messageId{};
    std::optional<std::string> serverIdentity{};
    SocketFamily socketFamily{};
    SocketProtocol socketProtocol{};
    std::optional<std::string> from{};
    std::optional<std::string> to{};
    uint64_t inBytes{};
    uint32_t timeSec{};
    uint32_t timeUsec{};
    uint32_t id{};
    DNSQuestion question{};
    DNSResponse response{};
    std::optional<std::string> originalRequestorSubnet{};
    std::optional<std::string> requestorId{};
    std::optional<std::string> initialRequestId{};
    std::optional<std::string> deviceId{};
    bool newlyObservedDomain{};
    std::optional<std::string> deviceName{};
    uint32_t fromPort{};
    uint32_t toPort{};
    std::vector<Meta> meta{};
    std::vector<Event> trace{};
    TAPCAT_FULLDNSMESSAGE_METHODS(FullPBDNSMessage)
};

struct FullPBDNSMessageList {
    std::vector<FullPBDNSMessage> msg{};
    TAPCAT_FULLDNSMESSAGE_METHODS(FullPBDNSMessageList)
};

#undef TAPCAT_FULLDNSMESSAGE_METHODS

// The bytes of a byte-string field; empty when it did not arrive or arrived empty.
inline std::string_view Bytes(const std::optional<std::string>& field) {
    return field ? std::string_view(*field) : std::string_view();
}

// The bytes an element of tags or stringVal refers to.
inline std::string_view Text(ByteView view) {
    return {reinterpret_cast<const char*>(view.data()), view.size()};
}

using wire::String;
using wire::UnmarshalJSON;

// The measuring skipper for undefined fields: the standard family's, under this family's name.
inline Result<int64_t> skipFulldnsmessage(std::span<const uint8_t> range) {
    return wire::SkipField(range);
}

// The family's two fixed error values.
inline const Error ErrIntOverflowFulldnsmessage{std::string(wire::kIntOverflowText)};
inline const Error ErrInvalidLengthFulldnsmessage{std::string(wire::kInvalidLengthText)};

// The gzip-compressed serialized file descriptor of fulldnsmessage.proto.
std::span<const uint8_t> CompressedSchema();

// Enters the family into wire::Registry::Global(). Runs once, at start-up, on its own; calling
// it again does nothing.
void RegisterTypes();

}  // namespace tapcat::fulldnsmessage
