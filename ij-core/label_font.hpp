#pragma once
// The font of the scale-bar label: found once per process among the system's font files, then used to
// measure and draw one line of label text into RGB or RGBA pixel buffers with anti-aliased edges. No font
// is built into the program; when none of the known files loads, labels measure 0 and are not drawn.
//
// Metrics: the label's font size is the height in pixels from the font's descender line to its ascender
// line (not the em size), so one scale s = size / (ascender − descender) maps font units to pixels.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ij-core/buffer.hpp"

namespace ij::core {

/// The font files tried for the label, in order. Entries that are not absolute paths on this system (the
/// Windows ones on Linux) are skipped, never looked up relative to the working folder.
inline constexpr std::array<std::string_view, 8> label_font_paths = {
    "/System/Library/Fonts/Supplemental/Arial Bold.ttf",
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "/Library/Fonts/Arial Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "C:\\Windows\\Fonts\\arialbd.ttf",
    "C:\\Windows\\Fonts\\arial.ttf",
};

/// A font file larger than this is not read (a label font is a few MiB at most).
inline constexpr std::uint64_t max_label_font_bytes = 128ull << 20;

/// One step of a glyph outline in font units: a contour start, or a line, quadratic or cubic curve to the
/// last of its points (control points first).
struct OutlineStep {
  enum class Kind : std::uint8_t { Move, Line, Quad, Cubic };
  Kind kind = Kind::Move;
  std::array<float, 6> points{};  ///< x0, y0, x1, y1, x2, y2; as many pairs as the kind uses
};

/// A glyph's outline with its bounding box, in font units.
struct FontOutline {
  std::int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::vector<OutlineStep> steps;
};

/// A loaded label font: the file's bytes, the parsed font (the first font of a collection) and its Unicode
/// character maps in font order. Read-only once built; every member may be called from any thread at the
/// same time (the font engine's own state sits behind a private lock).
class LabelFont {
 public:
  /// Parses a TrueType or OpenType font, or the first font of a font collection, from the whole file's
  /// bytes. The bytes must begin with 0x00010000, "OTTO", "true" or "ttcf"; a collection's first font must
  /// start inside the bytes with one of the first three tags. Null when the bytes are not such a font, or
  /// when its ascender is not above its descender (no usable scale).
  [[nodiscard]] static std::shared_ptr<const LabelFont> from_bytes(std::vector<std::uint8_t> bytes);

  ~LabelFont();
  LabelFont(const LabelFont&) = delete;
  LabelFont& operator=(const LabelFont&) = delete;

  /// The ascender in font units: the OS/2 typographic ascender when OS/2 version 4 or later sets
  /// USE_TYPO_METRICS; else hhea's, a 0 replaced by the OS/2 typographic value and then by the Windows
  /// ascent.
  [[nodiscard]] std::int16_t ascender() const noexcept;
  /// The descender in font units (normally negative), by the same rule (the Windows descent negated).
  [[nodiscard]] std::int16_t descender() const noexcept;
  /// Pixels per font unit at `font_size` pixels: font_size / (ascender − descender), in 32-bit float.
  [[nodiscard]] float scale(float font_size) const noexcept;
  /// The glyph of a Unicode scalar value: from the first Unicode map, in font order, that gives it a glyph
  /// other than 0; glyph 0 (the missing-character glyph) when none does.
  [[nodiscard]] std::uint32_t glyph_for(char32_t ch) const;
  /// The glyph's horizontal advance in font units; nothing when the font has none for it.
  [[nodiscard]] std::optional<std::uint16_t> advance(std::uint32_t glyph) const;
  /// The glyph's outline in font units (y upwards), contours closed; nothing when the glyph has no outline.
  [[nodiscard]] std::optional<FontOutline> outline(std::uint32_t glyph) const;

 private:
  struct Engine;
  explicit LabelFont(std::unique_ptr<Engine> engine);

  std::unique_ptr<Engine> engine_;
};

/// Tries `paths` in order: reads each whole file (regular files up to `max_label_font_bytes`; a missing or
/// unreadable file, or a relative path, moves on) and returns the first that `LabelFont::from_bytes` takes;
/// null when none does. Touches the file system on every call; the process uses `label_font`.
[[nodiscard]] std::shared_ptr<const LabelFont> load_label_font(std::span<const std::string_view> paths);

/// The process-wide label font: the first call runs `load_label_font(label_font_paths)` under a run-once
/// guard (concurrent first callers wait for it); every later call returns the same font, or the same null
/// when none loaded, without touching the file system. Any thread.
[[nodiscard]] std::shared_ptr<const LabelFont> label_font();

/// The width in pixels of `text` (UTF-8; invalid bytes count as U+FFFD) drawn as one line at `font_size`:
/// the sum of scale × advance over its characters in 32-bit float, a missing advance counting 0, no kerning.
[[nodiscard]] float label_text_width(const LabelFont& font, std::string_view text, std::uint32_t font_size);
/// The same with the process-wide font; 0 when there is none. Empty text measures 0.
[[nodiscard]] float label_text_width(std::string_view text, std::uint32_t font_size);

/// The y of the baseline of a line whose top (ascender line) is at `top`: top + ascender × scale, in 32-bit
/// float as the drawing uses it.
[[nodiscard]] float label_baseline(const LabelFont& font, float top, float font_size) noexcept;

/// One colour byte after blending `color` over `old` with glyph coverage `coverage`: |coverage| (not capped
/// at 1) weighs the colour, the result is rounded halves away from zero and clamped to 0…255. Linear in the
/// stored bytes (no gamma).
[[nodiscard]] std::uint8_t blend_label_byte(std::uint8_t old, std::uint8_t color, float coverage) noexcept;

/// Draws `text` (UTF-8) as one line whose left end is at x and whose ascender line is at `top`, at
/// `font_size` pixels, blended in `color` into `pixels`: `height` rows of `width` pixels, each of
/// `bytes_per_pixel` bytes with red, green and blue first (3 for RGB, 4 for RGBA; a fourth byte is never
/// changed). Glyphs are clipped at the image edges; pixels of zero coverage keep their value. Preconditions
/// (checked; a breach stops the program): bytes_per_pixel ≥ 3 and the buffer holds width × height ×
/// bytes_per_pixel bytes. The buffer belongs to the caller for the call; any thread.
void draw_label(const LabelFont& font, std::span<std::uint8_t> pixels, std::uint64_t width,
                std::uint64_t height, std::uint64_t bytes_per_pixel, std::string_view text, double x,
                double top, double font_size, Rgb8 color);
/// The same with the process-wide font; draws nothing when there is none.
void draw_label(std::span<std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                std::uint64_t bytes_per_pixel, std::string_view text, double x, double top, double font_size,
                Rgb8 color);

/// Stops the program with `what` when a pixel buffer is smaller than width × height × bytes_per_pixel or
/// its pixels have fewer than 3 bytes: drawing past the caller's buffer is never an option.
void require_pixel_buffer(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                          std::uint64_t bytes_per_pixel, std::string_view what);

}  // namespace ij::core
