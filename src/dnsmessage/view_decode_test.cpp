/*
 * Holds the view decoder to the model decoder on random payloads, some of them damaged, then
 * decodes into a used view to show that no old field survives and that a repeat takes no heap
 * memory. Random inputs come from constant seeds, so a failure repeats on the next run.
 */
#include "dnsmessage/view_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dnsmessage/dnsmessage.hpp"
#include "dnsschema/testing.hpp"
#include "wire/allocation_count.hpp"
#include "wire/view_testing.hpp"

namespace tapcat::dnsmessage {
namespace {

using namespace dnsschema::testing;
using wire::testing::Allocations;
using namespace std::string_literals;

TEST(ViewDecodeTest, AcceptsWhatTheModelAcceptsAndHoldsTheSameFields) {
    Random r(7);
    // Shares r by reference with next, so an added draw changes the payloads after it.
    Filler fill(r);
    const auto next = [&] { return RandomPayload<PBDNSMessage>(fill, r); };
    // The view drops what the schema does not define; the model keeps it.
    const auto unkept = [](PBDNSMessage& model) { DropUnknown(model); };
    wire::testing::ExpectViewReadsAsTheModel<PBDNSMessage, view::PBDNSMessage>(4000, next, unkept);
}

TEST(ViewDecodeTest, ASecondMessageLeavesNothingOfTheFirst) {
    Random r(11);
    // With true, optional fields are all set, so response is present for the predicate below.
    Filler everything(r, true);
    PBDNSMessage big;
    everything.Fill(big);
    wire::testing::ExpectASecondMessageLeavesNothingOfTheFirst<view::PBDNSMessage>(
        *big.Marshal(),
        [](const view::PBDNSMessage& v) { return v.response.has_value() && !v.meta.empty(); });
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
    // Kept in a named vector because v refers into these bytes; a temporary would select the
    // deleted overload.
    const std::vector<uint8_t> payload = *query.Marshal();

    view::PBDNSMessage v;
    // Grows trace to five elements before counting starts; the second decode reuses that capacity.
    ASSERT_TRUE(view::Unmarshal(v, payload).ok());
    const uint64_t before = Allocations();
    const Status again = view::Unmarshal(v, payload);
    const uint64_t allocations = Allocations() - before;
    // Checked after the count is taken, so nothing the assertion allocates enters the difference.
    ASSERT_TRUE(again.ok()) << again.text();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(v.trace.size(), 5u);
}

}  // namespace
}  // namespace tapcat::dnsmessage
