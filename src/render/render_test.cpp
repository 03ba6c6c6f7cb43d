// The failure text of a frame that does not decode, with its hex shown whole or cut short.
#include "render/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace tapcat {
namespace {

TEST(DecodingError, ShowsThePayloadInHexUpToItsBound) {
    const std::vector<uint8_t> frame = {0x00, 0x03, 0xff, 0x0a, 0x01};
    struct Case {
        size_t shown;
        std::string hex;
    } cases[] = {
        {SIZE_MAX, "ff 0a 01"},
        {3, "ff 0a 01"},
        {2, "ff 0a ... (1 more bytes)"},
        {0, " ... (3 more bytes)"},
    };
    for (const Case& c : cases) {
        Error e = decodingError(7, "unexpected EOF", frame, c.shown);
        EXPECT_EQ(e.text, "offset 7: unexpected EOF: 5 bytes: pb data: " + c.hex + "\n") << c.shown;
    }
}

// "ff ff ... ff", `n` bytes of it.
std::string ffs(size_t n) {
    std::string hex;
    for (size_t i = 0; i < n; ++i) hex += i == 0 ? "ff" : " ff";
    return hex;
}

TEST(DecodingError, TheRendererCutsTheHexOnlyWhenAskedTo) {
    std::vector<uint8_t> frame = {0x00, 80};
    frame.resize(2 + 80, 0xff);  // no field has the key 0xff: it does not decode
    RenderForm cut;
    cut.shownBadBytes = 64;
    struct Case {
        RenderForm form;
        std::string hex;
    } cases[] = {{RenderForm{}, ffs(80)}, {cut, ffs(64) + " ... (16 more bytes)"}};
    for (const Case& c : cases) {
        FrameRenderer renderer(c.form);
        ByteBuffer out;
        Status s = renderer.render(frame, 0, out);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(out.view(), "");
        const std::string text(s.text());
        EXPECT_EQ(text.substr(text.find("pb data: ") + 9), c.hex + "\n");
    }
}

}  // namespace
}  // namespace tapcat
