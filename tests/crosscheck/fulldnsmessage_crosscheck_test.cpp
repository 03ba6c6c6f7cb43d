// The full family against the reference protocol-buffer library.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "fulldnsmessage.pb.h"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "reflect.hpp"
#include "wire/registry.hpp"

namespace tapcat::crosscheck {
namespace {

// Messages from Fill are encoded by the reference library, decoded by the full model and compared
// field by field. The model does not give back exactly what arrived, so its output is not compared
// with the original encoding: AsFullModelHoldsIt first rewrites a reference message into the shape
// the model keeps, and bytes, text and parsed messages are checked against that. The last two
// tests call RegisterTypes and then check the registered schema against the reference descriptors.
constexpr int kRounds = 3000;

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string Text(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

// The reference message as the full model holds it: every single field that is not a byte
// string set (to zero when it did not arrive), nested single messages present, no unknown fields.
void AsFullModelHoldsIt(Message* m) {
    const auto* d = m->GetDescriptor();
    const Reflection* r = m->GetReflection();
    // This clears one level only; the recursive calls below do the same for nested messages.
    r->MutableUnknownFields(m)->Clear();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        // Repeated fields have no presence to add, so an empty one stays empty and only message
        // elements need rewriting.
        if (f->is_repeated()) {
            if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                for (int k = 0; k < r->FieldSize(*m, f); ++k) {
                    AsFullModelHoldsIt(r->MutableRepeatedMessage(m, f, k));
                }
            }
            continue;
        }
        // Writing back the value just read is not a no-op: the setter marks the field present. An
        // absent uint32 reads as 0, and after the call it is encoded as its tag followed by a 0
        // byte.
        switch (f->cpp_type()) {
            case FieldDescriptor::CPPTYPE_UINT32:
                r->SetUInt32(m, f, r->GetUInt32(*m, f));
                break;
            case FieldDescriptor::CPPTYPE_UINT64:
                r->SetUInt64(m, f, r->GetUInt64(*m, f));
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                r->SetInt64(m, f, r->GetInt64(*m, f));
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                r->SetBool(m, f, r->GetBool(*m, f));
                break;
            case FieldDescriptor::CPPTYPE_ENUM:
                r->SetEnumValue(m, f, r->GetEnumValue(*m, f));
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // MutableMessage creates the nested message when it is absent, and the call then
                // fills it in turn. A message type holding a single field of its own type would
                // therefore recurse without end.
                AsFullModelHoldsIt(r->MutableMessage(m, f));
                break;
            default:
                break;  // byte strings keep whether they arrived
        }
    }
}

TEST(FulldnsmessageCrosscheck, ReferenceEncodingsDecodeToTheSameFields) {
    Random r(11);
    for (int round = 0; round < kRounds; ++round) {
        ::FullPBDNSMessage ref;
        Fill(&ref, r, /*unknown=*/true);
        // Held in a variable, the buffer outlives every read of ours in this round, which matters
        // for any decoded byte view that points into it.
        const std::vector<uint8_t> wire = Bytes(ref.SerializeAsString());

        fulldnsmessage::FullPBDNSMessage ours;
        Status status = ours.Unmarshal(wire);
        ASSERT_TRUE(status.ok()) << status.text() << "\n" << ref.ShortDebugString();
        // Compare takes the untouched reference, since for fields without presence it reads absent
        // values as defaults by itself.
        Compare(ours, ref, "FullPBDNSMessage");

        ::FullPBDNSMessage held = ref;
        AsFullModelHoldsIt(&held);
        EXPECT_EQ(Text(ours.Marshal()), held.SerializeAsString()) << ref.ShortDebugString();
        EXPECT_EQ(ours.String(), held.ShortDebugString());
        if (HasFailure()) break;
    }
}

TEST(FulldnsmessageCrosscheck, OurEncodingsParseBackInTheReferenceLibrary) {
    Random r(12);
    for (int round = 0; round < kRounds; ++round) {
        ::FullPBDNSMessageList refList;
        Fill(&refList, r, /*unknown=*/true);
        const std::vector<uint8_t> wire = Bytes(refList.SerializeAsString());
        fulldnsmessage::FullPBDNSMessageList ours;
        ASSERT_TRUE(ours.Unmarshal(wire).ok());

        ::FullPBDNSMessageList parsed;
        ASSERT_TRUE(parsed.ParseFromString(Text(ours.Marshal())));
        // This must come after refList was serialized; done earlier, the decoder would never meet
        // unknown fields or absent values.
        AsFullModelHoldsIt(&refList);
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, refList))
            << parsed.ShortDebugString() << "\n"
            << refList.ShortDebugString();
        if (HasFailure()) break;
    }
}

TEST(FulldnsmessageCrosscheck, CompressedSchemaIsTheFileDescriptorOfTheSchema) {
    fulldnsmessage::RegisterTypes();
    const auto gz = wire::Registry::Global().FindFile("fulldnsmessage.proto");
    // The decompressor pulls from this stream, which reads gz in place, so all three must live
    // until the parse returns.
    google::protobuf::io::ArrayInputStream raw(gz.data(), static_cast<int>(gz.size()));
    google::protobuf::io::GzipInputStream unzipped(&raw);
    google::protobuf::FileDescriptorProto embedded;
    ASSERT_TRUE(embedded.ParseFromZeroCopyStream(&unzipped));

    // The expected descriptor takes two copies, because JSON names are not part of what CopyTo
    // writes.
    google::protobuf::FileDescriptorProto expected;
    ::FullPBDNSMessage::descriptor()->file()->CopyTo(&expected);
    ::FullPBDNSMessage::descriptor()->file()->CopyJsonNameTo(&expected);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(embedded, expected));
    EXPECT_EQ(embedded.name(), "fulldnsmessage.proto");
}

TEST(FulldnsmessageCrosscheck, GeneratedTablesAreTheSchemaAsProtocReadsIt) {
    // The comparison looks types up in the global registry and fails on the first lookup if they
    // were not registered.
    fulldnsmessage::RegisterTypes();
    CompareFileToSchema(::FullPBDNSMessage::descriptor()->file());
}

}  // namespace
}  // namespace tapcat::crosscheck
