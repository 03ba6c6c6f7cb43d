#include "dnsmessage/view_decode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "dnsmessage/dnsmessage.hpp"
#include "dnsschema/testing.hpp"
#include "wire/codec.hpp"
#include "wire/testing.hpp"

// Every heap allocation of this test binary is counted, so that a test can show a decode that
// allocated nothing. Kept out of line: inlined into a caller, the compiler would take free() on
// the result of a new-expression for a mismatch.
namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace tapcat::dnsmessage {
namespace {

using dnsschema::testing::AppendUnknownField;
using dnsschema::testing::Damage;
using dnsschema::testing::DropUnknown;
using dnsschema::testing::Filler;
using dnsschema::testing::Random;
using wire::testing::Concat;
using wire::testing::Hex;
using wire::testing::ToHex;
using namespace std::string_literals;

// The encoding of a model or a view, or its error.
template <class M>
std::string Encoded(const M& m) {
    Result<std::vector<uint8_t>> bytes = wire::Marshal(m);
    return bytes.ok() ? ToHex(*bytes) : "error: " + bytes.error().text;
}

TEST(ViewDecodeTest, AcceptsWhatTheModelAcceptsAndHoldsTheSameFields) {
    Random r(7);
    Filler fill(r);
    // One view for every payload: each decode must leave nothing of the one before.
    view::PBDNSMessage v;
    int accepted = 0;
    int rejected = 0;
    for (int i = 0; i < 4000; ++i) {
        PBDNSMessage source;
        fill.Fill(source);
        std::vector<uint8_t> payload = *source.Marshal();
        for (uint64_t k = r.OneIn(3) ? 1 + r.Below(2) : 0; k > 0; --k) {
            AppendUnknownField(payload, r);
        }
        if (r.OneIn(2)) Damage(payload, r);
        SCOPED_TRACE(ToHex(payload));

        PBDNSMessage model;
        const Status want = model.Unmarshal(payload);
        const Status got = view::Unmarshal(v, payload);
        ASSERT_EQ(got.ok(), want.ok()) << want.text() << got.text();
        ASSERT_EQ(got.text(), want.text());
        if (!want.ok()) {
            ++rejected;
            continue;
        }
        ++accepted;
        // The view drops what the schema does not define; the model keeps it.
        DropUnknown(model);
        ASSERT_EQ(Encoded(v), Encoded(model));
    }
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(rejected, 1000);
}

TEST(ViewDecodeTest, ASecondMessageLeavesNothingOfTheFirst) {
    Random r(11);
    Filler everything(r, true);
    PBDNSMessage big;
    everything.Fill(big);
    const std::vector<uint8_t> whole = *big.Marshal();
    // The same, then a field that runs past the end: decoding fails with the view filled.
    const std::vector<uint8_t> broken = Concat({whole, Hex("12 05 aa")});
    const char* const seconds[] = {
        "08 01",
        "08 02 6a 00",                       // an empty response that arrived
        "08 01 62 02 0a 00",                 // a question with an empty name
        "08 01 ba 01 06 08 05 10 01 18 01",  // one event
    };
    for (const std::vector<uint8_t>* first : {&whole, &broken}) {
        for (const char* second : seconds) {
            SCOPED_TRACE(second);
            view::PBDNSMessage reused;
            EXPECT_EQ(view::Unmarshal(reused, *first).ok(), first == &whole);
            ASSERT_TRUE(reused.response.has_value());
            ASSERT_FALSE(reused.meta.empty());

            const std::vector<uint8_t> payload = Hex(second);
            ASSERT_TRUE(view::Unmarshal(reused, payload).ok());
            view::PBDNSMessage fresh;
            ASSERT_TRUE(view::Unmarshal(fresh, payload).ok());
            EXPECT_EQ(reused, fresh);
        }
    }
}

TEST(ViewDecodeTest, DecodingTheSameQueryAgainAllocatesNothing) {
    // A query with a trace: the list at the top level keeps its capacity, and nothing else of
    // the message lives on the heap.
    PBDNSMessage query{.type = PBDNSMessage::DNSQueryType,
                       .messageId = "0123456789abcdef",
                       .from = "\x7f\x00\x00\x01"s,
                       .id = 4242};
    query.question =
        PBDNSMessage::DNSQuestion{.qName = "www.example.org.", .qType = 1, .qClass = 1};
    for (int64_t ts = 1; ts <= 5; ++ts) {
        query.trace.push_back({.ts = ts, .event = PBDNSMessage::ReqRecv, .start = true});
    }
    const std::vector<uint8_t> payload = *query.Marshal();

    view::PBDNSMessage v;
    ASSERT_TRUE(view::Unmarshal(v, payload).ok());
    const uint64_t before = gAllocations.load();
    const Status again = view::Unmarshal(v, payload);
    const uint64_t allocations = gAllocations.load() - before;
    ASSERT_TRUE(again.ok()) << again.text();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(v.trace.size(), 5u);
}

}  // namespace
}  // namespace tapcat::dnsmessage
