#include "ij-core/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ij::core::ascii_lower;
using ij::core::equals_ignoring_ascii_case;
using ij::core::parse_decimal;

TEST(Ascii, LowerCasesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Brain.NII.GZ"), "brain.nii.gz");
  EXPECT_EQ(ascii_lower("@[`{AZaz09"), "@[`{azaz09");
  // UTF-8 bytes (here "Ä" and "É") pass through unchanged; a locale-aware tolower could touch them.
  EXPECT_EQ(ascii_lower("\xC3\x84\xC3\x89X"), "\xC3\x84\xC3\x89x");
  EXPECT_TRUE(equals_ignoring_ascii_case("ElementDataFile", "ELEMENTDATAFILE"));
  EXPECT_FALSE(equals_ignoring_ascii_case("ElementDataFile", "ElementDataFil"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x84", "\xC3\xA4"));
}

TEST(Ascii, ParsesUnsignedDecimals) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
