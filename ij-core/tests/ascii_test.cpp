/*
 * Checks ASCII case folding and the strict parsing of unsigned and real decimals. The parsers are
 * driven by tables that pair a text with its expected value, where nullopt means the text must be
 * refused as a whole. Failures print the text in quotes so that leading and trailing blanks show.
 * The table of reals runs twice, the second time under a locale with a decimal comma, and must
 * give the same results.
 */
#include "ij-core/ascii.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ij-core/tests/comma_locale.hpp"

namespace {

using ij::core::ascii_lower;
using ij::core::equals_ignoring_ascii_case;
using ij::core::NonFinite;
using ij::core::parse_decimal;
using ij::core::parse_decimal_real;

TEST(Ascii, LowerCasesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Brain.NII.GZ"), "brain.nii.gz");
  // The characters @ [ ` { sit directly before and after the two letter ranges, so a range check
  // that is off by one fails here.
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
  // The largest 64-bit value parses and the next one is refused, not wrapped to 0. Leading zeros
  // do not mean octal.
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

TEST(Ascii, ParsesDecimalRealsAlikeUnderEveryLocale) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Out-of-range magnitudes are not refused: 12345e305 is 1.2345e309 and becomes infinity, while
  // 0.0001e-330 becomes 0. A digit is needed beside the point and after the e.
  const Case cases[] = {
      {"0.5", 0.5},
      {"-3", -3.0},
      {"+2.25", 2.25},
      {"5.", 5.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1.5E-2", 0.015},
      {"2.e+1", 20.0},
      {"0.1", 0.1},
      {"1e308", 1e308},
      {"1e309", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"12345e305", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"0.0001e-330", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {".e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0,5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  const auto check = [&] {
    for (const Case& c : cases) EXPECT_EQ(parse_decimal_real(c.text), c.value) << '"' << c.text << '"';
  };
  check();
  const ij::core::testing::CommaDecimalLocale comma;
  // Without an active comma locale the second pass would only repeat the first and prove nothing.
  ASSERT_TRUE(comma.active());
  check();
}

TEST(Ascii, SpellsNonFiniteRealsOnlyWhenAsked) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(parse_decimal_real("inf", NonFinite::Accepted), inf);
  EXPECT_EQ(parse_decimal_real("-Infinity", NonFinite::Accepted), -inf);
  // NaN never equals itself, hence isnan; value_or(0.0) makes a refused text fail the check.
  EXPECT_TRUE(std::isnan(parse_decimal_real("NaN", NonFinite::Accepted).value_or(0.0)));
  EXPECT_EQ(parse_decimal_real("2.5", NonFinite::Accepted), 2.5);
  // The whole text must match, even though it begins with the accepted "inf".
  EXPECT_EQ(parse_decimal_real("infinit", NonFinite::Accepted), std::nullopt);
  EXPECT_EQ(parse_decimal_real("nan(1)", NonFinite::Accepted), std::nullopt);
}

}  // namespace
