/*
 * Loads a scalable font through FreeType, measures text with it and paints text into packed pixel
 * buffers. `label_font` tries the listed paths once per process, and `from_bytes` turns file bytes
 * into a face with its line metrics. Measuring and drawing walk text the same way: code point,
 * glyph index, then an advance scaled from font units to pixels. Drawing also copies the glyph's
 * outline out of the face, places it at the pen, rasterises it to coverage and blends the colour
 * in. FreeType calls made after construction hold the engine's mutex, while rasterising and
 * blending run without it.
 */
#include "ij-core/label_font.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <ft2build.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include "ij-core/bytes.hpp"
#include "ij-core/glyph_raster.hpp"
#include "ij-core/invariant.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"

namespace ij::core {

// The font engine's handles. FreeType faces keep mutable state (the active character map, the glyph slot),
// so every use after construction goes through `mutex`, which guards `face`. A leaf lock: nothing that
// takes another lock or runs parallel work is called while it is held.
struct LabelFont::Engine {
  std::vector<std::uint8_t> bytes;  // the face reads from these; they live as long as the face
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // Pointers into the face's own charmap array, kept in the face's order, which is the order
  // `glyph_for` searches them.
  std::vector<FT_CharMap> unicode_maps;
  std::int16_t ascender = 0;
  std::int16_t descender = 0;
  std::mutex mutex;

  // The face goes before the library, because FT_Done_FreeType also destroys the faces still open
  // and a later FT_Done_Face would release one twice. The body runs before the members are
  // destroyed, so `bytes` is still there for the face. The null tests let a half-built engine be
  // dropped at any point in `from_bytes`.
  ~Engine() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

namespace {

std::uint32_t read_be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return load_be32(std::span<const std::uint8_t>(b), at);
}

bool is_single_font_tag(std::uint32_t tag) {
  return tag == 0x00010000u || tag == 0x4F54544Fu /* OTTO */ || tag == 0x74727565u /* true */;
}

// The sfnt container test: a single font, or a collection whose first font lies inside the bytes.
bool has_font_signature(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 4) return false;
  const std::uint32_t tag = read_be32(bytes, 0);
  if (is_single_font_tag(tag)) return true;
  // A collection needs 16 bytes here, as the first font's offset occupies bytes 12 to 15. That
  // offset comes from the file, so it is range-checked before the tag it points to is read.
  if (tag != 0x74746366u /* ttcf */) return false;
  // ttcf header: tag, version, font count, then the offsets of the fonts.
  if (bytes.size() < 16 || read_be32(bytes, 8) == 0) return false;
  const std::uint32_t first = read_be32(bytes, 12);
  if (!range_within(first, 4, bytes.size())) return false;
  return is_single_font_tag(read_be32(bytes, first));
}

// Ascender and descender by the OpenType rules: typographic metrics when OS/2 asks for them, else hhea's
// with the OS/2 values standing in for zeros.
void read_vertical_metrics(FT_Face face, std::int16_t& ascender, std::int16_t& descender) {
  // Both tables belong to the face and may be absent, so each pointer is tested before use.
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  if (os2 && os2->version == 0xFFFFu) os2 = nullptr;  // FreeType's mark of a missing OS/2 table
  constexpr FT_UShort use_typo_metrics = 1u << 7;
  if (os2 && os2->version >= 4 && (os2->fsSelection & use_typo_metrics)) {
    ascender = os2->sTypoAscender;
    descender = os2->sTypoDescender;
    return;
  }
  // A zero from hhea counts as not stated and falls through to the OS/2 values below. With no hhea
  // table, FreeType's own face values are the starting point.
  ascender = hhea ? hhea->Ascender : static_cast<std::int16_t>(face->ascender);
  descender = hhea ? hhea->Descender : static_cast<std::int16_t>(face->descender);
  if (ascender == 0 && os2)
    ascender = os2->sTypoAscender != 0 ? os2->sTypoAscender : static_cast<std::int16_t>(os2->usWinAscent);
  // usWinDescent is a positive distance below the baseline, while descenders here are negative
  // below it, hence the sign change: 500 becomes -500.
  if (descender == 0 && os2)
    descender = os2->sTypoDescender != 0 ? os2->sTypoDescender
                                         : static_cast<std::int16_t>(-static_cast<int>(os2->usWinDescent));
}

// Reads a whole regular file of at most `max_label_font_bytes`; nothing on any failure.
std::optional<std::vector<std::uint8_t>> read_font_file(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the very file being read
  // even if the path is replaced meanwhile. The size limit is tested before the buffer is
  // allocated. An empty file passes and yields an empty vector, which `has_font_signature` then
  // rejects.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= max_label_font_bytes) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
      // A read may return fewer bytes than asked for, so the loop continues from `done` until the
      // size reported by fstat is filled.
      const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;  // an error, or a file that shrank under us
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (ok) result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

// The next code point of UTF-8 text; a malformed sequence is one U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  // Advances `at` past the sequence just decoded. Callers loop until `at` reaches the end of the
  // text, so they rely on the step's length being non-zero.
  const Utf8Step step = decode_utf8_at(text, at);
  at += step.length;
  return step.code_point;
}

// FreeType outline decomposition into our steps, in font units.
struct OutlineSink {
  std::vector<OutlineStep>* steps;
};

float to_float(const FT_Vector* v, int axis) { return static_cast<float>(axis == 0 ? v->x : v->y); }

// The four callbacks append to the vector behind `user`, control points first and the end point
// last, with unused slots zero. Returning 0 tells FreeType to go on; any other value would stop
// the decomposition with an error.
int sink_move(const FT_Vector* to, void* user) {
  static_cast<OutlineSink*>(user)->steps->push_back(
      {OutlineStep::Kind::Move, {to_float(to, 0), to_float(to, 1), 0, 0, 0, 0}});
  return 0;
}
int sink_line(const FT_Vector* to, void* user) {
  static_cast<OutlineSink*>(user)->steps->push_back(
      {OutlineStep::Kind::Line, {to_float(to, 0), to_float(to, 1), 0, 0, 0, 0}});
  return 0;
}
int sink_quad(const FT_Vector* c, const FT_Vector* to, void* user) {
  static_cast<OutlineSink*>(user)->steps->push_back(
      {OutlineStep::Kind::Quad, {to_float(c, 0), to_float(c, 1), to_float(to, 0), to_float(to, 1), 0, 0}});
  return 0;
}
int sink_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  static_cast<OutlineSink*>(user)->steps->push_back({OutlineStep::Kind::Cubic,
                                                     {to_float(c1, 0), to_float(c1, 1), to_float(c2, 0),
                                                      to_float(c2, 1), to_float(to, 0), to_float(to, 1)}});
  return 0;
}

