#include "main/full_direct.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fulldnsmessage/fulldnsmessage.hpp"
#include "fulldnsmessage/net.hpp"
#include "fulldnsmessage/view_decode.hpp"
#include "main/renderer.hpp"
#include "text/hex.hpp"
#include "text/order.hpp"
#include "text/utf8.hpp"

namespace tapcat {

namespace {

using document::Writer;

// ---- Keys in printing order ----------------------------------------------------------------
//
// The printer orders members by unsigned key bytes, a prefix first. Every object of the form
// has fixed keys, listed here in that order and checked when the program is built; the code
// below names a key by its enumerator, writes the members of an object in enumerator order, and
// in builds with assertions checks that it does.

// Ordered, and each key plain enough to be copied without the escaper (Writer::plainKey).
template <std::size_t N>
constexpr bool strictlyOrdered(const std::array<std::string_view, N>& keys) {
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0 && !text::keyBefore(keys[i - 1], keys[i])) return false;
        if (!text::isPlainKey(keys[i])) return false;
    }
    return true;
}

// After the program's own keys (writeLeadingKeys), which all begin with '_'.
enum class Top {
    deviceId,
    deviceName,
    from,
    fromPort,
    id,
    inBytes,
    initialRequestId,
    messageId,
    meta,
    newlyObservedDomain,
    originalRequestorSubnet,
    question,
    requestorId,
    response,
    serverIdentity,
    socketFamily,
    socketProtocol,
    timeSec,
    timeUsec,
    to,
    toPort,
    trace,
    type,
    count
};
constexpr std::array<std::string_view, std::size_t(Top::count)> kTopKeys = {
    "device_id",
    "device_name",
    "from",
    "from_port",
    "id",
    "in_bytes",
    "initial_request_id",
    "message_id",
    "meta",
    "newly_observed_domain",
    "original_requestor_subnet",
    "question",
    "requestor_id",
    "response",
    "server_identity",
    "socket_family",
    "socket_protocol",
    "time_sec",
    "time_usec",
    "to",
    "to_port",
    "trace",
    "type",
};

enum class Question { qclass, qname, qtype, count };
constexpr std::array<std::string_view, std::size_t(Question::count)> kQuestionKeys = {
    "qclass",
    "qname",
    "qtype",
};

enum class Response {
    appliedPolicy,
    appliedPolicyHit,
    appliedPolicyKind,
    appliedPolicyTrigger,
    appliedPolicyType,
    queryTimeSec,
    queryTimeUsec,
    rcode,
    rrs,
    tags,
    validationState,
    count
};
constexpr std::array<std::string_view, std::size_t(Response::count)> kResponseKeys = {
    "applied_policy",
    "applied_policy_hit",
    "applied_policy_kind",
    "applied_policy_trigger",
    "applied_policy_type",
    "query_time_sec",
    "query_time_usec",
    "rcode",
    "rrs",
    "tags",
    "validation_state",
};

enum class Record { class_, name, rdata, ttl, type, udr, count };
constexpr std::array<std::string_view, std::size_t(Record::count)> kRecordKeys = {
    "class", "name", "rdata", "ttl", "type", "udr",
};

enum class MetaValue { intVal, stringVal, count };
constexpr std::array<std::string_view, std::size_t(MetaValue::count)> kMetaValueKeys = {
    "int_val",
    "string_val",
};

enum class Event { boolVal, custom, event, intVal, start, stringVal, ts, count };
constexpr std::array<std::string_view, std::size_t(Event::count)> kEventKeys = {
    "bool_val", "custom", "event", "int_val", "start", "string_val", "ts",
};

static_assert(strictlyOrdered(kTopKeys));
static_assert(strictlyOrdered(kQuestionKeys));
static_assert(strictlyOrdered(kResponseKeys));
static_assert(strictlyOrdered(kRecordKeys));
static_assert(strictlyOrdered(kMetaValueKeys));
static_assert(strictlyOrdered(kEventKeys));

// Writes the keys of one object; asserts that they come in printing order.
template <class K>
class Keys {
  public:
    static constexpr std::size_t N = static_cast<std::size_t>(K::count);
    Keys(Writer& w, const std::array<std::string_view, N>& names) : w_(w), names_(names) {}
    void operator()(K k) {
        const auto i = static_cast<std::size_t>(k);
        assert(last_ == N || last_ < i);
        last_ = i;
        w_.plainKey(names_[i]);
    }

  private:
    Writer& w_;
    const std::array<std::string_view, N>& names_;
    std::size_t last_ = N;
};

// ---- Values --------------------------------------------------------------------------------

using wire::BytesOf;

