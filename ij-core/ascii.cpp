#include "ij-core/ascii.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace ij::core {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::optional<double> non_finite_value(std::string_view body) noexcept {
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity"))
    return std::numeric_limits<double>::infinity();
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// The power of ten of the leading digit of a checked, unsigned, non-zero number, plus one ("1e400" gives
// 401, "0.001" gives -2); saturated far beyond any double. Tells overflow from underflow.
std::int64_t decimal_exponent(std::string_view body) noexcept {
  constexpr std::int64_t far = 1'000'000;
  std::size_t i = 0;
  std::int64_t position = 0;  // digits of the integer part after its leading zeros
  bool significant = false;
  for (; i < body.size() && is_digit(body[i]); ++i) {
    significant = significant || body[i] != '0';
    if (significant && position < far) ++position;
  }
  if (i < body.size() && body[i] == '.')
    for (++i; i < body.size() && is_digit(body[i]); ++i) {
      if (significant) continue;
      if (body[i] != '0')
        significant = true;
      else if (position > -far)
        --position;
    }
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    const bool negative = i < body.size() && body[i] == '-';
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    for (; i < body.size(); ++i)
      if (exponent < far) exponent = exponent * 10 + (body[i] - '0');
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

}  // namespace

std::optional<double> parse_decimal_real(std::string_view text, NonFinite non_finite) {
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (non_finite == NonFinite::Accepted)
    if (const auto v = non_finite_value(body)) return negative ? -*v : *v;

  // The grammar is checked here, so that from_chars (which has its own ideas about "inf", "nan" and
  // points without a digit beside them) only ever sees a plain number.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  const bool leading_point = i == 0 && i < body.size() && body[i] == '.';
  bool trailing_point = false;
  if (i < body.size() && body[i] == '.') {
    ++i;
    const std::size_t before = mantissa_digits;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    trailing_point = mantissa_digits == before;
  }
  if (mantissa_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  // A zero beside a lone point reads the same and suits every from_chars.
  std::string padded;
  if (leading_point || trailing_point) {
    padded.reserve(body.size() + 1);
    if (leading_point) padded += '0';
    padded.append(body.substr(0, mantissa_end));
    if (trailing_point) padded += '0';
    padded.append(body.substr(mantissa_end));
    body = padded;
  }
  double v = 0.0;
  const auto parsed = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (parsed.ptr != body.data() + body.size()) return std::nullopt;
  if (parsed.ec == std::errc::result_out_of_range)
    v = decimal_exponent(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  else if (parsed.ec != std::errc())
    return std::nullopt;
  return negative ? -v : v;
}

}  // namespace ij::core