// trunc and fract as the label drawing defines them: the fraction keeps the sign of the value.
float fract(float v) { return v - std::trunc(v); }

// Paints one glyph with its origin at (pen, baseline), where `s` is pixels per font unit. Whole
// and fractional parts are handled apart, and the box is rounded outwards. With pen 10.25, s
// 0.005, x_min 100 and x_max 1000, left is 10 + floor(0.75) = 10 and right is 10 + ceil(5.25) =
// 16, so the box is 6 pixels wide.
void draw_glyph(const FontOutline& outline, float s, float pen, float baseline,
                std::span<std::uint8_t> pixels, std::uint64_t width, std::uint64_t height, std::uint64_t bpp,
                Rgb8 color) {
  // The glyph's pixel box, from its bounding box placed at the pen on the baseline.
  const float left = std::trunc(pen) + std::floor(fract(pen) + static_cast<float>(outline.x_min) * s);
  const float right = std::trunc(pen) + std::ceil(fract(pen) + static_cast<float>(outline.x_max) * s);
  const float top =
      std::trunc(baseline) + std::floor(fract(baseline) - static_cast<float>(outline.y_max) * s);
  const float bottom =
      std::trunc(baseline) + std::ceil(fract(baseline) - static_cast<float>(outline.y_min) * s);
  // A NaN or infinite position or scale ends here, before the conversions to integers.
  if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) || !std::isfinite(bottom)) return;
  const auto box_x = saturate_cast<std::int64_t>(left);
  const auto box_y = saturate_cast<std::int64_t>(top);
  const auto box_w = saturate_cast<std::int64_t>(right - left);
  const auto box_h = saturate_cast<std::int64_t>(bottom - top);
  if (box_w <= 0 || box_h <= 0) return;

  // Only the part of the box inside the image is rasterised; the rasteriser accounts for the rest.
  using Wide = __int128;
  // The box's values may be saturated to the ends of the 64-bit range, so their sum can exceed it;
  // 128 bits hold the sum and also the unsigned width and height.
  const Wide x0 = std::max<Wide>(box_x, 0), y0 = std::max<Wide>(box_y, 0);
  const Wide x1 = std::min<Wide>(Wide{box_x} + box_w, static_cast<Wide>(width));
  const Wide y1 = std::min<Wide>(Wide{box_y} + box_h, static_cast<Wide>(height));
  if (x1 <= x0 || y1 <= y0) return;

  GlyphPath path;
  const float dx = pen - left, dy = baseline - top;
  // Maps font units to pixels relative to the box's corner. Font y points upwards and pixel y
  // downwards, so y is subtracted from the baseline's offset `dy`.
  const auto at = [&](float px, float py) { return GlyphPoint{px * s + dx, dy - py * s}; };
  for (const OutlineStep& step : outline.steps) {
    const auto& p = step.points;
    switch (step.kind) {
      case OutlineStep::Kind::Move:
        path.move_to(at(p[0], p[1]));
        break;
      case OutlineStep::Kind::Line:
        path.line_to(at(p[0], p[1]));
        break;
      case OutlineStep::Kind::Quad:
        path.quad_to(at(p[0], p[1]), at(p[2], p[3]));
        break;
      case OutlineStep::Kind::Cubic:
        path.cubic_to(at(p[0], p[1]), at(p[2], p[3]), at(p[4], p[5]));
        break;
    }
  }
  // `move_to` closes the contour before it, but the last contour has no successor and must be
  // closed here, or its missing edge would leave coverage running along the row.
  path.close();
  // `rasterize_coverage` requires finite coordinates, and a finite box does not prove that each
  // scaled point is finite.
  if (!path.is_finite()) return;

  const auto win_w = static_cast<std::uint64_t>(x1 - x0), win_h = static_cast<std::uint64_t>(y1 - y0);
  // The window's offset is given relative to the box: a box starting at x = -3 has x0 = 0 and
  // offset 3, so its first three columns are left out.
  const std::vector<float> coverage = rasterize_coverage(path.lines(), static_cast<std::int64_t>(x0 - box_x),
                                                         static_cast<std::int64_t>(y0 - box_y), win_w, win_h);
  for (std::uint64_t gy = 0; gy < win_h; ++gy) {
    const std::uint64_t y = static_cast<std::uint64_t>(y0) + gy;
    for (std::uint64_t gx = 0; gx < win_w; ++gx) {
      const float a = coverage[gy * win_w + gx];
      if (a == 0.0f) continue;
      // Three bytes are written per pixel; with more bytes per pixel, the rest keep their values.
      std::uint8_t* px = pixels.data() + (y * width + static_cast<std::uint64_t>(x0) + gx) * bpp;
      px[0] = blend_label_byte(px[0], color.r, a);
      px[1] = blend_label_byte(px[1], color.g, a);
      px[2] = blend_label_byte(px[2], color.b, a);
    }
  }
}

}  // namespace

