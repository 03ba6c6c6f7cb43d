/*
 * Holds the view decoder to three promises: it reads random payloads as the model does, a reused
 * message keeps nothing of the one before, and decoding the same payload again allocates nothing.
 * The model serves as the reference and, through Marshal, as the source of payloads for the last
 * two.
 */
#include "fulldnsmessage/view_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dnsschema/testing.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "wire/allocation_count.hpp"
#include "wire/view_testing.hpp"

namespace tapcat::fulldnsmessage {
namespace {

using namespace dnsschema::testing;
using wire::testing::Allocations;
using namespace std::string_literals;

TEST(FullViewDecodeTest, AcceptsWhatTheModelAcceptsAndHoldsTheSameFields) {
    Random r(7);
    Filler fill(r);
    const auto next = [&] { return RandomPayload<FullPBDNSMessage>(fill, r); };
    // Neither the model nor the view keeps what the schema does not define.
    const auto unkept = [](FullPBDNSMessage&) {};
    wire::testing::ExpectViewReadsAsTheModel<FullPBDNSMessage, view::FullPBDNSMessage>(4000, next,
                                                                                       unkept);
}

TEST(FullViewDecodeTest, ASecondMessageLeavesNothingOfTheFirst) {
    Random r(11);
    Filler everything(r, true);
    FullPBDNSMessage big;
    everything.Fill(big);
    // The predicate asks for records and meta entries in the large message; without them there
    // would be nothing that could be left over.
    wire::testing::ExpectASecondMessageLeavesNothingOfTheFirst<view::FullPBDNSMessage>(
        big.Marshal(),
        [](const view::FullPBDNSMessage& v) { return !v.response.rrs.empty() && !v.meta.empty(); });
}

TEST(FullViewDecodeTest, DecodingTheSameResponseAgainAllocatesNothing) {
    // A response with records, tags and a trace: every list keeps its capacity, those inside the
    // response included, and nothing else of the message lives on the heap.
    static const uint8_t kTags[] = {'a', 'b', 'c'};
    using M = FullPBDNSMessage;
    // The s suffix keeps the zero bytes of the address; a plain literal turned into a string would
    // end at the first of them, after one byte.
    M response{.type = M::DNSResponseType,
               .messageId = "0123456789abcdef",
               .from = "\x7f\x00\x00\x01"s,
               .id = 4242};
    response.question = M::DNSQuestion{.qName = "www.example.org.", .qType = 1, .qClass = 1};
    response.response.rcode = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        response.response.rrs.push_back({.name = "www.example.org.",
                                         .type = 1,
                                         .class_ = 1,
                                         .ttl = 60 + i,
                                         .rdata = "\x0a\x00\x00\x01"s});
    }
    // Two tags over one array, "a" and "bc".
    response.response.tags = {ByteView(kTags, 1), ByteView(kTags + 1, 2)};
    for (int64_t ts = 1; ts <= 5; ++ts) {
        response.trace.push_back({.ts = ts, .event = M::ReqRecv, .start = true});
    }
    const std::vector<uint8_t> payload = response.Marshal();

    view::FullPBDNSMessage v;
    // The first decode lets the lists grow, so their allocations fall before the count starts.
    ASSERT_TRUE(view::Unmarshal(v, payload).ok());
    const uint64_t before = Allocations();
    const Status again = view::Unmarshal(v, payload);
    // Taken before the assertions, whose own allocations would otherwise be counted too.
    const uint64_t allocations = Allocations() - before;
    ASSERT_TRUE(again.ok()) << again.text();
    EXPECT_EQ(allocations, 0u);
    // Shows that the second decode filled the lists afresh: had it appended to the first result,
    // there would be 12 records and 10 events.
    EXPECT_EQ(v.response.rrs.size(), 6u);
    EXPECT_EQ(v.trace.size(), 5u);
}

}  // namespace
}  // namespace tapcat::fulldnsmessage
