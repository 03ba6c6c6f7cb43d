/*
 * Turns a set of counters into one text for a scraper. metricsText appends figure after figure to
 * a single string held by an Exposition and moves that string out at the end, so the order of the
 * calls is the order of the text. A figure with one whole number takes the short way through
 * counter or gauge; one with labels or a fraction calls head once and then sample itself. Each
 * counter is loaded on its own, so the figures of one text may stem from slightly different
 * moments.
 */
#include "io/metrics.hpp"
#include "io/counters.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tapcat {

namespace {

// Appends one figure: its HELP and TYPE lines, then a sample for each of `samples` (a label set,
// empty for none, and a value already in text).
class Exposition {
  public:
    void counter(std::string_view name, std::string_view help, uint64_t value) {
        head(name, help, "counter");
        sample(name, "", std::to_string(value));
    }
    void gauge(std::string_view name, std::string_view help, uint64_t value) {
        head(name, help, "gauge");
        sample(name, "", std::to_string(value));
    }
    // Comes once for each name and before its samples, as the format wants. The help text is not
    // escaped, so it must hold no line feed and no backslash.
    void head(std::string_view name, std::string_view help, std::string_view type) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // The labels are what stands between the braces, with their quotes already in place:
    // reason="bad_frame" and 14 end the line as {reason="bad_frame"} 14.
    void sample(std::string_view name, std::string_view labels, std::string_view value) {
        text_.append(name);
        if (!labels.empty()) text_.append("{").append(labels).append("}");
        text_.append(" ").append(value).append("\n");
    }
    // Leaves the object without its text, so this is the last call on it.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

// Seconds with their milliseconds, as Prometheus reads them.
std::string secondsText(double seconds) {
    char buf[64];
    // Fixed notation keeps large values free of an exponent, and to_chars ignores the locale, so
    // the decimal separator is a point everywhere.
    auto end = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3).ptr;
    return std::string(buf, end);
}

uint64_t get(const std::atomic<uint64_t>& v) {
    // Relaxed is enough: the number alone is wanted, and no other data is read on the strength of
    // it.
    return v.load(std::memory_order_relaxed);
}

}  // namespace

std::string metricsText(const Counters& c, double startSeconds) {
    Exposition e;
    if (c.framesOut) {
        e.counter("tapcat_frames_written_total", "Frames written to standard output.",
                  get(c.written));
    } else {
        e.counter("tapcat_documents_written_total", "JSON documents written to standard output.",
                  get(c.written));
    }
    e.counter("tapcat_input_bytes_total",
              "Bytes of the frames taken from the input, length prefixes included.",
              get(c.bytesIn));
    e.counter("tapcat_output_bytes_total", "Bytes written to standard output.", get(c.bytesOut));
    e.counter("tapcat_connections_accepted_total",
              "Connections accepted, newcomers refused to make room included.", get(c.accepted));
    e.gauge("tapcat_connections_open", "Connections open now.", get(c.open));
    e.head("tapcat_connections_closed_total", "Connections closed, by the reason.", "counter");
    // Pointers, because atomics cannot be copied; the values are loaded only in the loop below.
    const std::pair<std::string_view, const std::atomic<uint64_t>*> reasons[] = {
        {"sender_ended", &c.closedBySender},
        {"bad_frame", &c.closedBad},
        {"incomplete_frame", &c.closedStalled},
        {"make_room", &c.closedForRoom},
    };
    for (const auto& [reason, count] : reasons) {
        e.sample("tapcat_connections_closed_total",
                 std::string("reason=\"").append(reason).append("\""), std::to_string(get(*count)));
    }
    e.gauge("tapcat_partial_frame_connections",
            "Connections whose input ends in an incomplete frame now.", get(c.partialConnections));
    e.gauge("tapcat_partial_frame_bytes",
            "Bytes of the incomplete frames that connections hold now.", get(c.partialBytes));
    e.counter("tapcat_empty_frames_total", "Zero-length frames skipped.", get(c.emptyFrames));
    e.counter("tapcat_output_pauses_total",
              "Pauses of the output for want of room (a full disk, a file at its size limit).",
              get(c.outputPauses));
    // Not through counter(), which takes whole numbers only: 2,500,000,000 ns become 2.5 and go
    // out as "2.500".
    e.head("tapcat_output_paused_seconds_total", "Time the output has been paused.", "counter");
    e.sample("tapcat_output_paused_seconds_total", "",
             secondsText(double(get(c.outputPausedNanoseconds)) / 1e9));
    e.gauge("tapcat_output_paused", "1 while the output is paused, else 0.",
            get(c.outputPausedNow));
    e.counter("tapcat_log_lines_left_out_total",
              "Log lines left out: past the limits on lines that senders cause, or with no room to "
              "hold them.",
              get(c.logLinesLeftOut));
    e.head("process_start_time_seconds", "Start time of the process since the epoch in seconds.",
           "gauge");
    e.sample("process_start_time_seconds", "", secondsText(startSeconds));
    return e.take();
}

std::string metricsText() {
    return metricsText(counters(), startTimeSeconds());
}

}  // namespace tapcat