LabelFont::LabelFont(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
// Defined here because destroying the `unique_ptr` needs the complete `Engine` type.
LabelFont::~LabelFont() = default;

// Returns null for bytes that cannot serve as a label font; the engine then frees whatever was
// already opened.
std::shared_ptr<const LabelFont> LabelFont::from_bytes(std::vector<std::uint8_t> bytes) {
  if (!has_font_signature(bytes)) return nullptr;
  auto engine = std::make_unique<Engine>();
  // The bytes move into the engine before the face is created, because FreeType reads from this
  // memory for as long as the face lives and makes no copy.
  engine->bytes = std::move(bytes);
  if (FT_Init_FreeType(&engine->library) != 0) {
    // Reset so that the destructor does not release a handle from a failed call.
    engine->library = nullptr;
    return nullptr;
  }
  if (FT_New_Memory_Face(engine->library, engine->bytes.data(), static_cast<FT_Long>(engine->bytes.size()), 0,
                         &engine->face) != 0) {
    engine->face = nullptr;
    return nullptr;
  }
  if (!FT_IS_SFNT(engine->face) || !FT_IS_SCALABLE(engine->face)) return nullptr;
  for (FT_Int i = 0; i < engine->face->num_charmaps; ++i)
    if (engine->face->charmaps[i]->encoding == FT_ENCODING_UNICODE)
      engine->unicode_maps.push_back(engine->face->charmaps[i]);
  read_vertical_metrics(engine->face, engine->ascender, engine->descender);
  // Without a positive line height there is no scale; such a font cannot size a label.
  if (engine->ascender <= engine->descender) return nullptr;
  return std::shared_ptr<const LabelFont>(new LabelFont(std::move(engine)));
}

// Read without the lock: both metrics are set in `from_bytes` and do not change afterwards.
std::int16_t LabelFont::ascender() const noexcept { return engine_->ascender; }
std::int16_t LabelFont::descender() const noexcept { return engine_->descender; }

// Pixels per font unit, such that ascender to descender spans `font_size` pixels. With ascender
// 1900, descender -500 and size 12 this is 12 / 2400 = 0.005. `from_bytes` rejects fonts whose
// difference is not positive, so the divisor is never zero.
float LabelFont::scale(float font_size) const noexcept {
  return font_size / static_cast<float>(static_cast<int>(engine_->ascender) - engine_->descender);
}

std::uint32_t LabelFont::glyph_for(char32_t ch) const {
  std::scoped_lock lock(engine_->mutex);
  for (FT_CharMap map : engine_->unicode_maps) {
    // The character lookup uses the face's active map, so selecting the map and looking up must
    // happen under one lock.
    if (FT_Set_Charmap(engine_->face, map) != 0) continue;
    if (const FT_UInt glyph = FT_Get_Char_Index(engine_->face, ch); glyph != 0) return glyph;
  }
  // Glyph 0 is the font's missing-glyph shape; callers measure and draw it like any other.
  return 0;
}

std::optional<std::uint16_t> LabelFont::advance(std::uint32_t glyph) const {
  std::scoped_lock lock(engine_->mutex);
  if (glyph >= static_cast<std::uint64_t>(engine_->face->num_glyphs)) return std::nullopt;
  FT_Fixed value = 0;
  // FT_LOAD_NO_SCALE gives the advance in whole font units, so it can be scaled later to whatever
  // size is wanted.
  if (FT_Get_Advance(engine_->face, glyph, FT_LOAD_NO_SCALE, &value) != 0) return std::nullopt;
  if (value < 0 || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<FontOutline> LabelFont::outline(std::uint32_t glyph) const {
  std::scoped_lock lock(engine_->mutex);
  FT_Face face = engine_->face;
  if (glyph >= static_cast<std::uint64_t>(face->num_glyphs)) return std::nullopt;
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0) return std::nullopt;
  // Glyphs without points, such as a space, have no outline; `draw_label` still moves the pen by
  // their advance.
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_points <= 0)
    return std::nullopt;
  FontOutline out;
  FT_BBox box{};
  // The control box encloses the curves' control points too, so it may be larger than the visible
  // shape but never cuts it.
  FT_Outline_Get_CBox(&face->glyph->outline, &box);
  out.x_min = static_cast<std::int32_t>(box.xMin);
  out.y_min = static_cast<std::int32_t>(box.yMin);
  out.x_max = static_cast<std::int32_t>(box.xMax);
  out.y_max = static_cast<std::int32_t>(box.yMax);
  // The steps are copied out while the lock is held, since the next FT_Load_Glyph overwrites the
  // face's glyph slot.
  OutlineSink sink{&out.steps};
  const FT_Outline_Funcs funcs{sink_move, sink_line, sink_quad, sink_cubic, 0, 0};
  if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &sink) != 0) return std::nullopt;
  return out;
}

