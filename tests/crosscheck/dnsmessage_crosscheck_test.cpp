// The classic family against the reference protocol-buffer library, on random messages that
// cover every field, unknown fields of every wire type included.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dnsmessage.pb.h"
#include "dnsmessage/dnsmessage.hpp"
#include "reflect.hpp"
#include "wire/registry.hpp"

namespace tapcat::crosscheck {
namespace {

// Each random test builds a reference message with Fill, serializes it, and hands the same bytes
// to our decoder through Bytes, so one side always judges the other on identical input. Decoded
// values are matched with Compare, and re-encoded bytes and text forms are set against what the
// reference library produces. Each random test seeds its own Random, so a failing round comes back
// on the next run. The schema tests instead look things up in the global registry, which is why
// they call RegisterTypes first.
constexpr int kRounds = 3000;

// The iterator range carries the length, so zero bytes inside the encoding survive, and a char
// holding 0xff becomes 255 even where char is signed.
std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string Text(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

TEST(DnsmessageCrosscheck, ReferenceEncodingsDecodeToTheSameFieldsAndReencodeByteForByte) {
    Random r(1);
    for (int round = 0; round < kRounds; ++round) {
        ::PBDNSMessage ref;
        Fill(&ref, r, /*unknown=*/true);
        const std::string wire = ref.SerializeAsString();

        dnsmessage::PBDNSMessage ours;
        Status status = ours.Unmarshal(Bytes(wire));
        ASSERT_TRUE(status.ok()) << status.text() << "\n" << ref.ShortDebugString();
        Compare(ours, ref, "PBDNSMessage");

        auto again = ours.Marshal();
        ASSERT_TRUE(again.ok()) << again.error().text;
        // This holds only if our encoder writes known fields in number order and the unknown ones
        // after them, as the reference does, with unknown fields kept in arrival order.
        EXPECT_EQ(Text(*again), wire) << ref.ShortDebugString();
        EXPECT_EQ(ours.Size(), static_cast<int64_t>(wire.size()));

        EXPECT_EQ(ours.String(), ref.ShortDebugString());
        // EXPECT failures do not end a test, so this stops after the first bad round rather than
        // printing thousands of similar reports.
        if (HasFailure()) break;
    }
}

TEST(DnsmessageCrosscheck, OurEncodingsParseBackInTheReferenceLibrary) {
    Random r(2);
    for (int round = 0; round < kRounds; ++round) {
        ::PBDNSMessageList refList;
        Fill(&refList, r, /*unknown=*/true);
        dnsmessage::PBDNSMessageList ours;
        ASSERT_TRUE(ours.Unmarshal(Bytes(refList.SerializeAsString())).ok());

        auto bytes = ours.Marshal();
        ASSERT_TRUE(bytes.ok()) << bytes.error().text;
        ::PBDNSMessageList parsed;
        ASSERT_TRUE(parsed.ParseFromString(Text(*bytes)));
        // The differencer compares unknown fields too, so one lost on the way through our model
        // fails here.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, refList))
            << parsed.ShortDebugString() << "\n"
            << refList.ShortDebugString();
        EXPECT_EQ(ours.String(), refList.ShortDebugString());
        if (HasFailure()) break;
    }
}

TEST(DnsmessageCrosscheck, MissingRequiredFieldsAreRejectedLikeTheReference) {
    // Built without the required-field checks, then parsed strictly by both sides.
    Random r(3);
    for (int round = 0; round < kRounds; ++round) {
        ::PBDNSMessage ref;
        Fill(&ref, r, /*unknown=*/false);
        auto* refl = ref.GetReflection();
        // Rounds where nothing gets removed matter as well: they check that both sides accept a
        // complete message.
        if (r.OneIn(2)) refl->ClearField(&ref, ref.GetDescriptor()->FindFieldByName("type"));
        // These gaps sit in elements of repeated messages, so the decoder's check has to reach
        // below the top level.
        for (auto& meta : *ref.mutable_meta()) {
            if (r.OneIn(3)) meta.clear_value();
        }
        for (auto& event : *ref.mutable_trace()) {
            if (r.OneIn(3)) event.clear_start();
        }
        const std::string wire = ref.SerializePartialAsString();
        dnsmessage::PBDNSMessage ours;
        ::PBDNSMessage parsed;
        // The reference parser logs an error for each message it rejects; the silencer mutes that
        // until the round ends.
        google::protobuf::LogSilencer quiet;
        EXPECT_EQ(ours.Unmarshal(Bytes(wire)).ok(), parsed.ParseFromString(wire))
            << ref.ShortDebugString();
        if (HasFailure()) break;
    }
}

TEST(DnsmessageCrosscheck, TextFormShowsUnlistedEnumValuesAsNumbers) {
    dnsmessage::PBDNSMessage ours{.type = dnsmessage::PBDNSMessage::DNSQueryType};
    // Fill draws only listed members, so the random rounds never reach this case and the expected
    // text is written out by hand.
    ours.socketFamily = static_cast<dnsmessage::PBDNSMessage::SocketFamily>(9);
    EXPECT_EQ(ours.String(), "type: DNSQueryType socketFamily: 9");
}

TEST(DnsmessageCrosscheck, CompressedSchemaIsTheFileDescriptorOfTheSchema) {
    dnsmessage::RegisterTypes();
    const auto gz = wire::Registry::Global().FindFile("dnsmessage.proto");
    // The stream reads gz in place without copying, so gz must stay alive until parsing is done.
    google::protobuf::io::ArrayInputStream raw(gz.data(), static_cast<int>(gz.size()));
    google::protobuf::io::GzipInputStream unzipped(&raw);
    google::protobuf::FileDescriptorProto embedded;
    ASSERT_TRUE(embedded.ParseFromZeroCopyStream(&unzipped));

    // CopyTo leaves JSON names out, so CopyJsonNameTo adds them; the embedded descriptor must
    // carry them too to compare equal.
    google::protobuf::FileDescriptorProto expected;
    ::PBDNSMessage::descriptor()->file()->CopyTo(&expected);
    ::PBDNSMessage::descriptor()->file()->CopyJsonNameTo(&expected);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(embedded, expected))
        << embedded.ShortDebugString() << "\n"
        << expected.ShortDebugString();
    EXPECT_EQ(embedded.name(), "dnsmessage.proto");
}

TEST(DnsmessageCrosscheck, GeneratedTablesAreTheSchemaAsProtocReadsIt) {
    dnsmessage::RegisterTypes();
    CompareFileToSchema(::PBDNSMessage::descriptor()->file());
}

}  // namespace
}  // namespace tapcat::crosscheck
