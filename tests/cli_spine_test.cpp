// The command line, the readers and the raw paths of the real binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.hpp"

using namespace tapcat::testing;

namespace {

const std::string kStdinLine = "*** Reading from stdin (use '-l :2222' to listen on a port)\n";
const std::string kRawLine = "*** Will output raw length-prefixed protobuf messages (-b)\n";
const std::string kMarker = hex("AA AA 0C 03 45 4E 44");

std::string usage(const std::string& name) {
    return "Usage of " + name +
           ":\n"
           "  -L\tOutput one JSON document per line for an easy grep.\n"
           "  -b\tOutput protobuf messages in raw binary form with length prefix. Useful in "
           "combination with -l to record multiple streams to a single file.\n"
           "  -check-pb-end-marker\n"
           "    \tCheck for special streamforge debug end marker in each protobuf (string 'END' "
           "with field 25253, hex: AA AA 0C 03 45 4E 44)\n"
           "  -d\tUse the quarry-relay JSON writer instead of the default protobuf JSON "
           "marshaller. Be aware that the format is different there may be differences in "
           "support for new fields.\n"
           "  -l string\n"
           "    \tInstead of reading stdin, listen on this TCP address (example: ':2222')\n"
           "  -raw-pb\n"
           "    \tInput is a single raw protobuf without 16 bit length prefix\n";
}

TEST(Cli, EmptyStdinLogsAndExitsZero) {
    Outcome o = run({});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(stripLogDates(o.err), kStdinLine);
}

TEST(Cli, HelpPrintsUsageWithTheInvokedNameAndExitsZero) {
    for (const char* flag : {"-h", "-help", "--help", "--h=1"}) {
        Outcome o = run({flag});
        EXPECT_EQ(o.status, 0) << flag;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, usage(tapcatBinary())) << flag;
    }
    RunOptions named;
    named.argv0 = "tapcat";
    EXPECT_EQ(run({"-h"}, "", named).err, usage("tapcat"));
}

TEST(Cli, OptionErrorsPrintMessageThenUsageAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
        {{"-L", "-l"}, "flag needs an argument: -l"},
        {{"--=1"}, "bad flag syntax: --=1"},
    };
    RunOptions named;
    named.argv0 = "tapcat";
    for (const auto& c : cases) {
        Outcome o = run(c.args, "", named);
        EXPECT_EQ(o.status, 2) << c.message;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.message + "\n" + usage("tapcat"));
    }
}

TEST(Cli, RecordingDropsEmptyFramesAndTrailingRestOnly) {
    std::string a = frame("\x0a\x0b\x0c"), b = frame(std::string(65535, 'x')), c = frame("z");
    std::string in = frame("") + a + frame("") + frame("") + b + c + hex("00 05 0a 0b");
    Outcome o = run({"-b"}, in);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, a + b + c);
    EXPECT_EQ(stripLogDates(o.err), kRawLine + kStdinLine);
}

TEST(Cli, SingleByteInputEndsCleanly) {
    Outcome o = run({"-b"}, "\x01");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(stripLogDates(o.err), kRawLine + kStdinLine);
}

TEST(Cli, RawModeFramesAllOfStdinBehindTwoZeroBytes) {
    std::string big(200000, '\x42');
    Outcome o = run({"-raw-pb", "-b"}, big);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("\0\0", 2) + big);
    EXPECT_EQ(stripLogDates(o.err), kRawLine);  // no stdin line in raw mode

    o = run({"-raw-pb", "-b"});
    EXPECT_EQ(o.out, std::string("\0\0", 2));

    // -l is ignored in raw mode: nothing listens, stdin is the message.
    o = run({"-raw-pb", "-b", "-l", "127.0.0.1:0"}, "abc");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("\0\0abc", 5));
    EXPECT_EQ(stripLogDates(o.err), kRawLine);
}

TEST(Cli, EmptyListenAddressReadsStdin) {
    Outcome o = run({"-l", "", "-b"}, frame("a"));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, frame("a"));
    EXPECT_EQ(stripLogDates(o.err), kRawLine + kStdinLine);
}

TEST(Cli, EndMarkerPassesWholeFramesThrough) {
    std::string in = frame(kMarker) + frame("\x08\x01" + kMarker);
    Outcome o = run({"-b", "-check-pb-end-marker"}, in);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, in);
}

TEST(Cli, MissingEndMarkerIsFatalAfterEarlierFramesWereWritten) {
    std::string good = frame("\x08\x01" + kMarker);
    Outcome o = run({"-b", "-check-pb-end-marker"}, good + frame("\x01\x02\x03\xff") + good);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, good);
    EXPECT_EQ(stripLogDates(o.err), kRawLine + kStdinLine +
                                        "ERROR: offset 11: expected end marker not found: 6 bytes: "
                                        "pb data: 01 02 03 ff\n");

    o = run({"-b", "-check-pb-end-marker"}, frame("\x01\x02\x03\x04\x05\x06\x07\x08"));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("ERROR: offset 0: expected end marker not found: 10 bytes: pb data: 01 "
                         "02 03 04 05 06 07 08\n"),
              std::string::npos);

    // An empty raw message is only the two zero bytes.
    o = run({"-raw-pb", "-check-pb-end-marker"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("expected end marker not found: 2 bytes: pb data: \n"), std::string::npos);
}

