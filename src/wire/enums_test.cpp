#include "wire/enums.hpp"

#include <gtest/gtest.h>

namespace tapcat::wire {
namespace {

constexpr EnumTables<2> kTables{std::array<EnumMember, 2>{{{"ON", 1}, {"OFF", 0}}}};
constexpr EnumInfo kSwitch{"Switch", kTables.byNumber, kTables.byName};

std::string errorOf(std::string_view json) {
    Result<int32_t> r = UnmarshalJSONEnum(kSwitch, json);
    return r.ok() ? "ok" : r.error().text;
}

// An unknown name is quoted in the error exactly as an option error quotes a value: characters
// that do not print, invisible ones included, are escaped.
TEST(EnumJSON, UnknownNamesAreQuotedAsInOptionErrors) {
    struct Case {
        std::string_view json, quoted;
    } cases[] = {
        {R"("on")", R"("on")"},
        {R"("a\"b\\c\n\u0001\u007f")", R"("a\"b\\c\n\x01\x7f")"},
        {"\"\u00e9\U0001F600\"", "\"\u00e9\U0001F600\""},
        {R"("\ud83d\ude00")", "\"\U0001F600\""},
        // Soft hyphen, zero-width space, line separator, no-break space, a C1 control.
        {"\"\u00ad\u200b\u2028\u00a0\u0085\"", R"("\u00ad\u200b\u2028\u00a0\u0085")"},
        {R"("\u00AD\u200B\u2028")", R"("\u00ad\u200b\u2028")"},
        {"\"\U000E0001\U000F0000\"", R"("\U000e0001\U000f0000")"},
        // Invalid UTF-8 and a lone surrogate were replaced by U+FFFD when read.
        {"\"x\xff\\udc00\"", "\"x\uFFFD\uFFFD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(errorOf(c.json), "unrecognized enum Switch value " + std::string(c.quoted));
    }
}

// Text that is no enumeration value at all is shown between backquotes as it is, or, when it
// holds a backquote or a control character, quoted by the same rule.
TEST(EnumJSON, UnreadableTextIsQuotedByTheSameRule) {
    EXPECT_EQ(UnmarshalJSONEnum(kSwitch, "\"ON\" \n").value(), 1);
    EXPECT_EQ(UnmarshalJSONEnum(kSwitch, "7").value(), 7);
    EXPECT_EQ(errorOf("1\u00ad"), "cannot unmarshal `1\u00ad` into enum Switch");
    EXPECT_EQ(errorOf("`\u00ad\u2028"), R"(cannot unmarshal "`\u00ad\u2028" into enum Switch)");
    EXPECT_EQ(errorOf("\"ON\"x"), "cannot unmarshal `\"ON\"x` into enum Switch");
    EXPECT_EQ(errorOf("\"O\\q\""), R"(cannot unmarshal `"O\q"` into enum Switch)");
}

}  // namespace
}  // namespace tapcat::wire
