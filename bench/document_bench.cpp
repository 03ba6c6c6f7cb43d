// Reading, building and printing a typical document: the top level of a logged response with
// about 25 keys, a nested question and response, and the typed leaves the main loop adds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document/escape.hpp"
#include "document/layout.hpp"
#include "document/number.hpp"
#include "reference/document.hpp"
#include "text/json_scan.hpp"

using namespace tapcat;
using namespace tapcat::document;

namespace {

// Runs one fixed JSON text, or a similar tree built by calls, through the document library, and
// then times inner routines in pairs. typical supplies a parsed and patched document to the print
// benchmarks, while buildTypical fills an empty one, so that no parsing enters the build figures.
// scanBench, numberBench and keyBench take the routine under test as an argument, which gives both
// members of a pair the same input and the same loop.
const char kTypical[] =
    R"({"type":2,"messageId":"AAECAwQFBgcICQoLDA0ODw==","serverIdentity":"cmVjdXJzb3ItMDE=",)"
    R"("socketFamily":1,"socketProtocol":1,"from":"wAACAQ==","to":"wAACZA==","inBytes":1342,)"
    R"("timeSec":1706745545,"timeUsec":250000,"id":48879,)"
    R"("question":{"qName":"www.example.com.","qType":1,"qClass":1},)"
    R"("response":{"rcode":0,"rrs":[{"name":"www.example.com.","type":1,"class":1,"ttl":300,)"
    R"("rdata":"wAACAQ==","udr":false},{"name":"www.example.com.","type":1,"class":1,)"
    R"("ttl":300,"rdata":"wAACAg==","udr":false}],"appliedPolicy":"","tags":["a","b<c>"],)"
    R"("queryTimeSec":1706745545,"queryTimeUsec":248500,"appliedPolicyType":1,)"
    R"("validationState":2},"originalRequestorSubnet":"wAACAA==","requestorId":"user-1",)"
    R"("initialRequestId":"3q2+7w==","deviceId":"QAUK","newlyObservedDomain":false,)"
    R"("deviceName":"laptop \u00e9","fromPort":53211,"toPort":53,)"
    R"("meta":[{"key":"k","value":{"stringVal":["v1","v2"],"intVal":[1,2]}}]})";

// Parses the text and then applies the typed setters, so that the printers meet parsed and typed
// leaves in one tree. A text that does not parse aborts the run, because there would be nothing to
// measure.
Document typical() {
    Result<Document> doc = readDocument(kTypical);
    if (!doc.ok()) std::abort();
    ObjectRef top = doc->root();
    // The keys to and from are already in the parsed text, while the underscore keys below are new
    // to it, so the setters run on both cases. The explicit length 4 keeps the zero byte inside
    // the address.
    top.setAddress("to", std::string("\xC0\x00\x02\x64", 4));
    top.setAddress("from", std::string("\xC0\x00\x02\x01", 4));
    // The fraction is in nanoseconds: timeUsec 250000 times 1000 is 250000000.
    top.setTime("_time", 1706745545, 250000000);
    // Agrees with the parsed times: 250000 less queryTimeUsec 248500 is 1500 microseconds, or
    // 1500000 nanoseconds.
    top.setString("_latency", durationText(1500000));
    top.setInteger("_latencyUsec", 1500);
    top.setInteger("_offset", 123456);
    top.setInteger("_pblen", 310);
    // The explicit move is needed because *doc is not a plain local name, so the return would
    // otherwise ask for a copy. top refers into the document and must not be used after this.
    return std::move(*doc);
}

void BM_Read(benchmark::State& state) {
    for (auto _ : state) {
        Result<Document> doc = readDocument(kTypical);
        benchmark::DoNotOptimize(doc.ok());
    }
    // sizeof counts the terminating zero of the array, which is not part of the text, hence the
    // minus one.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof kTypical - 1));
}
BENCHMARK(BM_Read);

// The document the classic renderer builds for a logged response, patches included.
void buildTypical(Document& doc) {
    // Used both as record data and as the two addresses; the length keeps its zero byte.
    const std::string rdata("\xC0\x00\x02\x01", 4);
    ObjectRef top = doc.root();
    top.addNumber("type", 2);
    top.addBase64("messageId", "0123456789abcdef");
    top.addBase64("serverIdentity", "recursor-01");
    top.addNumber("socketFamily", 1);
    top.addNumber("socketProtocol", 1);
    top.addNumber("inBytes", 1342);
    top.addNumber("timeSec", 1706745545);
    top.addNumber("timeUsec", 250000);
    top.addNumber("id", 48879);
    ObjectRef q = top.addObject("question");
    q.addText("qName", "www.example.com.");
    q.addNumber("qType", 1);
    q.addNumber("qClass", 1);
    // r is used again after rrs and its elements have been added, and top after both, so these
    // handles must stay usable while the tree grows.
    ObjectRef r = top.addObject("response");
    r.addNumber("rcode", 0);
    ArrayRef rrs = r.addArray("rrs");
    for (int i = 0; i < 2; ++i) {
        ObjectRef rr = rrs.addObject();
        rr.addText("name", "www.example.com.");
        rr.addNumber("type", 1);
        rr.addNumber("class", 1);
        rr.addNumber("ttl", 300);
        rr.addBase64("rdata", rdata);
        rr.addBool("udr", false);
    }
    r.addNumber("queryTimeSec", 1706745545);
    r.addNumber("queryTimeUsec", 248500);
    top.addText("requestorId", "user-1");
    top.addBool("newlyObservedDomain", false);
    top.addText("deviceName", "laptop");
    top.addNumber("fromPort", 53211);
    top.addNumber("toPort", 53);
    top.setAddress("to", rdata);
    top.setAddress("from", rdata);
    // messageId was already added above through addBase64, so this call meets an existing key; to
    // and from, in contrast, are set here for the first time.
    top.setString("messageId", "00010203-0405-0607-0809-0a0b0c0d0e0f");
    top.setTime("_time", 1706745545, 250000000);
    top.setString("_latency", durationText(1500000));
    top.setInteger("_latencyUsec", 1500);
    top.setInteger("_offset", 123456);
    top.setInteger("_pblen", 310);
}

void BM_Build(benchmark::State& state) {
    for (auto _ : state) {
        // Declared inside the loop, so each pass starts from an empty tree and pays for its
        // destruction too.
        Document doc;
        buildTypical(doc);
        benchmark::DoNotOptimize(doc.top().members().size());
    }
}
BENCHMARK(BM_Build);

// What the main loop does per message of the classic form: build, patch, print one line into
// room reserved for a typical document, drop.
void BM_BuildPrintOneLine(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        Document doc;
        buildTypical(doc);
        ByteBuffer text(2048);
        if (!printTo(text, doc, Layout::OneLine).ok()) std::abort();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildPrintOneLine);

void printBench(benchmark::State& state, Layout layout) {
    // Built once before timing starts and const, so the passes print an unchanged tree.
    const Document doc = typical();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Result<std::string> text = print(doc, layout);
        bytes = text->size();
        benchmark::DoNotOptimize(text->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_PrintOneLine(benchmark::State& state) {
    printBench(state, Layout::OneLine);
}
BENCHMARK(BM_PrintOneLine);

void BM_PrintIndented(benchmark::State& state) {
    printBench(state, Layout::Indented);
}
BENCHMARK(BM_PrintIndented);

// What the main loop does with a rendered document: patch, print, drop.
void BM_ReadPatchPrint(benchmark::State& state) {
    for (auto _ : state) {
        // Read anew in each pass because the setters below change the document; with a shared one,
        // the added keys would already be present from the second pass on.
        Result<Document> doc = readDocument(kTypical);
        doc->root().setTime("_time", 1706745545, 250000000);
        doc->root().setInteger("_offset", 123456);
        doc->root().setInteger("_pblen", 310);
        Result<std::string> text = print(*doc, Layout::Indented);
        benchmark::DoNotOptimize(text->data());
    }
}
BENCHMARK(BM_ReadPatchPrint);

// The chunk scan of plain string runs beside a byte loop, on the strings of a typical document.
const std::string kStrings[] = {"www.example.com.",
                                "00010203-0405-0607-0809-0a0b0c0d0e0f",
                                "AAECAwQFBgcICQoLDA0ODw==",
                                "cmVjdXJzb3ItMDE=",
                                "user-1",
                                "2024-01-31T23:59:05.25+01:00",
                                "a much longer label of some kind, as in a policy or tag text"};

template <class Scan>
void scanBench(benchmark::State& state, Scan scan) {
    std::size_t bytes = 0;
    // The strings hold only printable ASCII without quotes or backslashes, so the byte loop runs
    // to the end of each one and the full length may be counted as scanned.
    for (const auto& s : kStrings) bytes += s.size();
    for (auto _ : state) {
        for (const auto& s : kStrings) {
            // Unsigned bytes matter for the range tests: as signed char, a byte from 0x80 up would
            // be negative and would compare as less than 0x20.
            const auto* p = reinterpret_cast<const unsigned char*>(s.data());
            benchmark::DoNotOptimize(scan(p, p + s.size()));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_PlainRunChunks(benchmark::State& state) {
    scanBench(state, text::plainRun);
}
BENCHMARK(BM_PlainRunChunks);

void BM_PlainRunBytes(benchmark::State& state) {
    // Returns the first byte that is a quote, a backslash, a control character below 0x20 or not
    // ASCII, or end if there is none. For a"b it stops at offset 1. Testing against end first
    // keeps an empty range from being read.
    scanBench(state, [](const unsigned char* p, const unsigned char* end) {
        while (p != end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
        return p;
    });
}
BENCHMARK(BM_PlainRunBytes);

// The numbers of a typical document (doubles, as the classic renderer adds them): whole numbers
// printed as integers beside the general shortest-digits path.
constexpr double kNumbers[] = {2,   1, 1, 1342, 1706745545, 250000, 48879, 1,  1,    0,
                               300, 1, 1, 300,  1706745545, 248500, 53211, 53, 1500, 310};

template <class Write>
void numberBench(benchmark::State& state, Write write) {
    char buf[64];
    for (auto _ : state) {
        for (double v : kNumbers) {
            benchmark::DoNotOptimize(write(buf, v));
            // Makes the compiler assume that buf is read here; otherwise it could drop stores that
            // the next number overwrites.
            benchmark::ClobberMemory();
        }
    }
    // Counts numbers, 20 per pass, since their printed lengths differ.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kNumbers)));
}

void BM_NumberWhole(benchmark::State& state) {
    numberBench(state, [](char* d, double v) { return writeNumber(d, v); });
}
BENCHMARK(BM_NumberWhole);

void BM_NumberShortest(benchmark::State& state) {
    // The table holds whole values only, so the general path is timed on the very numbers the
    // other benchmark prints.
    numberBench(state, writeFraction);
}
BENCHMARK(BM_NumberShortest);

// The keys of a typical document, read no further than their ends as any string is: the string
// shorter than a chunk written in line beside the general escaping loop.
template <class Write>
void keyBench(benchmark::State& state, Write write) {
    static const char* const kKeys[] = {
        "type",    "messageId", "serverIdentity", "socketFamily", "from",    "to",    "inBytes",
        "timeSec", "id",        "question",       "qName",        "qType",   "rcode", "rrs",
        "name",    "ttl",       "_time",          "_latency",     "_offset", "_pblen"};
    std::vector<std::string> stored(std::begin(kKeys), std::end(kKeys));
    char buf[256];
    for (auto _ : state) {
        for (const std::string& k : stored) {
            benchmark::DoNotOptimize(write(buf, k));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stored.size()));
}

void BM_KeyInline(benchmark::State& state) {
    keyBench(state, [](char* d, std::string_view s) { return writeString(d, s); });
}
BENCHMARK(BM_KeyInline);

void BM_KeyLoop(benchmark::State& state) {
    keyBench(state, writeLongString<Invalid::Escape>);
}
BENCHMARK(BM_KeyLoop);

}  // namespace
