/*
 * Decodes, checks, repairs, trims and encodes UTF-8 text. The validity check and both whole-text
 * decoders walk the string by the length that one single-step decoder reports, so they agree on
 * what is malformed and on how many bytes each error covers. That length is at least 1 even for
 * bad input, which is what makes their loops end. Trimming works on raw bytes against a table,
 * without decoding. The functions share no mutable state.
 */
#include "ij-core/utf8.hpp"

#include <array>

namespace ij::core {

namespace {

// The UTF-8 forms of the White_Space characters.
constexpr std::array<std::string_view, 25> unicode_spaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::size_t leading_space(std::string_view s) noexcept {
  for (std::string_view sp : unicode_spaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

// Comparing raw bytes is enough: each multi-byte entry starts with a lead byte, so it cannot match
// just the tail of a longer valid character.
std::size_t trailing_space(std::string_view s) noexcept {
  for (std::string_view sp : unicode_spaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

}  // namespace

// Needs at < text.size(), since the first byte is read unchecked.
Utf8Step decode_utf8_at(std::string_view text, std::size_t at) noexcept {
  constexpr Utf8Step replacement{U'\uFFFD', 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  // Sequence length and the allowed range of the second byte, which is what excludes overlong forms,
  // surrogates and code points past U+10FFFF; later bytes are plain continuation bytes.
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 == 0xE0) {
    length = 3, lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEC) {
    length = 3;
  } else if (b0 == 0xED) {
    length = 3, hi = 0x9F;
  } else if (b0 >= 0xEE && b0 <= 0xEF) {
    length = 3;
  } else if (b0 == 0xF0) {
    length = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    length = 4;
  } else if (b0 == 0xF4) {
    length = 4, hi = 0x8F;
  } else {
    return replacement;
  }
  // The shift leaves the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  char32_t cp = b0 & (0x7F >> length);
  std::size_t n = 1;
  while (n < length && at + n < text.size()) {
    const unsigned char b = byte(at + n);
    const bool ok = n == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    cp = (cp << 6) | (b & 0x3F);
    ++n;
  }
  // The bytes accepted so far form one error, and the byte that failed is left for the next step.
  // E2 82 at the end of the text gives one replacement of length 2; E0 80 gives length 1, and the
  // 80 is then an error of its own.
  if (n < length) return {U'\uFFFD', n, false};
  return {cp, length, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text, Utf8Invalid invalid) {
  std::u32string out;
  // Enough for any input, as each code point uses up at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.valid && invalid == Utf8Invalid::Refuse) return std::nullopt;
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (step.valid)
      out.append(text.substr(i, step.length));
    else
      out += "\xEF\xBF\xBD";
    i += step.length;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so U+FFFD is written instead.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example, U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace ij::core
