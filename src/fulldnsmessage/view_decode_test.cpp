#include "fulldnsmessage/view_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dnsschema/view_decode_testing.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "wire/fields.hpp"

namespace tapcat::fulldnsmessage {

using namespace std::string_literals;

// The family as the view decoding suite takes it; outside the anonymous namespace, so that the
// names of the suite's tests name it plainly.
struct Full {
    using Model = FullPBDNSMessage;
    using View = view::FullPBDNSMessage;

    static bool Filled(const View& v) { return !v.response.rrs.empty() && !v.meta.empty(); }

    // A response with records, tags and a trace: every list keeps its capacity, those inside the
    // response included, and nothing else of the message lives on the heap.
    static Model Reused() {
        static const uint8_t kTags[] = {'a', 'b', 'c'};
        Model response{.type = Model::DNSResponseType,
                       .messageId = "0123456789abcdef",
                       .from = "\x7f\x00\x00\x01"s,
                       .id = 4242};
        response.question =
            Model::DNSQuestion{.qName = "www.example.org.", .qType = 1, .qClass = 1};
        response.response.rcode = 0;
        for (uint32_t i = 0; i < 6; ++i) {
            response.response.rrs.push_back({.name = "www.example.org.",
                                             .type = 1,
                                             .class_ = 1,
                                             .ttl = 60 + i,
                                             .rdata = "\x0a\x00\x00\x01"s});
        }
        response.response.tags = {ByteView(kTags, 1), ByteView(kTags + 1, 2)};
        for (int64_t ts = 1; ts <= 5; ++ts) {
            response.trace.push_back({.ts = ts, .event = Model::ReqRecv, .start = true});
        }
        return response;
    }

    static void ExpectReused(const View& v) {
        EXPECT_EQ(v.response.rrs.size(), 6u);
        EXPECT_EQ(v.trace.size(), 5u);
    }
};

namespace {

using namespace dnsschema::testing;

INSTANTIATE_TYPED_TEST_SUITE_P(FullView, ViewDecodeTest, Full);

}  // namespace
}  // namespace tapcat::fulldnsmessage
