// The view decoder of either family held to the family's model, as one typed test suite that
// the tests of each family instantiate with a traits class of their own (tests only):
//
//     struct Traits {
//         using Model = ...;  // the top-level message
//         using View = ...;   // its view type, decoded by Unmarshal(view, payload)
//         // Whether a view holds the nested messages and lists of a message with every field set.
//         static bool Filled(const View& v);
//         // A message whose lists all keep their capacity when it is decoded again into the same
//         // view, and the checks that a view holds it.
//         static Model Reused();
//         static void ExpectReused(const View& v);
//     };
//     INSTANTIATE_TYPED_TEST_SUITE_P(FamilyView, ViewDecodeTest, Traits);
//
// It counts allocations through wire/allocation_count.hpp, so include it from one file of a test
// program only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "dnsschema/testing.hpp"
#include "wire/allocation_count.hpp"
#include "wire/codec.hpp"
#include "wire/view_testing.hpp"

namespace tapcat::dnsschema::testing {

template <class Traits>
class ViewDecodeTest : public ::testing::Test {};

TYPED_TEST_SUITE_P(ViewDecodeTest);

TYPED_TEST_P(ViewDecodeTest, AcceptsWhatTheModelAcceptsAndHoldsTheSameFields) {
    using Model = typename TypeParam::Model;
    Random r(7);
    Filler fill(r);
    const auto next = [&] { return RandomPayload<Model>(fill, r); };
    // No view keeps the fields that the schema does not define; a classic model does.
    const auto unkept = [](Model& model) { DropUnknown(model); };
    wire::testing::ExpectViewReadsAsTheModel<Model, typename TypeParam::View>(4000, next, unkept);
}

TYPED_TEST_P(ViewDecodeTest, ASecondMessageLeavesNothingOfTheFirst) {
    Random r(11);
    Filler everything(r, true);
    typename TypeParam::Model big;
    everything.Fill(big);
    wire::testing::ExpectASecondMessageLeavesNothingOfTheFirst<typename TypeParam::View>(
        *wire::Marshal(big), &TypeParam::Filled);
}

TYPED_TEST_P(ViewDecodeTest, DecodingTheSameMessageAgainAllocatesNothing) {
    const std::vector<uint8_t> payload = *wire::Marshal(TypeParam::Reused());
    typename TypeParam::View v;
    ASSERT_TRUE(Unmarshal(v, payload).ok());
    const uint64_t before = wire::testing::Allocations();
    const Status again = Unmarshal(v, payload);
    const uint64_t allocations = wire::testing::Allocations() - before;
    ASSERT_TRUE(again.ok()) << again.text();
    EXPECT_EQ(allocations, 0u);
    TypeParam::ExpectReused(v);
}

REGISTER_TYPED_TEST_SUITE_P(ViewDecodeTest, AcceptsWhatTheModelAcceptsAndHoldsTheSameFields,
                            ASecondMessageLeavesNothingOfTheFirst,
                            DecodingTheSameMessageAgainAllocatesNothing);

}  // namespace tapcat::dnsschema::testing
