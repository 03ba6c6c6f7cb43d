#include "dnsmessage/view_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dnsmessage/dnsmessage.hpp"
#include "dnsschema/view_decode_testing.hpp"

namespace tapcat::dnsmessage {

using namespace std::string_literals;

// The family as the view decoding suite takes it; outside the anonymous namespace, so that the
// names of the suite's tests name it plainly.
struct Classic {
    using Model = PBDNSMessage;
    using View = view::PBDNSMessage;

    static bool Filled(const View& v) { return v.response.has_value() && !v.meta.empty(); }

    // A query with a trace: the list at the top level keeps its capacity, and nothing else of
    // the message lives on the heap.
    static Model Reused() {
        Model query{.type = Model::DNSQueryType,
                    .messageId = "0123456789abcdef",
                    .from = "\x7f\x00\x00\x01"s,
                    .id = 4242};
        query.question = Model::DNSQuestion{.qName = "www.example.org.", .qType = 1, .qClass = 1};
        for (int64_t ts = 1; ts <= 5; ++ts) {
            query.trace.push_back({.ts = ts, .event = Model::ReqRecv, .start = true});
        }
        return query;
    }

    static void ExpectReused(const View& v) { EXPECT_EQ(v.trace.size(), 5u); }
};

namespace {

using namespace dnsschema::testing;

INSTANTIATE_TYPED_TEST_SUITE_P(ClassicView, ViewDecodeTest, Classic);

}  // namespace
}  // namespace tapcat::dnsmessage
