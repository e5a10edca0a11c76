#include "ij-core/utf8.hpp"

#include <gtest/gtest.h>

namespace ij::core {
namespace {

TEST(Utf8, StrictValidity) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC2\xB5m", true},
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},      // overlong, four bytes
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte lead
      {"\xFF", false},
      {"\x80", false},       // lone continuation byte
      {"a\xE2\x82", false},  // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, ReplacementIsOnePerMaximalSubpart) {
  EXPECT_EQ(utf8_lossy("bad\xFF\xC3.tif"), "bad\xEF\xBF\xBD\xEF\xBF\xBD.tif");
  EXPECT_EQ(utf8_lossy("cut\xE2\x82"), "cut\xEF\xBF\xBD");
  // The surrogate's lead byte cannot start a valid sequence with A0 after it: three replacements.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC2\xB5m"), "\xC2\xB5m");
  EXPECT_EQ(decode_utf8("a\xFF", Utf8Invalid::Refuse), std::nullopt);
  EXPECT_EQ(decode_utf8("a\xFF"
                        "b",
                        Utf8Invalid::Replace),
            std::u32string(U"a\uFFFDb"));
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80", Utf8Invalid::Refuse), std::u32string(U"\U0001F600"));
}

TEST(Utf8, EncodesAndTrims) {
  std::string out;
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}}) append_utf8(out, c);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 \tum\xC2\xA0\n"), "um");
  EXPECT_EQ(trim_unicode_space("\xFF "), "\xFF");
}

}  // namespace
}  // namespace ij::core