// Enums are written as their 32 bits read unsigned: -1 gives 4294967295.
template <class E>
std::int64_t enumBits(E v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

// A 64-bit number of the form, as the reader holds it: the nearest double (the conversions
// round to nearest, as reading the decimal text does).
void wide(Writer& w, std::int64_t v) {
    w.number(static_cast<double>(v));
}
void wide(Writer& w, std::uint64_t v) {
    w.number(static_cast<double>(v));
}

// The address text of the form ("?" and the hexadecimal text for lengths other than 4 and 16;
// empty fields are left out before this).
void addressText(Writer& w, std::string_view bytes) {
    char scratch[fulldnsmessage::kIPScratchSize];
    thread_local std::string spill;  // the "?" text of a long byte string
    w.plain(fulldnsmessage::IPToString(bytes, scratch, spill));
}

// ---- Objects -------------------------------------------------------------------------------

template <class Q>
void writeQuestion(Writer& w, const Q& q) {
    Keys<Question> k(w, kQuestionKeys);
    w.beginObject();
    k(Question::qclass);
    w.integer(q.qClass);
    if (const std::string_view name = BytesOf(q.qName); !name.empty()) {
        k(Question::qname);
        w.text(name);
    }
    k(Question::qtype);
    w.integer(q.qType);
    w.endObject();
}

template <class RR>
void writeRecord(Writer& w, const RR& rr) {
    Keys<Record> k(w, kRecordKeys);
    w.beginObject();
    k(Record::class_);
    w.integer(rr.class_);
    k(Record::name);
    w.text(BytesOf(rr.name));
    k(Record::rdata);
    w.hex(BytesOf(rr.rdata));
    k(Record::ttl);
    w.integer(rr.ttl);
    k(Record::type);
    w.integer(rr.type);
    k(Record::udr);
    w.boolean(rr.udr);
    w.endObject();
}

template <class R>
void writeResponse(Writer& w, const R& r) {
    Keys<Response> k(w, kResponseKeys);
    w.beginObject();
    if (const std::string_view v = BytesOf(r.appliedPolicy); !v.empty()) {
        k(Response::appliedPolicy);
        w.text(v);
    }
    if (const std::string_view v = BytesOf(r.appliedPolicyHit); !v.empty()) {
        k(Response::appliedPolicyHit);
        w.text(v);
    }
    k(Response::appliedPolicyKind);
    w.integer(enumBits(r.appliedPolicyKind));
    if (const std::string_view v = BytesOf(r.appliedPolicyTrigger); !v.empty()) {
        k(Response::appliedPolicyTrigger);
        w.text(v);
    }
    k(Response::appliedPolicyType);
    w.integer(enumBits(r.appliedPolicyType));
    k(Response::queryTimeSec);
    w.integer(r.queryTimeSec);
    k(Response::queryTimeUsec);
    w.integer(r.queryTimeUsec);
    k(Response::rcode);
    w.integer(r.rcode);
    if (!r.rrs.empty()) {
        k(Response::rrs);
        w.beginArray();
        for (const auto& rr : r.rrs) writeRecord(w, rr);
        w.endArray();
    }
    if (!r.tags.empty()) {
        k(Response::tags);
        w.beginArray();
        for (const auto& tag : r.tags) w.text(BytesOf(tag));
        w.endArray();
    }
    k(Response::validationState);
    w.integer(enumBits(r.validationState));
    w.endObject();
}

template <class V>
void writeMetaValue(Writer& w, const V& value) {
    Keys<MetaValue> k(w, kMetaValueKeys);
    w.beginObject();
    if (!value.intVal.empty()) {
        k(MetaValue::intVal);
        w.beginArray();
        for (const std::int64_t v : value.intVal) wide(w, v);
        w.endArray();
    }
    if (!value.stringVal.empty()) {
        k(MetaValue::stringVal);
        w.beginArray();
        for (const auto& v : value.stringVal) w.text(BytesOf(v));
        w.endArray();
    }
    w.endObject();
}

// One meta element on the way to the printed object: its key as the reader gives it back, and
// its place in the message.
struct MetaSlot {
    std::string_view key;
    std::size_t replacedAt;  // where its key starts in the scratch, or npos for the key itself
    std::size_t seq;
    const void* element;
};

struct MetaScratch {
    std::vector<MetaSlot> slots;
    std::string replaced;  // the read-back keys that differ from the bytes
};

// "meta" is an object keyed by data: its members are sorted by the read-back key bytes (each
// invalid UTF-8 byte becomes U+FFFD on the way through the form), and of equal keys only the
// last element in the message stays, as when the reader stores repeated keys and the printer
// keeps the last.
template <class List>
void writeMeta(Writer& w, const List& meta) {
    using Element = std::remove_cvref_t<decltype(*std::begin(meta))>;
    thread_local MetaScratch scratch;
    std::vector<MetaSlot>& slots = scratch.slots;
    std::string& replaced = scratch.replaced;
    slots.clear();
    replaced.clear();
    std::size_t seq = 0;
    for (const Element& m : meta) {
        const std::string_view key = BytesOf(m.key);
        MetaSlot s{key, std::string_view::npos, seq++, &m};
        if (!text::isValidUtf8(key)) {
            s.replacedAt = replaced.size();
            text::appendValidUtf8(replaced, key);
        }
        slots.push_back(s);
    }
    // The scratch has stopped growing, so its keys can be viewed now: each runs to the start of
    // the next replaced key, or to the scratch's end.
    std::size_t next = replaced.size();
    for (std::size_t i = slots.size(); i-- > 0;) {
        MetaSlot& s = slots[i];
        if (s.replacedAt == std::string_view::npos) continue;
        s.key = std::string_view(replaced).substr(s.replacedAt, next - s.replacedAt);
        next = s.replacedAt;
    }
    // string_view compares as unsigned bytes, a prefix first: the printer's order.
    std::sort(slots.begin(), slots.end(), [](const MetaSlot& a, const MetaSlot& b) {
        if (const int c = a.key.compare(b.key); c != 0) return c < 0;
        return a.seq < b.seq;
    });
    w.beginObject();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i + 1 < slots.size() && slots[i + 1].key == slots[i].key) continue;
        w.key(slots[i].key);
        writeMetaValue(w, static_cast<const Element*>(slots[i].element)->value);
    }
    w.endObject();
}

