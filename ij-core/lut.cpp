/*
 * Computes a fixed set of 256-entry colour tables and answers lookups against them by name, by
 * contents, by channel number and by nearest colour. The tables are built on the first call of
 * builtin_luts and stay in one static vector, which by_name and from_entries search from front to
 * back. for_channel goes through by_name, so the names given while building are also its keys.
 * value_for_color runs the other way, from a colour back to a pixel value, and uses only the
 * entries it is handed.
 */
#include "ij-core/lut.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ij-core/numeric.hpp"

namespace ij::core {

namespace {

using Points = std::array<std::uint8_t, 32>;

// Control points of the two interpolated tables, index 0 to 31.
constexpr Points fire_red = {0,   0,   1,   25,  49,  73,  98,  122, 146, 162, 173, 184, 195, 207, 217, 229,
                             240, 252, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
constexpr Points fire_green = {0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   14,  35,  57,
                               79, 101, 117, 133, 147, 161, 175, 190, 205, 219, 234, 248, 255, 255, 255, 255};
constexpr Points fire_blue = {0, 61, 96, 130, 165, 192, 220, 227, 210, 181, 151, 122, 93, 64,  35,  5,
                              0, 0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   35,  98, 160, 223, 255};
constexpr Points ice_red = {0,   0,   0,   0,   0,   0,   19,  29,  50,  48,  79,  112, 134, 158, 186, 201,
                            217, 229, 242, 250, 250, 250, 250, 251, 250, 250, 250, 250, 251, 251, 243, 230};
constexpr Points ice_green = {156, 165, 176, 184, 190, 196, 193, 184, 171, 162, 146, 125, 107, 93, 81, 87,
                              92,  97,  95,  93,  93,  90,  85,  69,  64,  54,  47,  35,  19,  0,  4,  0};
constexpr Points ice_blue = {140, 147, 158, 166, 170, 176, 209, 220, 234, 225, 236, 246, 250, 251, 250, 250,
                             245, 230, 230, 222, 202, 180, 163, 142, 123, 114, 106, 94,  84,  64,  26,  27};

Lut named(std::string name, LutEntries entries) { return Lut{std::move(name), entries}; }

// One component in [0, 1] of the hue wheel, scaled to a byte in single precision.
std::uint8_t hue_byte(float c) {
  // Adding 0.5 makes the truncating cast round to nearest. A component of 1 gives 255.5, which the
  // clamp brings back to 255 before the cast.
  const float v = c * 255.0f + 0.5f;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

Lut spectrum() {
  LutEntries e{};
  // Stops at 254, so h stays below 1 and the sector within 0 to 5. For i = 100, h × 6 is about
  // 2.353: sector 2 with f about 0.353, giving (0, 255, 90).
  for (int i = 0; i < 255; ++i) {
    float h = static_cast<float>(i) / 255.0f;
    h = (h - std::floor(h)) * 6.0f;
    const int sector = static_cast<int>(h);
    const float f = h - std::floor(h);
    const float q = 1.0f - f;
    // Algebraically this is just f; going through 1 can only change its lowest bits.
    const float t = 1.0f + (f - 1.0f);
    float r = 0, g = 0, b = 0;
    switch (sector) {
      case 0:
        r = 1, g = t, b = 0;
        break;
      case 1:
        r = q, g = 1, b = 0;
        break;
      case 2:
        r = 0, g = 1, b = t;
        break;
      case 3:
        r = 0, g = q, b = 1;
        break;
      case 4:
        r = t, g = 0, b = 1;
        break;
      // Sector 5: blue falls from full to nothing, leading back to the red of sector 0.
      default:
        r = 1, g = 0, b = q;
        break;
    }
    e[i] = Rgb8{hue_byte(r), hue_byte(g), hue_byte(b)};
  }
  // The wheel closes: the last entry repeats the first colour.
  e[255] = Rgb8{255, 0, 0};
  return named("Spectrum", e);
}

Lut hilo() {
  Lut l = Lut::grays();
  l.name = "HiLo";
  // Only the two end indices leave the gray ramp, so pixels shown at the bottom or top of the
  // display range stand out.
  l.entries[0] = Rgb8{0, 0, 255};
  l.entries[255] = Rgb8{255, 0, 0};
  return l;
}

// Runs inside the initialisation of the static in builtin_luts, so nothing called from here may
// use builtin_luts or by_name: re-entering that initialisation is undefined behaviour. The push
// order is the search order of from_entries.
std::vector<Lut> make_builtins() {
  std::vector<Lut> v;
  v.reserve(12);
  v.push_back(Lut::grays());
  v.push_back(Lut::inverted());
  v.push_back(named("Fire", interpolate_lut(fire_red, fire_green, fire_blue)));
  v.push_back(named("Ice", interpolate_lut(ice_red, ice_green, ice_blue)));
  v.push_back(spectrum());
  v.push_back(hilo());
  v.push_back(Lut::from_color("Red", lut_mask_red));
  v.push_back(Lut::from_color("Green", lut_mask_green));
  v.push_back(Lut::from_color("Blue", lut_mask_blue));
  v.push_back(Lut::from_color("Cyan", lut_mask_green | lut_mask_blue));
  v.push_back(Lut::from_color("Magenta", lut_mask_red | lut_mask_blue));
  v.push_back(Lut::from_color("Yellow", lut_mask_red | lut_mask_green));
  return v;
}

}  // namespace

LutEntries interpolate_lut(const Points& red, const Points& green, const Points& blue) {
  LutEntries e{};
  const auto component = [](const Points& c, int i) {
    // Control points lie 8 entries apart. For i = 20, x is 2.5, so the Fire red value is halfway
    // between points 2 and 3: (1 + 25) / 2 = 13.
    const double x = i * 0.125;
    const int i1 = static_cast<int>(std::floor(x));
    // Keeps the upper point at 31 or below. From i = 248 on, both points are number 31, so the
    // last eight entries are flat.
    const int i2 = std::min(i1, 30) + 1;
    const double f = x - i1;
    const double v = c[i2] * f + c[i1] * (1.0 - f);
    return saturate_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  };
  for (int i = 0; i < 256; ++i) e[i] = Rgb8{component(red, i), component(green, i), component(blue, i)};
  return e;
}

std::span<const Lut> builtin_luts() {
  // Never modified after construction, so the returned span stays valid until static destruction
  // at exit.
  static const std::vector<Lut> luts = make_builtins();
  return luts;
}

Lut Lut::grays() {
  LutEntries e{};
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    e[i] = Rgb8{v, v, v};
  }
  return named("Grays", e);
}

Lut Lut::inverted() {
  LutEntries e{};
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(255 - i);
    e[i] = Rgb8{v, v, v};
  }
  return named("Inverted", e);
}

Lut Lut::from_color(std::string name, std::uint32_t mask) {
  LutEntries e{};
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    // Only these three bits are tested; others in the mask have no effect, and a mask with none of
    // them gives an all-black table.
    e[i] = Rgb8{(mask & lut_mask_red) ? v : std::uint8_t{0}, (mask & lut_mask_green) ? v : std::uint8_t{0},
                (mask & lut_mask_blue) ? v : std::uint8_t{0}};
  }
  return named(std::move(name), e);
}