TEST(Cli, FailedRecordingWriteIsFatal) {
    RunOptions full;
    full.stdoutPath = "/dev/full";
    Outcome o = run({"-b"}, frame("abc"), full);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(stripLogDates(o.err),
              kRawLine + kStdinLine + "write /dev/stdout: no space left on device\n");
}

TEST(Cli, NonBlockingStdinAndStdoutAreWaitedOn) {
    // An empty non-blocking stdin is not the end of the input, and a full non-blocking stdout is
    // not a failed write: the input arrives late and the output is read late, and nothing is
    // lost. The output is several times what a pipe holds.
    std::string sample;
    {
        std::ifstream in(sourcePath("examples/sample.tapcat"), std::ios::binary);
        sample.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string input;
    for (int i = 0; i < 120; ++i) input += sample;
    RunOptions careless;
    careless.nonBlocking = true;
    careless.holdInput = std::chrono::milliseconds(200);
    careless.holdOutput = std::chrono::milliseconds(400);
    const std::vector<std::vector<std::string>> modes = {{}, {"-b"}, {"-raw-pb", "-b"}};
    for (const auto& args : modes) {
        Outcome expected = run(args, input);
        ASSERT_EQ(expected.status, 0);
        ASSERT_GT(expected.out.size(), 4u * 65536);
        Outcome o = run(args, input, careless);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, expected.out);
        EXPECT_EQ(o.err.size(), expected.err.size());
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAPCAT_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAPCAT_OWN_ALLOCATOR 0
#endif
#endif
#ifndef TAPCAT_OWN_ALLOCATOR
#define TAPCAT_OWN_ALLOCATOR 1
#endif

// A file of `size` bytes that takes no room on disk; removed with the test.
struct SparseFile {
    explicit SparseFile(off_t size) {
        char name[] = "/tmp/tapcat-sparse-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            if (ftruncate(fd, size) != 0) path.clear();
            close(fd);
        }
    }
    ~SparseFile() { unlink(path.c_str()); }
    std::string path;
};

// Runs tapcat with a sparse file of `size` bytes as stdin, within 256 MB of address space.
Outcome runWithin256MB(const std::vector<std::string>& args, off_t size) {
    SparseFile input(size);
    EXPECT_FALSE(input.path.empty());
    RunOptions limited;
    limited.wrapper = {"prlimit", "--as=268435456"};
    limited.stdinPath = input.path;
    limited.timeout = std::chrono::milliseconds(60000);
    return run(args, "", limited);
}

TEST(Cli, OutOfMemoryIsAFatalLine) {
    if (!TAPCAT_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizers' allocator ends the program itself";
    // A raw message of 1 GiB cannot be held within 256 MB of address space.
    Outcome o = runWithin256MB({"-raw-pb", "-b"}, off_t(1) << 30);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(stripLogDates(o.err), kRawLine + "out of memory\n");
}

TEST(Cli, DecodingErrorOfALargeRawMessageFitsInFewTimesItsSize) {
    if (!TAPCAT_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizers reserve address space of their own";
    // 32 MiB of zero bytes: field number 0 is not allowed, so decoding fails at once, and the
    // failure text holds the payload three times over. The input, that text and the program
    // itself fit in 256 MB; building the text in several copies would not.
    Outcome o = runWithin256MB({"-raw-pb"}, off_t(32) << 20);
    EXPECT_EQ(o.status, 1);
    std::string err = stripLogDates(o.err);
    const std::string head = "offset 0: proto: PBDNSMessage: illegal tag 0 (wire type 0): " +
                             std::to_string((32 << 20) + 2) + " bytes: pb data: 00 00 00 ";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err.substr(0, 200);
    EXPECT_EQ(err.size(), head.size() - 9 + 3 * (size_t(32) << 20) - 1 + 1);
}

// The log's date in a zone whose file counts leap seconds is that of its counterpart without
// them, as the documents' times are: the C library's local time there is shifted by the leap
// seconds so far, and keeps the file's last offset after its last change (an hour off each
// winter after it, on a machine whose zone files end in a year past).
TEST(Cli, LogDatesInAZoneWithLeapSecondsAreItsCounterpartsLocalTime) {
    if (!std::ifstream("/usr/share/zoneinfo/right/Europe/Berlin")) {
        GTEST_SKIP() << "no zone files that count leap seconds";
    }
    // The date as the counterpart zone shows it, by the C library, which is right there.
    const auto dateNow = [] {
        const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
        const bool hadZone = std::getenv("TZ") != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        const time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        char text[32];
        strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &t);
        hadZone ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
        tzset();
        return std::string(text);
    };
    RunOptions zone;
    zone.env = {"TZ=right/Europe/Berlin"};
    const std::string before = dateNow();
    const Outcome o = run({"-l", "2222"}, "", zone);
    const std::string after = dateNow();
    ASSERT_EQ(o.status, 1) << o.err;
    const std::string date = o.err.substr(0, before.size());
    // The dates sort as text.
    EXPECT_TRUE(date >= before && date <= after)
        << o.err << "not between " << before << " and " << after;
}

}  // namespace