template <class E>
void writeEvent(Writer& w, const E& e) {
    Keys<Event> k(w, kEventKeys);
    w.beginObject();
    k(Event::boolVal);
    w.boolean(e.boolVal);
    k(Event::custom);
    w.text(BytesOf(e.custom));
    k(Event::event);
    w.integer(enumBits(e.event));
    k(Event::intVal);
    wide(w, e.intVal);
    k(Event::start);
    w.boolean(e.start);
    k(Event::stringVal);
    w.text(BytesOf(e.stringVal));
    k(Event::ts);
    wide(w, e.ts);
    w.endObject();
}

}  // namespace

template <class M>
Status writeQuarryRelay(Writer& w, const M& msg, int64_t offset, int64_t pblen) {
    Keys<Top> k(w, kTopKeys);
    w.beginObject();

    if (Status s = writeLeadingKeys(w, fullTimeKeys(msg), offset, pblen); !s.ok()) {
        w.discard();
        return s;
    }

    if (const std::string_view device = BytesOf(msg.deviceId); !device.empty()) {
        k(Top::deviceId);
        // Identifiers that begin with 0x40 0x05 are binary; others are meant as text.
        if (device.size() >= 2 && device[0] == '\x40' && device[1] == '\x05') {
            w.hex(device);
        } else {
            w.text(device);
        }
    }
    if (const std::string_view v = BytesOf(msg.deviceName); !v.empty()) {
        k(Top::deviceName);
        w.text(v);
    }
    if (const std::string_view v = BytesOf(msg.from); !v.empty()) {
        k(Top::from);
        addressText(w, v);
    }
    k(Top::fromPort);
    w.integer(msg.fromPort);
    k(Top::id);
    w.integer(msg.id);
    k(Top::inBytes);
    wide(w, msg.inBytes);
    if (const std::string_view v = BytesOf(msg.initialRequestId); !v.empty()) {
        k(Top::initialRequestId);
        w.hex(v);
    }
    if (const std::string_view v = BytesOf(msg.messageId); !v.empty()) {
        k(Top::messageId);
        w.id(v);
    }
    if (!msg.meta.empty()) {
        k(Top::meta);
        writeMeta(w, msg.meta);
    }
    k(Top::newlyObservedDomain);
    w.boolean(msg.newlyObservedDomain);
    if (const std::string_view v = BytesOf(msg.originalRequestorSubnet); !v.empty()) {
        k(Top::originalRequestorSubnet);
        addressText(w, v);
    }
    k(Top::question);
    writeQuestion(w, msg.question);
    if (const std::string_view v = BytesOf(msg.requestorId); !v.empty()) {
        k(Top::requestorId);
        w.text(v);
    }
    k(Top::response);
    writeResponse(w, msg.response);
    if (const std::string_view v = BytesOf(msg.serverIdentity); !v.empty()) {
        k(Top::serverIdentity);
        w.text(v);
    }
    k(Top::socketFamily);
    w.integer(enumBits(msg.socketFamily));
    k(Top::socketProtocol);
    w.integer(enumBits(msg.socketProtocol));
    k(Top::timeSec);
    w.integer(msg.timeSec);
    k(Top::timeUsec);
    w.integer(msg.timeUsec);
    if (const std::string_view v = BytesOf(msg.to); !v.empty()) {
        k(Top::to);
        addressText(w, v);
    }
    k(Top::toPort);
    w.integer(msg.toPort);
    if (!msg.trace.empty()) {
        k(Top::trace);
        w.beginArray();
        for (const auto& e : msg.trace) writeEvent(w, e);
        w.endArray();
    }
    k(Top::type);
    w.integer(enumBits(msg.type));

    w.endObject();
    return {};
}

template Status writeQuarryRelay(Writer& w, const fulldnsmessage::FullPBDNSMessage& msg,
                                 int64_t offset, int64_t pblen);
template Status writeQuarryRelay(Writer& w, const fulldnsmessage::view::FullPBDNSMessage& msg,
                                 int64_t offset, int64_t pblen);

}  // namespace tapcat