std::optional<Lut> Lut::by_name(std::string_view name) {
  for (const Lut& l : builtin_luts())
    if (l.name == name) return l;
  return std::nullopt;
}

std::optional<Lut> Lut::from_entries(std::span<const Rgb8> entries) {
  // The destination has room for exactly 256 entries, so the size must be checked before the copy.
  if (entries.size() != 256) return std::nullopt;
  Lut out;
  std::copy(entries.begin(), entries.end(), out.entries.begin());
  out.name = "Custom";
  for (const Lut& l : builtin_luts())
    if (l.entries == out.entries) {
      out.name = l.name;
      break;
    }
  return out;
}

Lut Lut::for_channel(std::uint64_t c) {
  static constexpr std::string_view order[] = {"Red", "Green", "Blue", "Grays", "Cyan", "Magenta", "Yellow"};
  // The dereference relies on each of these seven names being in the built-in list; renaming one
  // there means changing it here too. Channel 9 gives 9 mod 7 = 2, Blue.
  return *by_name(order[c % 7]);
}

PaintValue Lut::value_for_color(Rgb8 color, PixelType type, const LutEntries& entries, double min,
                                double max) {
  if (type == PixelType::Rgb) return {PaintValue::Rgb{color.r, color.g, color.b}};
  std::uint32_t best = 0;
  int best_distance = std::numeric_limits<int>::max();
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const int dr = int{entries[i].r} - color.r, dg = int{entries[i].g} - color.g,
              db = int{entries[i].b} - color.b;
    const int d = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the lowest index among equally near entries, and an exact match
    // ends the search since nothing can be nearer. The largest possible distance, 3 × 255², fits
    // easily in an int.
    if (d < best_distance) {
      best_distance = d;
      best = i;
      if (d == 0) break;
    }
  }
  const double k = best;
  if (type == PixelType::U8) return {PaintValue::Gray{k}};
  // Index 0 normally maps to min and 255 to max. The black case steps around this, so that
  // painting black with min above 0 writes 0 instead of min.
  double value = 0.0;
  if (min == 0.0 && max == 0.0)
    value = k;
  else if (best == 0 && color == Rgb8{0, 0, 0} && min > 0.0)
    value = 0.0;
  else
    value = min + k / 255.0 * (max - min);
  // With range [0, 1000] and index 128 the mapped value is about 501.96: a 16-bit plane gets 501,
  // a float plane the nearest single-precision value.
  value = type == PixelType::U16 ? std::trunc(value) : static_cast<double>(to_f32(value));
  return {PaintValue::Gray{value}};
}

}  // namespace ij::core
