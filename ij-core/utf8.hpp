#pragma once
// The one UTF-8 decoder. Strict: overlong forms, surrogates (U+D800–U+DFFF), code points past U+10FFFF and
// the lead bytes C0, C1 and F5–FF are not UTF-8. Callers that must refuse such text and callers that show it
// with replacement characters use the same decoder; the difference is a flag.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ij::core {

/// What a decoder does with bytes that are not UTF-8.
enum class Utf8Invalid : std::uint8_t {
  Refuse,   ///< the text is refused
  Replace,  ///< each maximal ill-formed subpart becomes one U+FFFD
};

/// One step of decoding: the code point and the bytes it took.
struct Utf8Step {
  char32_t code_point = 0;  ///< U+FFFD when not valid
  std::size_t length = 0;   ///< at least 1; for invalid bytes the maximal ill-formed subpart
  bool valid = false;
};

/// Decodes the code point that starts at byte `at` of `text` (precondition: at < text.size()). An invalid
/// sequence gives `valid == false`, U+FFFD and the length of its maximal ill-formed subpart (the Unicode
/// recommendation: the longest prefix that could start a valid sequence, or one byte). Pure; any thread.
[[nodiscard]] Utf8Step decode_utf8_at(std::string_view text, std::size_t at) noexcept;

/// Whether every byte of `text` belongs to a valid UTF-8 sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

/// The code points of `text`. With `Refuse`, nothing when any byte is invalid; with `Replace`, never
/// nothing, and each maximal ill-formed subpart is one U+FFFD.
[[nodiscard]] std::optional<std::u32string> decode_utf8(std::string_view text, Utf8Invalid invalid);

/// `text` with each maximal ill-formed subpart replaced by U+FFFD; valid text comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

/// `text` without leading and trailing white space (Unicode's White_Space characters, in their UTF-8
/// forms). Bytes that are not UTF-8 are not space and stay.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text) noexcept;

/// Appends the UTF-8 form of `c`; a surrogate or a value past U+10FFFF is appended as U+FFFD.
void append_utf8(std::string& out, char32_t c);

}  // namespace ij::core
