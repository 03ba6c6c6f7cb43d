#include "fulldnsmessage/json.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "fulldnsmessage/model.hpp"
#include "fulldnsmessage/net.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tapcat::fulldnsmessage {

namespace {

// Enough for the 20 digits and the sign of any 64-bit value.
constexpr std::size_t kNumberScratch = 32;

template <class Int>
void writeNumberMember(std::string& buf, std::string_view key, Int v) {
    char scratch[kNumberScratch];
    char* end = std::to_chars(scratch, scratch + sizeof scratch, v).ptr;
    *end++ = ',';
    JSONWriteKey(buf, key);
    buf.append(scratch, static_cast<std::size_t>(end - scratch));
}

char* writeUnit(char* d, unsigned unit) {
    d[0] = '\\';
    d[1] = 'u';
    return text::writeHexDigits(d + 2, unit, 4, text::kUpperHexDigits);
}

// True when the byte can be copied as it is: 0x20 to 0x7F, but not " or \.
bool plain(unsigned char c) {
    return c >= 0x20 && c <= 0x7F && c != '"' && c != '\\';
}

// Writes the escaped text of [p, end) from the first byte on to d, which has room for six
// characters per byte (the most any byte needs: an invalid one becomes \uFFFD, and a four-byte
// sequence becomes twelve), and returns the end of what it wrote.
char* walk(char* d, const unsigned char* p, const unsigned char* end) {
    while (p != end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            if (plain(c)) {
                *d++ = static_cast<char>(c);
            } else if (c == '"' || c == '\\') {
                *d++ = '\\';
                *d++ = static_cast<char>(c);
            } else if (c == '\n') {
                *d++ = '\\';
                *d++ = 'n';
            } else if (c == '\r') {
                *d++ = '\\';
                *d++ = 'r';
            } else if (c == '\t') {
                *d++ = '\\';
                *d++ = 't';
            } else {
                d = writeUnit(d, c);
            }
            continue;
        }
        char32_t cp;
        const std::size_t n = text::decodeUtf8(p, end, cp);
        if (n == 0) {
            d = writeUnit(d, 0xFFFD);
            ++p;
            continue;
        }
        p += n;
        if (cp <= 0xFFFF) {
            d = writeUnit(d, cp);
        } else {
            d = writeUnit(d, 0xD800 + ((cp - 0x10000) >> 10));
            d = writeUnit(d, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return d;
}

}  // namespace

void JSONWriteKey(std::string& buf, std::string_view key) {
    const std::size_t old = buf.size();
    buf.resize(old + key.size() + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    std::memcpy(d, key.data(), key.size());
    d += key.size();
    d[0] = '"';
    d[1] = ':';
}

void JSONWriteUint32(std::string& buf, std::string_view key, std::uint32_t v) {
    writeNumberMember(buf, key, v);
}

void JSONWriteUint64(std::string& buf, std::string_view key, std::uint64_t v) {
    writeNumberMember(buf, key, v);
}

void JSONWriteInt64(std::string& buf, std::string_view key, std::int64_t v) {
    writeNumberMember(buf, key, v);
}

void JSONWriteBareInt64(std::string& buf, std::int64_t v) {
    char scratch[kNumberScratch];
    buf.append(scratch, static_cast<std::size_t>(
                            std::to_chars(scratch, scratch + sizeof scratch, v).ptr - scratch));
}

void JSONWriteBool(std::string& buf, std::string_view key, bool v) {
    JSONWriteKey(buf, key);
    buf.append(v ? "true," : "false,");
}

void JSONWriteBytes(std::string& buf, std::string_view key, std::string_view bytes) {
    JSONWriteKey(buf, key);
    buf.push_back('"');
    JSONWriteEscapedBytes(buf, bytes);
    buf.append("\",");
}

void JSONWriteHex(std::string& buf, std::string_view key, std::string_view bytes) {
    JSONWriteKey(buf, key);
    const std::size_t old = buf.size();
    buf.resize(old + 2 * bytes.size() + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    d = text::writeHex(d, bytes);
    d[0] = '"';
    d[1] = ',';
}

void JSONWriteID(std::string& buf, std::string_view key, std::string_view bytes) {
    // The digits need no escaping, so they go straight into the buffer: no scratch area, and no
    // allocation for long identifiers either.
    JSONWriteKey(buf, key);
    const std::size_t old = buf.size();
    buf.resize(old + text::idTextSize(bytes.size()) + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    d = text::writeIdText(d, bytes);
    d[0] = '"';
    d[1] = ',';
}

void JSONWriteIP(std::string& buf, std::string_view key, std::string_view addr) {
    // Address text is plain ASCII without quotation marks or backslashes, so its escaped text is
    // the text itself, written straight into the buffer.
    JSONWriteKey(buf, key);
    const std::size_t old = buf.size();
    buf.resize(old + IPTextRoom(addr.size()) + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    d = IPText(d, addr);
    d[0] = '"';
    d[1] = ',';
    buf.resize(static_cast<std::size_t>(d + 2 - buf.data()));
}

void JSONWriteEscapedBytes(std::string& buf, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    const auto* q = p;
    while (q != end && plain(*q)) ++q;
    if (q == end) {
        buf.append(bytes);
        return;
    }
    // Walk the whole string, from its first byte.
    const std::size_t old = buf.size();
    buf.resize(old + 6 * bytes.size());
    char* d = walk(buf.data() + old, p, end);
    buf.resize(static_cast<std::size_t>(d - buf.data()));
}

void writeUTF16Single(std::string& buf, std::uint16_t unit) {
    char u[6];
    writeUnit(u, unit);
    buf.append(u, 6);
}

void JSONTrimComma(std::string& buf) {
    if (!buf.empty() && buf.back() == ',') buf.pop_back();
}

namespace {

// Enums are written as their 32 bits read unsigned: -1 gives 4294967295.
template <class E>
std::uint32_t enumBits(E v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

// Byte strings that are absent or empty are left out alike.
void writeBytesIfAny(std::string& buf, std::string_view key,
                     const std::optional<std::string>& field,
                     void (*writer)(std::string&, std::string_view, std::string_view)) {
    if (field && !field->empty()) writer(buf, key, *field);
}

void writeQuestion(std::string& buf, const FullPBDNSMessage::DNSQuestion& q) {
    buf.append("\"question\":{");
    JSONWriteUint32(buf, "qtype", q.qType);
    JSONWriteUint32(buf, "qclass", q.qClass);
    writeBytesIfAny(buf, "qname", q.qName, JSONWriteBytes);
    buf.pop_back();  // the comma after qclass or qname
    buf.append("},");
}

void writeRecord(std::string& buf, const FullPBDNSMessage::DNSResponse::DNSRR& rr) {
    buf.push_back('{');
    JSONWriteUint32(buf, "type", rr.type);
    JSONWriteUint32(buf, "class", rr.class_);
    JSONWriteUint32(buf, "ttl", rr.ttl);
    JSONWriteBool(buf, "udr", rr.udr);
    JSONWriteBytes(buf, "name", Bytes(rr.name));
    JSONWriteHex(buf, "rdata", Bytes(rr.rdata));
    buf.pop_back();  // the comma after rdata
    buf.append("},");
}

void writeResponse(std::string& buf, const FullPBDNSMessage::DNSResponse& r) {
    buf.append("\"response\":{");
    JSONWriteUint32(buf, "rcode", r.rcode);
    if (!r.rrs.empty()) {
        buf.append("\"rrs\":[");
        for (const auto& rr : r.rrs) writeRecord(buf, rr);
        buf.pop_back();  // the comma after the last record
        buf.append("],");
    }
    if (!r.tags.empty()) {
        buf.append("\"tags\":[");
        for (ByteView tag : r.tags) {
            buf.push_back('"');
            JSONWriteEscapedBytes(buf, Text(tag));
            buf.append("\",");
        }
        buf.pop_back();  // the comma after the last tag
        buf.append("],");
    }
    JSONWriteUint32(buf, "query_time_sec", r.queryTimeSec);
    JSONWriteUint32(buf, "query_time_usec", r.queryTimeUsec);
    JSONWriteUint32(buf, "applied_policy_type", enumBits(r.appliedPolicyType));
    writeBytesIfAny(buf, "applied_policy", r.appliedPolicy, JSONWriteBytes);
    writeBytesIfAny(buf, "applied_policy_trigger", r.appliedPolicyTrigger, JSONWriteBytes);
    writeBytesIfAny(buf, "applied_policy_hit", r.appliedPolicyHit, JSONWriteBytes);
    JSONWriteUint32(buf, "applied_policy_kind", enumBits(r.appliedPolicyKind));
    JSONWriteUint32(buf, "validation_state", enumBits(r.validationState));
    buf.pop_back();  // the comma after validation_state
    buf.append("},");
}

// "meta" is one object keyed by the escaped meta keys; a key that occurs twice is written twice,
// and the reader keeps the later one.
void writeMeta(std::string& buf, const std::vector<FullPBDNSMessage::Meta>& meta) {
    buf.append("\"meta\":{");
    bool first = true;
    for (const auto& m : meta) {
        if (!first) buf.push_back(',');
        first = false;
        buf.push_back('"');
        JSONWriteEscapedBytes(buf, Bytes(m.key));
        buf.append("\":{");
        if (!m.value.stringVal.empty()) {
            buf.append("\"string_val\":[");
            bool firstValue = true;
            for (ByteView v : m.value.stringVal) {
                if (!firstValue) buf.push_back(',');
                firstValue = false;
                buf.push_back('"');
                JSONWriteEscapedBytes(buf, Text(v));
                buf.push_back('"');
            }
            buf.append("],");
        }
        if (!m.value.intVal.empty()) {
            buf.append("\"int_val\":[");
            bool firstValue = true;
            for (std::int64_t v : m.value.intVal) {
                if (!firstValue) buf.push_back(',');
                firstValue = false;
                JSONWriteBareInt64(buf, v);
            }
            buf.append("],");
        }
        JSONTrimComma(buf);  // after the last array; an element with neither is just {}
        buf.push_back('}');
    }
    buf.append("},");
}

void writeTrace(std::string& buf, const std::vector<FullPBDNSMessage::Event>& trace) {
    buf.append("\"trace\":[");
    for (const auto& e : trace) {
        buf.push_back('{');
        JSONWriteInt64(buf, "ts", e.ts);
        JSONWriteUint32(buf, "event", enumBits(e.event));
        JSONWriteBool(buf, "start", e.start);
        JSONWriteBool(buf, "bool_val", e.boolVal);
        JSONWriteInt64(buf, "int_val", e.intVal);
        JSONWriteBytes(buf, "string_val", Bytes(e.stringVal));
        JSONWriteBytes(buf, "custom", Bytes(e.custom));
        JSONTrimComma(buf);
        buf.append("},");
    }
    JSONTrimComma(buf);
    buf.append("],");
}

}  // namespace

std::string SerializeToJSON(const FullPBDNSMessage& msg, std::string buf, bool trace) {
    buf.push_back('{');
    JSONWriteUint32(buf, "type", enumBits(msg.type));
    writeBytesIfAny(buf, "message_id", msg.messageId, JSONWriteID);
    writeBytesIfAny(buf, "server_identity", msg.serverIdentity, JSONWriteBytes);
    JSONWriteUint32(buf, "socket_family", enumBits(msg.socketFamily));
    JSONWriteUint32(buf, "socket_protocol", enumBits(msg.socketProtocol));
    writeBytesIfAny(buf, "from", msg.from, JSONWriteIP);
    writeBytesIfAny(buf, "to", msg.to, JSONWriteIP);
    JSONWriteUint64(buf, "in_bytes", msg.inBytes);
    JSONWriteUint32(buf, "time_sec", msg.timeSec);
    JSONWriteUint32(buf, "time_usec", msg.timeUsec);
    JSONWriteUint32(buf, "id", msg.id);
    writeQuestion(buf, msg.question);
    writeResponse(buf, msg.response);
    writeBytesIfAny(buf, "original_requestor_subnet", msg.originalRequestorSubnet, JSONWriteIP);
    writeBytesIfAny(buf, "requestor_id", msg.requestorId, JSONWriteBytes);
    writeBytesIfAny(buf, "initial_request_id", msg.initialRequestId, JSONWriteHex);
    if (const std::string_view device = Bytes(msg.deviceId); !device.empty()) {
        // Identifiers that begin with 0x40 0x05 are binary; others are meant as text.
        if (device.size() >= 2 && device[0] == '\x40' && device[1] == '\x05') {
            JSONWriteHex(buf, "device_id", device);
        } else {
            JSONWriteBytes(buf, "device_id", device);
        }
    }
    JSONWriteBool(buf, "newly_observed_domain", msg.newlyObservedDomain);
    writeBytesIfAny(buf, "device_name", msg.deviceName, JSONWriteBytes);
    JSONWriteUint32(buf, "from_port", msg.fromPort);
    JSONWriteUint32(buf, "to_port", msg.toPort);
    if (!msg.meta.empty()) writeMeta(buf, msg.meta);
    if (trace && !msg.trace.empty()) writeTrace(buf, msg.trace);
    JSONTrimComma(buf);
    buf.push_back('}');
    return buf;
}

}  // namespace tapcat::fulldnsmessage
