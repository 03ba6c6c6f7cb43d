// The standard message family: PBDNSMessage, its nested messages, its seven enumerations and
// PBDNSMessageList, as schema/dnsmessage.proto declares them.
//
// Contract
// - Every optional field keeps presence: numbers, enums and bools are std::optional<S>; strings
//   and bytes are std::optional<std::string> (absent / present and empty / present with bytes);
//   nested messages are std::optional<N>. Repeated fields are std::vector in wire order.
//   Required fields are held like optional ones. No field has a default value.
// - Every message owns its values (strings are copies of the payload) and an unknown-field store,
//   `unknownFields`: the encoded fields it does not define, key bytes included, in arrival order.
// - Member names are the schema names; `class` of DNSRR is `class_`. Nested types are declared
//   at namespace scope as PBDNSMessage_DNSQuestion and so on, and named inside their parent as
//   PBDNSMessage::DNSQuestion. Enumerations are scoped (PBDNSMessage_Type) with their members
//   also reachable as PBDNSMessage::DNSQueryType; an enum field holds any int32_t.
// - Unmarshal(payload) decodes into the message (which should be empty; set fields are replaced,
//   merged or appended to). On failure the message is partly filled and must be discarded; the
//   Status text is the decoder's user-visible text, e.g. `proto: required field "type" not set`.
// - Size, MarshalTo and Marshal encode; a missing required field fails with the same text as the
//   decoder's. MarshalTo refuses a buffer shorter than Size() without writing to it.
// - String() is the one-line text form; Reset() returns to the empty state.
// - Walking a message field by field in schema order: wire::VisitFields(message, visitor), with
//   wire::Schema<M> giving each field's number, schema name, kind and label (see wire/fields.hpp
//   and the example in the header comment of dnsmessage/dnsmessage.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "text/error.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"
#include "wire/wire.hpp"

namespace tapcat::dnsmessage {

// The operations every message type of the family has.
#define TAPCAT_DNSMESSAGE_METHODS(M)                                        \
    tapcat::Status Unmarshal(std::span<const uint8_t> payload);             \
    int64_t Size() const;                                                   \
    tapcat::Result<std::size_t> MarshalTo(std::span<uint8_t> buffer) const; \
    tapcat::Result<std::vector<uint8_t>> Marshal() const;                   \
    std::string String() const;                                             \
    void Reset() {                                                          \
        *this = M{};                                                        \
    }                                                                       \
    bool operator==(const M&) const = default;

enum class PBDNSMessage_Type : int32_t {
    DNSQueryType = 1,
    DNSResponseType = 2,
    DNSOutgoingQueryType = 3,
    DNSIncomingResponseType = 4,
};

enum class PBDNSMessage_SocketFamily : int32_t {
    INET = 1,
    INET6 = 2,
};

enum class PBDNSMessage_SocketProtocol : int32_t {
    UDP = 1,
    TCP = 2,
    DOT = 3,
    DOH = 4,
    DNSCryptUDP = 5,
    DNSCryptTCP = 6,
};

enum class PBDNSMessage_PolicyType : int32_t {
    UNKNOWN = 1,
    QNAME = 2,
    CLIENTIP = 3,
    RESPONSEIP = 4,
    NSDNAME = 5,
    NSIP = 6,
};

enum class PBDNSMessage_PolicyKind : int32_t {
    NoAction = 1,
    Drop = 2,
    NXDOMAIN = 3,
    NODATA = 4,
    Truncate = 5,
    Custom = 6,
};

enum class PBDNSMessage_VState : int32_t {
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

enum class PBDNSMessage_EventType : int32_t {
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
    LuaPostResolveFFI = 110,
};

struct PBDNSMessage_DNSQuestion {
    std::optional<std::string> qName{};
    std::optional<uint32_t> qType{};
    std::optional<uint32_t> qClass{};
    std::string unknownFields{};
    TAPCAT_DNSMESSAGE_METHODS(PBDNSMessage_DNSQuestion)
};

struct PBDNSMessage_DNSResponse_DNSRR {
    std::optional<std::string> name{};
    std::optional<uint32_t> type{};
    std::optional<uint32_t> class_{};
    std::optional<uint32_t> ttl{};
    std::optional<std::string> rdata{};
    std::optional<bool> udr{};
    std::string unknownFields{};
    TAPCAT_DNSMESSAGE_METHODS(PBDNSMessage_DNSResponse_DNSRR)
};

struct PBDNSMessage_DNSResponse {
    using DNSRR = PBDNSMessage_DNSResponse_DNSRR;

