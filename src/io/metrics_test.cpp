/*
 * Checks the exposition text against counters that each test fills for itself, so the program's
 * own counters play no part. One test compares the entire text, which pins the order of the
 * figures, their wording and the form of the numbers. The other switches the counters to frames
 * and looks only at the figure that this changes. Both start from the same fill, so a value means
 * the same counter in either.
 */
#include "io/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "io/counters.hpp"

namespace tapcat {
namespace {

// Every figure a value of its own, so that one read from the wrong counter shows.
void fill(Counters& c) {
    // framesOut is not set here: the first test counts on its default for the documents name, and
    // the second sets it after this call.
    c.written = 11;
    c.bytesIn = 12;
    c.bytesOut = 13;
    c.closedBad = 14;
    c.outputPauses = 15;
    // A flag rather than a count, yet its 1 still differs from the other values.
    c.outputPausedNow = 1;
    // Two and a half seconds, not a whole number, so that a division that dropped the fraction
    // would show: the text must say 2.500.
    c.outputPausedNanoseconds = 2'500'000'000;
    c.accepted = 16;
    c.open = 17;
    c.closedBySender = 18;
    c.closedStalled = 19;
    c.closedForRoom = 20;
    c.emptyFrames = 21;
    c.partialConnections = 22;
    c.partialBytes = 23;
    c.logLinesLeftOut = 24;
}

// The comparison is exact, so a figure added, moved or reworded in metricsText needs the same
// change here. The values do not rise in step with the text, since the order of the text is its
// own: the four reasons for closing, for example, read 18, 14, 19 and 20.
TEST(Metrics, TheCountersInTheExpositionFormat) {
    Counters c;
    fill(c);
    // A quarter has an exact binary form, so the expected 1798938000.250 involves no rounding.
    // With ten digits before the point, it also shows that the start time is written in full and
    // not with an exponent.
    EXPECT_EQ(metricsText(c, 1798938000.25),
              "# HELP tapcat_documents_written_total JSON documents written to standard output.\n"
              "# TYPE tapcat_documents_written_total counter\n"
              "tapcat_documents_written_total 11\n"
              "# HELP tapcat_input_bytes_total Bytes of the frames taken from the input, length "
              "prefixes included.\n"
              "# TYPE tapcat_input_bytes_total counter\n"
              "tapcat_input_bytes_total 12\n"
              "# HELP tapcat_output_bytes_total Bytes written to standard output.\n"
              "# TYPE tapcat_output_bytes_total counter\n"
              "tapcat_output_bytes_total 13\n"
              "# HELP tapcat_connections_accepted_total Connections accepted, newcomers refused "
              "to make room included.\n"
              "# TYPE tapcat_connections_accepted_total counter\n"
              "tapcat_connections_accepted_total 16\n"
              "# HELP tapcat_connections_open Connections open now.\n"
              "# TYPE tapcat_connections_open gauge\n"
              "tapcat_connections_open 17\n"
              "# HELP tapcat_connections_closed_total Connections closed, by the reason.\n"
              "# TYPE tapcat_connections_closed_total counter\n"
              "tapcat_connections_closed_total{reason=\"sender_ended\"} 18\n"
              "tapcat_connections_closed_total{reason=\"bad_frame\"} 14\n"
              "tapcat_connections_closed_total{reason=\"incomplete_frame\"} 19\n"
              "tapcat_connections_closed_total{reason=\"make_room\"} 20\n"
              "# HELP tapcat_partial_frame_connections Connections whose input ends in an "
              "incomplete frame now.\n"
              "# TYPE tapcat_partial_frame_connections gauge\n"
              "tapcat_partial_frame_connections 22\n"
              "# HELP tapcat_partial_frame_bytes Bytes of the incomplete frames that connections "
              "hold now.\n"
              "# TYPE tapcat_partial_frame_bytes gauge\n"
              "tapcat_partial_frame_bytes 23\n"
              "# HELP tapcat_empty_frames_total Zero-length frames skipped.\n"
              "# TYPE tapcat_empty_frames_total counter\n"
              "tapcat_empty_frames_total 21\n"
              "# HELP tapcat_output_pauses_total Pauses of the output for want of room (a full "
              "disk, a file at its size limit).\n"
              "# TYPE tapcat_output_pauses_total counter\n"
              "tapcat_output_pauses_total 15\n"
              "# HELP tapcat_output_paused_seconds_total Time the output has been paused.\n"
              "# TYPE tapcat_output_paused_seconds_total counter\n"
              "tapcat_output_paused_seconds_total 2.500\n"
              "# HELP tapcat_output_paused 1 while the output is paused, else 0.\n"
              "# TYPE tapcat_output_paused gauge\n"
              "tapcat_output_paused 1\n"
              "# HELP tapcat_log_lines_left_out_total Log lines left out: past the limits on "
              "lines that senders cause, or with no room to hold them.\n"
              "# TYPE tapcat_log_lines_left_out_total counter\n"
              "tapcat_log_lines_left_out_total 24\n"
              "# HELP process_start_time_seconds Start time of the process since the epoch in "
              "seconds.\n"
              "# TYPE process_start_time_seconds gauge\n"
              "process_start_time_seconds 1798938000.250\n");
}

// A recorder writes frames, not documents: its figure says so, with the same value.
TEST(Metrics, ARecorderCountsFramesWritten) {
    // A fresh object, so nothing set here reaches the other test.
    Counters c;
    fill(c);
    c.framesOut = true;
    // The start time does not matter here, as no check below looks at it.
    const std::string text = metricsText(c, 0);
    // The bare name is searched for, so a leftover HELP or TYPE line would fail the test as much
    // as a sample would.
    EXPECT_EQ(text.find("tapcat_documents_written_total"), std::string::npos);
    // The three lines are sought as one string, which also proves that they follow each other
    // directly. On failure the whole text is printed.
    EXPECT_NE(text.find("# HELP tapcat_frames_written_total Frames written to standard output.\n"
                        "# TYPE tapcat_frames_written_total counter\n"
                        "tapcat_frames_written_total 11\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace tapcat
