// What the view decoder of either family is held to (tests only): a view type reads a payload
// exactly as the family's model type does, and a view reused from one payload to the next keeps
// nothing of the one before. The family's view decoder is found by argument-dependent lookup, as
// Unmarshal(view, payload) in the view type's namespace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "wire/codec.hpp"
#include "wire/testing.hpp"

namespace tapcat::wire::testing {

// The encoding of a model or a view, or its error.
template <class M>
std::string Encoded(const M& m) {
    Result<std::vector<uint8_t>> bytes = wire::Marshal(m);
    return bytes.ok() ? ToHex(*bytes) : "error: " + bytes.error().text;
}

// Decodes `count` payloads from next() with the model type Model and into one view for all of
// them: both decoders accept a payload or both refuse it with the same text, and what they accept
// encodes the same once unkept(model) has dropped from the model what the view does not keep.
// Stops at the first payload on which they differ. Both verdicts must be common: more than a
// quarter of the payloads accepted, and more than a quarter refused.
template <class Model, class View, class Next, class Unkept>
void ExpectViewReadsAsTheModel(int count, Next next, Unkept unkept) {
    int accepted = 0;
    int refused = 0;
    // One view for every payload: each decode must leave nothing of the one before.
    View view;
    for (int i = 0; i < count; ++i) {
        const std::vector<uint8_t> payload = next();
        SCOPED_TRACE(ToHex(payload));

        Model model;
        const Status want = model.Unmarshal(payload);
        const Status got = Unmarshal(view, payload);
        ASSERT_EQ(got.ok(), want.ok()) << want.text() << got.text();
        ASSERT_EQ(got.text(), want.text());
        if (!want.ok()) {
            ++refused;
            continue;
        }
        ++accepted;
        unkept(model);
        ASSERT_EQ(Encoded(view), Encoded(model));
    }
    EXPECT_GT(accepted, count / 4);
    EXPECT_GT(refused, count / 4);
}

// Decodes `whole` (a payload that fills every part of the view: filled(view) tells), and the
// same with a field that runs past the end (which fails with the view filled), into a view, then
// a small second payload into the same view: it must equal a fresh view of the second payload.
template <class View, class Filled>
void ExpectASecondMessageLeavesNothingOfTheFirst(const std::vector<uint8_t>& whole, Filled filled) {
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
            View reused;
            EXPECT_EQ(Unmarshal(reused, *first).ok(), first == &whole);
            ASSERT_TRUE(filled(reused));

            const std::vector<uint8_t> payload = Hex(second);
            ASSERT_TRUE(Unmarshal(reused, payload).ok());
            View fresh;
            ASSERT_TRUE(Unmarshal(fresh, payload).ok());
            EXPECT_EQ(reused, fresh);
        }
    }
}

}  // namespace tapcat::wire::testing
