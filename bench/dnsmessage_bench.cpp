// Decoding and encoding speed of realistic messages: a query, and a response carrying several
// records, as a resolver logs them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dnsmessage/dnsmessage.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"

namespace {

using tapcat::dnsmessage::PBDNSMessage;

// Times Unmarshal on encoded sample messages and Marshal on the messages themselves. Query and
// Response build the samples, and Decode, DecodeFull and Encode hold the timed loops; the small
// BM_ functions pair one sample with one loop. Both decoders are fed what Marshal makes of the
// same sample, so their figures can be set side by side. The last benchmark builds its payload by
// hand instead.
PBDNSMessage Query() {
    // Byte strings are given with their length because the constructor that takes a bare pointer
    // stops at the first zero byte: the from address would shrink from four bytes to one.
    PBDNSMessage m{
        .type = PBDNSMessage::DNSQueryType,
        .messageId =
            std::string("\x1f\x6a\x02\x43\x9b\x11\x4e\x6d\xa2\x07\x51\xc3\x88\x90\x3e\x21", 16),
        .serverIdentity = "resolver-1.example.net",
        .socketFamily = PBDNSMessage::INET,
        .socketProtocol = PBDNSMessage::UDP,
        .from = std::string("\xc0\x00\x02\x0a", 4),
        .to = std::string("\xc6\x33\x64\x01", 4),
        .inBytes = 45,
        .timeSec = 1718000000,
        .timeUsec = 123456,
        .id = 48813,
        .question = PBDNSMessage::DNSQuestion{.qName = "www.example.com.", .qType = 1, .qClass = 1},
        .requestorId = "client-42",
        .deviceId = std::string("\x40\x05\x9a\x11\x22\x33", 6),
        .fromPort = 53211,
        .toPort = 53,
    };
    return m;
}

PBDNSMessage Response() {
    // Starting from the query keeps the ids, addresses, ports and question equal. The response is
    // stamped 131002 against a query time of 123456, that is 7546 microseconds later.
    PBDNSMessage m = Query();
    m.type = PBDNSMessage::DNSResponseType;
    m.inBytes = 161;
    m.timeUsec = 131002;
    PBDNSMessage::DNSResponse r{.rcode = 0, .queryTimeSec = 1718000000, .queryTimeUsec = 123456};
    r.rrs.push_back({.name = "www.example.com.",
                     .type = 5,
                     .class_ = 1,
                     .ttl = 3600,
                     .rdata = "edge.example.net."});
    // Appends three records whose data ends in 10, 11 and 12, which makes four with the one above.
    for (int i = 0; i < 3; ++i) {
        r.rrs.push_back({.name = "edge.example.net.",
                         .type = 1,
                         .class_ = 1,
                         .ttl = 60,
                         .rdata = std::string("\x5d\xb8\xd8", 3) + static_cast<char>(10 + i)});
    }
    r.tags = {"pool-a", "cached"};
    r.validationState = PBDNSMessage::Secure;
    m.response = std::move(r);
    return m;
}

void Decode(benchmark::State& state, const PBDNSMessage& source) {
    // Encoded once, ahead of the loop, so that only decoding is timed.
    const std::vector<uint8_t> payload = *source.Marshal();
    for (auto _ : state) {
        // A new message per pass keeps fields and capacity from carrying over; its construction
        // and destruction are part of the time.
        PBDNSMessage m;
        auto status = m.Unmarshal(payload);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
    state.counters["bytes"] = static_cast<double>(payload.size());
}

void DecodeFull(benchmark::State& state, const PBDNSMessage& source) {
    const std::vector<uint8_t> payload = *source.Marshal();
    for (auto _ : state) {
        tapcat::fulldnsmessage::FullPBDNSMessage m;
        auto status = m.Unmarshal(payload);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void Encode(benchmark::State& state, const PBDNSMessage& source) {
    for (auto _ : state) {
        // The result is made and dropped in each pass, so its storage is part of the measured
        // cost.
        auto bytes = source.Marshal();
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_DecodeQuery(benchmark::State& state) {
    Decode(state, Query());
}
void BM_DecodeResponse(benchmark::State& state) {
    Decode(state, Response());
}
void BM_DecodeFullQuery(benchmark::State& state) {
    DecodeFull(state, Query());
}
void BM_DecodeFullResponse(benchmark::State& state) {
    DecodeFull(state, Response());
}
void BM_EncodeQuery(benchmark::State& state) {
    Encode(state, Query());
}
void BM_EncodeResponse(benchmark::State& state) {
    Encode(state, Response());
}

// A raw input of many small packed blocks: the list must grow geometrically, not per block.
void BM_DecodeManyPackedBlocks(benchmark::State& state) {
    std::vector<uint8_t> payload;
    // 100000 blocks of three bytes give 300000 bytes. A list that grew by one element per block
    // would copy about five billion elements in total.
    for (int i = 0; i < 100000; ++i) payload.insert(payload.end(), {0x12, 0x01, 0x05});
    for (auto _ : state) {
        PBDNSMessage::MetaValue m;
        auto status = m.Unmarshal(payload);
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

BENCHMARK(BM_DecodeQuery);
BENCHMARK(BM_DecodeResponse);
BENCHMARK(BM_DecodeFullQuery);
BENCHMARK(BM_DecodeFullResponse);
BENCHMARK(BM_EncodeQuery);
BENCHMARK(BM_EncodeResponse);
BENCHMARK(BM_DecodeManyPackedBlocks);

}  // namespace