std::shared_ptr<const LabelFont> load_label_font(std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    // A relative entry would otherwise be found in whatever folder the program was started from.
    if (!std::filesystem::path(path).is_absolute()) continue;
    auto bytes = read_font_file(path);
    if (!bytes) continue;
    // A file that reads well but is no usable font does not end the search; the next path is
    // tried.
    if (auto font = LabelFont::from_bytes(std::move(*bytes))) return font;
  }
  return nullptr;
}

std::shared_ptr<const LabelFont> label_font() {
  // Initialised once, even with concurrent first callers. A null result is kept as well, so a font
  // installed later is not noticed until restart.
  static const std::shared_ptr<const LabelFont> slot = load_label_font(label_font_paths);
  return slot;
}

float label_text_width(const LabelFont& font, std::string_view text, std::uint32_t font_size) {
  const float s = font.scale(static_cast<float>(font_size));
  float width = 0.0f;
  for (std::size_t at = 0; at < text.size();) {
    const std::uint32_t glyph = font.glyph_for(next_code_point(text, at));
    // A glyph without a usable advance counts as zero width, just as in `draw_label`, so measured
    // and drawn text agree.
    width += s * static_cast<float>(font.advance(glyph).value_or(0));
  }
  return width;
}

float label_text_width(std::string_view text, std::uint32_t font_size) {
  // Empty text is answered without triggering the font search.
  if (text.empty()) return 0.0f;
  const auto font = label_font();
  return font ? label_text_width(*font, text, font_size) : 0.0f;
}

