// The figures that the README, the man page and the architecture page state are the program's
// own: each is written here from its constant, so that changing the constant without the docs
// fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "io/log.hpp"
#include "io/output.hpp"
#include "main/app.hpp"
#include "main/metrics_server.hpp"
#include "main/pipeline.hpp"
#include "process.hpp"
#include "scanner/split.hpp"
#include "sink/eviction.hpp"
#include "sink/listener.hpp"
#include "sink/queue.hpp"

using namespace tapcat;
using namespace tapcat::testing;

namespace {

// The text with every run of white space made one space, so that a phrase may wrap.
std::string flowed(const std::string& text) {
    // A run of white space is only remembered in `space`; the one blank is written when the next
    // other character arrives. Leading white space therefore adds nothing, since `out` is still
    // empty, and trailing white space is dropped: "\n a \t b\n" becomes "a b".
    std::string out;
    bool space = false;
    for (char c : text) {
        // These three characters alone count as white space; any other byte, a carriage return
        // included, is kept as text.
        if (c == ' ' || c == '\n' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The shift drops the remainder: 65536 gives "64 KiB", but 1536 gives "1 KiB", so a constant has
// to be a multiple of 1024 for its phrase to be exact.
std::string kib(size_t bytes) {
    return std::to_string(bytes >> 10) + " KiB";
}

// As kib(), with twenty bits shifted out: 4194304 gives "4 MiB", and anything below 1048576 gives
// "0 MiB".
std::string mib(size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

// 65537 as "65,537".
std::string grouped(unsigned long long n) {
    // Commas go in from the right, so that an insertion does not move the places still to come:
    // 1234567 becomes "1234,567" at 4 and then "1,234,567" at 1. The index is signed because it
    // starts at zero or below for three digits or fewer, where the loop must not run.
    std::string digits = std::to_string(n);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3) digits.insert(size_t(at), ",");
    return digits;
}

// The constants are first turned into the fragments that several documents share, then each table
// entry puts a fragment into the words of one document, and the loop at the end looks every phrase
// up. A change of wording in a document therefore needs the same change in its entry.
TEST(DocumentedFigures, AreTheConstantsOfTheCode) {
    // Default-constructed, so the limits compared with the documents are the defaults.
    const SinkLimits limits;
    const std::string queue =
        std::to_string(kQueueBatches) + " batches of " + kib(kQueueBatchBytes);
    const std::string deadline = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(limits.partialFrameDeadline).count());
    // count() gives a bare number in the duration's own unit, and the unit's name is typed here by
    // hand: if the constant's type changes, the word has to follow. The same holds for `leastIdle`
    // below.
    const std::string status = std::to_string(kStatusEvery.count()) + " seconds";
    // The rates come in as doubles, which std::to_string would print with six decimals. The cast
    // drops any fraction, so 2.5 would read "2".
    const auto count = [](double n) { return grouped(static_cast<unsigned long long>(n)); };
    const std::string connections = "a burst of " + count(kConnectionLinesBurst) + " and then " +
                                    count(kConnectionLinesPerSecond) + " a second";
    const std::string closing =
        count(kClosingLinesBurst) + " and then " + count(kClosingLinesPerSecond) + " a second";
    const std::string leastIdle = std::to_string(sink::Fairness::kLeastIdle.count()) + " ms";
    const std::string shown = std::to_string(kShownBadBytes) + " bytes";
    // docs/format.md writes this number without commas, so its entry below uses std::to_string
    // instead.
    const std::string largestFrame = grouped(scanner::kMaxFrameSize) + " bytes";
    // `file` is relative to the source tree. `phrase` carries words around the number, so that the
    // same number elsewhere in the document does not satisfy the search; it must use single
    // spaces, as the flowed text has no other white space.
    struct Figure {
        const char* file;
        std::string phrase;
    } figures[] = {
        {"README.md", "a queue of " + queue},
        {"man/tapcat.1", "a queue of " + queue},
        {"docs/architecture.md", "a ring of " + queue},
        {"docs/architecture.md", "(or " + grouped(kQueueBatchFrames) + " frames)"},
        {"man/tapcat.1",
         "at most " + std::to_string(FrameQueue::sparesFor(kQueueBatches)) + " of them"},
        {"docs/architecture.md",
         "(" + std::to_string(FrameQueue::sparesFor(kQueueBatches)) + " at most"},
        {"README.md", "whenever it passes " + kib(OutputBuffer::kFlushBytes)},
        {"man/tapcat.1", kib(OutputBuffer::kFlushBytes) + " have gathered"},
        {"docs/architecture.md", "whenever it passes " + kib(OutputBuffer::kFlushBytes)},
        {"docs/architecture.md",
         "smaller than " + kib(OutputBuffer::kPipeBytes) + ", tapcat grows"},
        {"README.md", "whole records of at most " + kib(OutputBuffer::kWriteBytes)},
        {"man/tapcat.1", "of at most " + kib(OutputBuffer::kWriteBytes) + " each"},
        {"docs/architecture.md", "whole records of at most " + kib(OutputBuffer::kWriteBytes)},
        {"docs/architecture.md", "in pieces of " + kib(OutputBuffer::kWriteBytes) + " the reader"},
        {"man/tapcat.1", "may keep " + mib(limits.carryBudget) + " so"},
        {"docs/architecture.md", "may hold " + mib(limits.carryBudget)},
        {"README.md", "batches of up to " + kib(Pipeline::kBatchBytes)},
        {"man/tapcat.1", "batches of up to about " + kib(Pipeline::kBatchBytes)},
        {"docs/architecture.md", "once it passes " + kib(Pipeline::kBatchBytes) + ", or before"},
        {"man/tapcat.1", "at most " + std::to_string(Pipeline::kMaxBatches) + ")"},
        {"docs/architecture.md", "at most " + std::to_string(Pipeline::kMaxBatches) + ")"},
        {"man/tapcat.1", "incomplete frame for " + deadline + " seconds"},
        {"docs/architecture.md", "the " + deadline + "-second rule"},
        {"man/tapcat.1", "up to " + grouped(scanner::kMaxFrameSize) + " bytes per"},
        {"docs/architecture.md", "up to " + grouped(scanner::kMaxFrameSize) + " bytes per"},
        {"man/tapcat.1", "no byte for " + deadline + " seconds; tapcat closes"},
        {"docs/architecture.md", "The " + deadline + "-second rule times the silence"},
        {"docs/format.md", deadline + " seconds with nothing more to read"},
        {"man/tapcat.1", "at most " + largestFrame + ", and only while"},
        {"docs/architecture.md", "frame's size (" + largestFrame + ")"},
        {"docs/format.md", "3 to " + std::to_string(scanner::kMaxFrameSize) + " bytes"},
        {"docs/architecture.md", "the " + mib(limits.carryBudget) + " bound what"},
        {"README.md", "updated every " + status},
        {"man/tapcat.1", "every " + status + ": the text of the"},
        {"docs/architecture.md", "counters text every " + status},
        {"docs/cookbook.md", "sends systemd every " + status},
        {"man/tapcat.1", "lines to " + connections + ","},
        {"man/tapcat.1", "lines to a burst of " + closing + ", each"},
        {"docs/architecture.md", connections + " for the first, " + closing + " for the second"},
        {"README.md", "some " + count(kConnectionLinesPerSecond) + " connection lines and " +
                          count(kClosingLinesPerSecond) + " closing lines a second"},
        {"docs/cookbook.md", count(kClosingLinesPerSecond) +
                                 " such lines a second, after a first burst of " +
                                 count(kClosingLinesBurst)},
        {"man/tapcat.1", "open for " + leastIdle + " or more"},
        {"man/tapcat.1", "quiet " + leastIdle + " or more"},
        {"docs/architecture.md",
         "at most " + std::to_string(sink::Fairness::kLooked) + " connections whatever is open"},
        {"man/tapcat.1", "up to " + kib(kHeldLogBytes) + " of lines"},
        {"man/tapcat.1", "than the " + kib(kHeldLogBytes) + " that wait for it hold"},
        {"docs/architecture.md", "in " + kib(kHeldLogBytes) + " under the lock"},
        {"man/tapcat.1",
         "A fatal line waits up to " + std::to_string(kFatalWaitSeconds) + " seconds"},
        {"docs/architecture.md",
         "A fatal line waits up to " + std::to_string(kFatalWaitSeconds) + " seconds"},
        {"README.md", "with the first " + shown + " of the frame"},
        {"man/tapcat.1", "each showing at most " + shown + " of"},
        {"man/tapcat.1", "shows only the first " + shown + " of the frame"},
        {"docs/cookbook.md", "showing only the first " + shown + " of the frame"},
        {"docs/format.md", "whose hex shows the first " + shown + " and then"},
        {"docs/architecture.md", "dump of a bad frame shows " + shown + "."},
        {"man/tapcat.1",
         "to at most " + std::to_string(kMetricsConnections) + " connections at once"},
        {"man/tapcat.1", "each of which has " + std::to_string(kMetricsTimeout.count()) +
                             " seconds from its acceptance"},
        {"man/tapcat.1", "a request of at most " + kib(kMetricsRequestBytes)},
        {"docs/architecture.md", "at most " + std::to_string(kMetricsConnections) +
                                     " connections of " + std::to_string(kMetricsTimeout.count()) +
                                     " seconds each"},
    };
    for (const Figure& f : figures) {
        // The source of the document is searched, markup included, so a phrase for the man page
        // must not span a formatting command.
        const std::string text = flowed(fileBytes(sourcePath(f.file)));
        // fileBytes() gives an empty string for a file it cannot read. That stops the test here,
        // as a missing document would otherwise look like an outdated phrase.
        ASSERT_FALSE(text.empty()) << f.file;
        // EXPECT rather than ASSERT: the loop goes on, and one run lists all the phrases that no
        // longer match.
        EXPECT_NE(text.find(f.phrase), std::string::npos)
            << f.file << " does not say \"" << f.phrase << "\"";
    }
}

}  // namespace
