// What the writer does with its caller's buffer, and strings escaped up to their very last byte.
#include "document/writer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tapcat::document {
namespace {

// A string's bytes where reading one past the end faults: at the end of a page whose next page
// is unreadable. (An ASan build also catches it in the exact-size heap copy below.)
class PageEnd {
  public:
    PageEnd() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* p =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<char*>(p);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) std::abort();
    }
    ~PageEnd() { munmap(base_, 2 * page_); }
    PageEnd(const PageEnd&) = delete;
    PageEnd& operator=(const PageEnd&) = delete;

    std::string_view place(std::string_view s) {
        char* at = base_ + page_ - s.size();
        std::memcpy(at, s.data(), s.size());
        return {at, s.size()};
    }

  private:
    std::size_t page_;
    char* base_;
};

enum class As { String, Text, Key };

std::string written(std::string_view s, As as) {
    ByteBuffer out;
    {
        Writer w(out, Layout::OneLine);
        if (as == As::Key) {
            w.beginObject();
            w.key(s);
            w.null();
            w.endObject();
        } else if (as == As::String) {
            w.string(s);
        } else {
            w.text(s);
        }
    }
    return out.str();
}

// Every length from 0 to 40 with its last bytes a character that stops the scan, so that the
// whole chunks, the short string written in line and the gathered tail each meet it at the end.
TEST(WriterStrings, EveryLengthEscapesItsLastBytesWithoutReadingPastTheEnd) {
    struct Tail {
        std::string_view bytes;
        std::string_view asString;
        std::string_view asText;  // where it differs from asString
    } tails[] = {
        {"a", "a", {}},
        {"\"", "\\\"", {}},
        {"\\", "\\\\", {}},
        {"\n", "\\n", {}},
        {"\x01", "\\u0001", {}},
        {"\x1f", "\\u001f", {}},
        {"<", "\\u003c", {}},
        {"&", "\\u0026", {}},
        {"\xC3\xA9", "\xC3\xA9", {}},                  // two bytes, valid
        {"\xE2\x82\xAC", "\xE2\x82\xAC", {}},          // three
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", {}},  // four
        {"\xE2\x80\xA8", "\\u2028", {}},
        {"\xE2\x82", "\\ufffd\\ufffd", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short by the end
        {"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xFF", "\\ufffd", "\xEF\xBF\xBD"},
    };
    PageEnd page;
    for (const Tail& t : tails) {
        for (std::size_t n = t.bytes.size(); n <= 40; ++n) {
            const std::string filler(n - t.bytes.size(), 'x');
            const std::string s = filler + std::string(t.bytes);
            auto exact = std::make_unique<char[]>(n);
            std::memcpy(exact.get(), s.data(), n);
            const std::string_view text = t.asText.empty() ? t.asString : t.asText;
            const std::string wantString = '"' + filler + std::string(t.asString) + '"';
            const std::string wantText = '"' + filler + std::string(text) + '"';
            for (const std::string_view at : {std::string_view(exact.get(), n), page.place(s)}) {
                SCOPED_TRACE(testing::PrintToString(s));
                EXPECT_EQ(written(at, As::String), wantString);
                EXPECT_EQ(written(at, As::Text), wantText);
                EXPECT_EQ(written(at, As::Key), '{' + wantString + ":null}");
            }
        }
    }
}

// A stop in every position of a string a little longer than two chunks, each followed by the
// rest of the string, which must still be scanned from the byte after it.
TEST(WriterStrings, EscapesAnywhereAreFollowedByTheRestIntact) {
    PageEnd page;
    for (std::size_t n = 1; n <= 40; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            std::string s(n, 'y');
            s[at] = '>';
            std::string want = '"' + s + '"';
            want.replace(at + 1, 1, "\\u003e");
            EXPECT_EQ(written(page.place(s), As::String), want) << n << " " << at;
        }
    }
}

// A long document grows the buffer several times on the way; dropping it, or leaving it
// unfinished, leaves what the buffer held before, and the writer can then write the document
// again.
TEST(WriterBuffer, AFailedOrUnfinishedDocumentLeavesTheBufferAsItWas) {
    const std::string big(10000, 'z');
    const auto document = [&](Writer& w, bool finish) {
        w.beginObject();
        for (int i = 0; i < 20; ++i) {
            w.key("k");
            w.beginArray();
            w.string(big);
            w.integer(i);
            w.endArray();
        }
        if (finish) w.endObject();
    };
    for (const Layout layout : {Layout::OneLine, Layout::Indented}) {
        ByteBuffer out;
        out.append("kept");
        {
            Writer w(out, layout);
            document(w, false);
            w.discard();
        }
        EXPECT_EQ(out.view(), "kept");
        {
            Writer w(out, layout);
            document(w, false);  // and gone without discard()
        }
        EXPECT_EQ(out.view(), "kept");
        {
            Writer w(out, layout);
            document(w, false);
            w.discard();
            document(w, true);
        }
        ASSERT_GT(out.size(), 20 * big.size());
        EXPECT_EQ(out.view().substr(0, 5), "kept{");
        EXPECT_EQ(out.view().back(), '}');
    }
}

}  // namespace
}  // namespace tapcat::document
