// Standard output that is a pipe: the program grows a pipe too small for a flush of its output
// buffer, so that it does not wait on the reader at every flush, and never shrinks a larger one.
// What comes out is the same as into a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

using namespace tapcat::testing;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int pipeMaxSize() {
    int max = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%d", &max) != 1) max = 0;
        std::fclose(f);
    }
    return max;
}

// Many flushes' worth of documents.
const std::string& input() {
    static const std::string bytes = [] {
        const std::string sample = readFile(sourcePath("examples/sample.tapcat"));
        std::string all;
        while (all.size() < (size_t(1) << 20)) all += sample;
        return all;
    }();
    return bytes;
}

struct PipeRun {
    Outcome outcome;
    std::string out;    // what the pipe carried
    int sizeAfter = 0;  // the pipe's capacity once the program has ended
};

// Runs tapcat with stdout a pipe of `size` bytes that this test reads as it fills.
PipeRun runIntoPipe(const std::vector<std::string>& args, int size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    PipeRun result;
    if (fcntl(fds[1], F_SETPIPE_SZ, size) != size) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("cannot set the pipe's size");
    }
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, size_t(n));
    });
    RunOptions options;
    options.stdoutFd = fds[1];
    result.outcome = run(args, input(), options);
    close(fds[1]);
    reader.join();
    result.sizeAfter = fcntl(fds[0], F_GETPIPE_SZ);
    close(fds[0]);
    return result;
}

TEST(OutputPipe, GrowsASmallPipeAndNeverShrinksALargeOne) {
    const int grown = std::min(256 << 10, pipeMaxSize());
    struct Case {
        int before, after;
    };
    std::vector<Case> cases = {{64 << 10, std::max(grown, 64 << 10)}, {4096, grown}};
    // Larger than the program would make it: left as it is.
    if (pipeMaxSize() >= (1 << 20)) cases.push_back({1 << 20, 1 << 20});

    const std::string path = ::testing::TempDir() + "tapcat-pipe-reference";
    RunOptions toFile;
    toFile.stdoutPath = path;
    ASSERT_EQ(run({"-L"}, input(), toFile).status, 0);
    const std::string reference = readFile(path);
    std::filesystem::remove(path);
    ASSERT_GT(reference.size(), size_t(1) << 20);

    for (const Case& c : cases) {
        SCOPED_TRACE("pipe of " + std::to_string(c.before) + " bytes");
        PipeRun r = runIntoPipe({"-L"}, c.before);
        EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
        EXPECT_EQ(r.sizeAfter, c.after);
        EXPECT_TRUE(r.out == reference) << r.out.size() << " bytes against " << reference.size();
    }
}

}  // namespace