float label_baseline(const LabelFont& font, float top, float font_size) noexcept {
  return top + static_cast<float>(font.ascender()) * font.scale(font_size);
}

std::uint8_t blend_label_byte(std::uint8_t old, std::uint8_t color, float coverage) noexcept {
  // Coverage is signed by contour direction, so its magnitude is used. Overlapping contours can
  // push it past 1, which is why the result is clamped: old 200, colour 0 and coverage 0.25 give
  // 150, while coverage 1.5 gives -100 and so 0.
  const float c = std::fabs(coverage);
  const float v = std::round(static_cast<float>(old) * (1.0f - c) + static_cast<float>(color) * c);
  if (!(v > 0.0f)) return 0;  // NaN included
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

void require_pixel_buffer(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                          std::uint64_t bytes_per_pixel, std::string_view what) {
  // A product that overflows comes back empty and is treated as too small a buffer. At least three
  // bytes per pixel are required because `draw_glyph` writes three.
  const auto needed = checked_product({width, height, bytes_per_pixel});
  if (bytes_per_pixel >= 3 && needed && *needed <= pixels.size()) return;
  invariant_failure(fmt::format("{}: pixel buffer of {} bytes is too small for {} x {} pixels of {} bytes",
                                what, pixels.size(), width, height, bytes_per_pixel));
}

void draw_label(const LabelFont& font, std::span<std::uint8_t> pixels, std::uint64_t width,
                std::uint64_t height, std::uint64_t bytes_per_pixel, std::string_view text, double x,
                double top, double font_size, Rgb8 color) {
  // Checked before any pixel is touched, as `draw_glyph` indexes the buffer without further tests.
  require_pixel_buffer(pixels, width, height, bytes_per_pixel, "draw_label");
  const float size = to_f32(font_size);
  const float s = font.scale(size);
  const float baseline = label_baseline(font, to_f32(top), size);
  float pen = to_f32(x);
  for (std::size_t at = 0; at < text.size();) {
    const std::uint32_t glyph = font.glyph_for(next_code_point(text, at));
    if (auto outline = font.outline(glyph);
        outline && outline->x_min < outline->x_max && outline->y_min < outline->y_max)
      draw_glyph(*outline, s, pen, baseline, pixels, width, height, bytes_per_pixel, color);
    // The pen keeps its fraction between glyphs, so rounding errors do not build up along the
    // text.
    pen = pen + s * static_cast<float>(font.advance(glyph).value_or(0));
  }
}

void draw_label(std::span<std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                std::uint64_t bytes_per_pixel, std::string_view text, double x, double top, double font_size,
                Rgb8 color) {
  const auto font = label_font();
  if (!font) {
    // Without a font nothing is drawn, yet a wrong buffer still aborts, so the caller's duty does
    // not depend on the fonts installed.
    require_pixel_buffer(pixels, width, height, bytes_per_pixel, "draw_label");
    return;
  }
  draw_label(*font, pixels, width, height, bytes_per_pixel, text, x, top, font_size, color);
}

}  // namespace ij::core