    std::optional<uint32_t> rcode{};
    std::vector<DNSRR> rrs{};
    std::optional<std::string> appliedPolicy{};
    std::vector<std::string> tags{};
    std::optional<uint32_t> queryTimeSec{};
    std::optional<uint32_t> queryTimeUsec{};
    std::optional<PBDNSMessage_PolicyType> appliedPolicyType{};
    std::optional<std::string> appliedPolicyTrigger{};
    std::optional<std::string> appliedPolicyHit{};
    std::optional<PBDNSMessage_PolicyKind> appliedPolicyKind{};
    std::optional<PBDNSMessage_VState> validationState{};
    std::string unknownFields{};
    TAPCAT_DNSMESSAGE_METHODS(PBDNSMessage_DNSResponse)
};

struct PBDNSMessage_MetaValue {
    std::vector<std::string> stringVal{};
    std::vector<int64_t> intVal{};
    std::string unknownFields{};
    TAPCAT_DNSMESSAGE_METHODS(PBDNSMessage_MetaValue)
};

struct PBDNSMessage_Meta {
    std::optional<std::string> key{};               // required
    std::optional<PBDNSMessage_MetaValue> value{};  // required
    std::string unknownFields{};
    TAPCAT_DNSMESSAGE_METHODS(PBDNSMessage_Meta)
};

struct PBDNSMessage_Event {
    std::optional<int64_t> ts{};                    // required
    std::optional<PBDNSMessage_EventType> event{};  // required
    std::optional<bool> start{};                    // required
    std::optional<bool> boolVal{};
    std::optional<int64_t> intVal{};
    std::optional<std::string> stringVal{};
    std::optional<std::string> bytesVal{};
    std::optional<std::string> custom{};
    std::string unknownFields{};
    TAPCAT_DNSMESSAGE_METHODS(PBDNSMessage_Event)
};

struct PBDNSMessage {
    using Type = PBDNSMessage_Type;
    using SocketFamily = PBDNSMessage_SocketFamily;
    using SocketProtocol = PBDNSMessage_SocketProtocol;
    using PolicyType = PBDNSMessage_PolicyType;
    using PolicyKind = PBDNSMessage_PolicyKind;
    using VState = PBDNSMessage_VState;
    using EventType = PBDNSMessage_EventType;
    using enum PBDNSMessage_Type;
    using enum PBDNSMessage_SocketFamily;
    using enum PBDNSMessage_SocketProtocol;
    using enum PBDNSMessage_PolicyType;
    using enum PBDNSMessage_PolicyKind;
    using enum PBDNSMessage_VState;
    using enum PBDNSMessage_EventType;
    using DNSQuestion = PBDNSMessage_DNSQuestion;
    using DNSResponse = PBDNSMessage_DNSResponse;
    using MetaValue = PBDNSMessage_MetaValue;
    using Meta = PBDNSMessage_Meta;
    using Event = PBDNSMessage_Event;

    std::optional<Type> type{};  // required
    std::optional<std::string> messageId{};
    std::optional<std::string> serverIdentity{};
    std::optional<SocketFamily> socketFamily{};
    std::optional<SocketProtocol> socketProtocol{};
    std::optional<std::string> from{};
    std::optional<std::string> to{};
    std::optional<uint64_t> inBytes{};
    std::optional<uint32_t> timeSec{};
    std::optional<uint32_t> timeUsec{};
    std::optional<uint32_t> id{};
    std::optional<DNSQuestion> question{};
    std::optional<DNSResponse> response{};
    std::optional<std::string> originalRequestorSubnet{};
    std::optional<std::string> requestorId{};
    std::optional<std::string> initialRequestId{};
    std::optional<std::string> deviceId{};
    std::optional<bool> newlyObservedDomain{};
    std::optional<std::string> deviceName{};
    std::optional<uint32_t> fromPort{};
    std::optional<uint32_t> toPort{};
    std::vector<Meta> meta{};
    std::vector<Event> trace{};
    std::string unknownFields{};
    TAPCAT_DNSMESSAGE_METHODS(PBDNSMessage)
};

struct PBDNSMessageList {
    std::vector<PBDNSMessage> msg{};
    std::string unknownFields{};
    TAPCAT_DNSMESSAGE_METHODS(PBDNSMessageList)
};

#undef TAPCAT_DNSMESSAGE_METHODS

using wire::String;
using wire::UnmarshalJSON;

// The measuring skipper for undefined fields (wire::Skip): the length of the one complete field
// at the start of `range`, key included, which may reach past the range's end.
inline Result<int64_t> skipDnsmessage(std::span<const uint8_t> range) {
    return wire::SkipField(range);
}

// The family's two fixed error values.
inline const Error ErrIntOverflowDnsmessage{std::string(wire::kIntOverflowText)};
inline const Error ErrInvalidLengthDnsmessage{std::string(wire::kInvalidLengthText)};

// The gzip-compressed serialized file descriptor of dnsmessage.proto.
std::span<const uint8_t> CompressedSchema();

// Enters the family into wire::Registry::Global(). Runs once, at start-up, on its own; calling
// it again does nothing.
void RegisterTypes();

}  // namespace tapcat::dnsmessage
