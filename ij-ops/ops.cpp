/*
 * Applies image operations to single planes and builds whole stacks whose planes are computed on
 * demand. A table indexed by the operation's variant tag gives each alternative an optional check,
 * a handling per pixel type and a producer; apply_operation consults them in that order, and a
 * chain re-enters it for its members. For a stack, apply_channel_operations first proves that the
 * crops fit and that the channels agree on size and type, then wraps each source plane in a
 * LazyOpPlane, whose load calls apply_operation. The predicted size and type come from the variant
 * alone, so output_size and output_pixel_type must match what the producers return. The validate
 * functions judge a scope and a set of operations without changing pixels.
 */
#include "ij-ops/ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ij-core/numeric.hpp"
#include "ij-core/overloaded.hpp"
#include "ij-core/selection.hpp"
#include "ij-ops/filters.hpp"
#include "ij-ops/math.hpp"
#include "ij-ops/paint.hpp"
#include "ij-ops/pixel_loop.hpp"
#include "ij-ops/process.hpp"
#include "ij-ops/sample_rows.hpp"

namespace ij::ops {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;

// Members are compared in order, so the same operations in another order make a different chain.
bool operator==(const Operation::Chain& a, const Operation::Chain& b) { return a.operations == b.operations; }

// ---- Messages ---------------------------------------------------------------------------------------------

namespace {

// Shared by the plane check and the stack check, so a misplaced crop reads the same whichever of
// them finds it.
OpError crop_out_of_bounds() { return OpError::unsupported("crop rectangle out of bounds"); }
// The text names the kernel size that was asked for, not the number of values received.
OpError bad_kernel(std::uint64_t kw, std::uint64_t kh) {
  return OpError::invalid_kernel(fmt::format("kernel must be odd-sized and have {}×{} values", kw, kh));
}
// Returned by apply_operation when a row of the table has no producer.
OpError not_in_this_build(std::string_view name) {
  return OpError::unsupported(fmt::format("{} is not available in this build", name));
}
OpError outside_dimensions() { return OpError::unsupported("Scope is outside the image dimensions"); }
OpError no_area() { return OpError::unsupported("Select an area containing image pixels"); }
OpError one_per_channel() { return OpError::unsupported("One operation per channel is required"); }
// Geometry and type changes are refused on part of an image because the planes of a stack share
// one size and one pixel type.
OpError needs_full_image() {
  return OpError::unsupported("Geometry and pixel-type changes require the full image and every plane");
}
OpError full_images_only() {
  return OpError::unsupported(
      "This operation supports full images only; selection processing is unavailable");
}
OpError op_count_mismatch(std::uint64_t ops, std::uint64_t channels) {
  return OpError::unsupported(fmt::format("{} ops for {} channels", ops, channels));
}
OpError shapes_disagree() { return OpError::unsupported("per-channel ops disagree on output shape"); }

// ---- Output shape
// ---------------------------------------------------------------------------------------------

bool crop_fits(const Operation::Crop& c, std::uint64_t width, std::uint64_t height) noexcept {
  // The order matters: `c.x <= width` is tested before `width - c.x`, so the unsigned subtraction
  // cannot wrap, and no sum `x + w` is formed that could overflow. With width 10, x = 8 and w = 3
  // the room left is 2 and the crop is refused; x = 10 leaves 0, which no w of at least 1 fits.
  return c.w >= 1 && c.h >= 1 && c.x <= width && c.w <= width - c.x && c.y <= height && c.h <= height - c.y;
}

}  // namespace

// Predicts the size from the parameters alone, without pixels and without judging them.
// Alternatives that change the size are listed; the generic lambda at the end takes the others.
PlaneSize Operation::output_size(std::uint64_t width, std::uint64_t height) const {
  return std::visit(core::Overloaded{
                        [](const Crop& c) {
                          // The requested size is returned even for a rectangle that does not fit;
                          // crop_fits decides that separately, so callers test the crop before
                          // relying on this size.
                          return PlaneSize{c.w, c.h};
                        },
                        [&](const Rot90Cw&) {
                          return PlaneSize{height, width};
                        },
                        [&](const Rot90Ccw&) {
                          return PlaneSize{height, width};
                        },
                        [](const Resize& r) {
                          return PlaneSize{r.w, r.h};
                        },
                        [](const Canvas& c) {
                          return PlaneSize{c.w, c.h};
                        },
                        [&](const Chain& chain) {
                          // Folds the size through the members in order: on a 10×8 plane, a crop
                          // to 4×3 followed by Rot90Cw gives 4×3 and then 3×4. An empty chain
                          // keeps the input size.
                          PlaneSize size{width, height};
                          for (const auto& m : chain.operations)
                            size = m.output_size(size.width, size.height);
                          return size;
                        },
                        [&](const auto&) {
                          // Rotate and Translate land here too, so their planes must keep the
                          // input's width and height. A new alternative that changes the size
                          // needs its own lambda above, or its prediction will be wrong without
                          // any compile error.
                          return PlaneSize{width, height};
                        },
                    },
                    value);
}

// Works like output_size, for the pixel type: only the conversions, Threshold and chains can
// change it.
PixelType Operation::output_pixel_type(PixelType type) const {
  return std::visit(core::Overloaded{
                        [](const ConvertU8&) { return PixelType::U8; },
                        [](const Threshold&) { return PixelType::U8; },
                        [](const ConvertU16&) { return PixelType::U16; },
                        [](const ConvertF32&) { return PixelType::F32; },
                        [&](const Chain& chain) {
                          // Each member starts from the type the previous one left: a U16 plane
                          // through ConvertF32 and then Threshold goes U16, F32, U8.
                          PixelType t = type;
                          for (const auto& m : chain.operations) t = m.output_pixel_type(t);
                          return t;
                        },
                        [&](const auto&) { return type; },
                    },
                    value);
}

// ---- Textual form
// ----------------------------------------------------------------------------------------------

namespace {

// Fewest digits that read back to the same value; plain notation with a fractional digit from 1e-4 up to
// below 1e16 (and for zero), exponent notation without padding or plus sign elsewhere.
template <class F>
std::string float_text(F v) {
  // NaN and the infinities must leave here: they fail the range test below and would reach the
  // exponent branch, where their text has no 'e' to split at.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // 64 characters are enough because fixed notation is limited to magnitudes from 1e-4 to below
  // 1e16; 1e300 written that way would need over 300.
  char buf[64];
  // A float is widened first, so both instantiations compare against the same double limits.
  const double magnitude = std::fabs(static_cast<double>(v));
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    // Without a precision argument, to_chars writes the shortest digits that read back to the same
    // F, so 0.1f gives "0.1" when F is float.
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
    std::string text(buf, end);
    // Whole numbers come out without a point: 3 becomes "3" and then "3.0", and negative zero
    // becomes "-0.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes a sign and at least two exponent digits, such as "1e-05" or "1.5e+16"; the
  // steps below turn these into "1e-5" and "1.5e16".
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const auto e = s.find('e');
  int exponent = 0;
  // from_chars does not accept a leading plus, so either sign is skipped before the digits are
  // parsed and a minus is put back afterwards. Parsing to an int also drops the padding zero.
  const bool signed_exponent = s[e + 1] == '+' || s[e + 1] == '-';
  std::from_chars(s.data() + e + 1 + (signed_exponent ? 1 : 0), s.data() + s.size(), exponent);
  if (s[e + 1] == '-') exponent = -exponent;
  return fmt::format("{}e{}", s.substr(0, e), exponent);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string interpolation_text(Interpolation i) {
  switch (i) {
    case Interpolation::None:
      return "None";
    case Interpolation::Bilinear:
      return "Bilinear";
    case Interpolation::Bicubic:
      return "Bicubic";
  }
  // Reached only by a value outside the listed enumerators, which then reads as "None".
  return "None";
}

std::string paint_mode_text(PaintMode m) {
  switch (m) {
    case PaintMode::Fill:
      return "Fill";
    case PaintMode::FillOutside:
      return "FillOutside";
    case PaintMode::Draw:
      return "Draw";
  }
  // As in interpolation_text, this serves only values outside the listed enumerators.
  return "Fill";
}

using Field = std::pair<std::string_view, std::string>;

// "Name { a: 1, b: 2 }"
std::string named(std::string_view name, std::initializer_list<Field> fields) {
  // An empty field list would give "Name { }", so alternatives without parameters return their
  // bare name instead of coming through here.
  std::string out(name);
  out += " {";
  bool first = true;
  for (const auto& [key, text] : fields) {
    // The first field gets a space after the brace and later ones a comma, so no trailing
    // separator has to be removed.
    out += first ? " " : ", ";
    first = false;
    out += key;
    out += ": ";
    out += text;
  }
  out += " }";
  return out;
}

// "Name(payload)"
std::string wrapped(std::string_view name, const std::string& payload) {
  return fmt::format("{}({})", name, payload);
}

// The caller supplies the text of one element, which lets the same loop print kernel values and
// nested operations. An empty list gives "[]".
template <class T, class F>
std::string list_text(const std::vector<T>& items, const F& text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text(items[i]);
  }
  return out + "]";
}

// Parameters appear as named fields, so a radius filter reads "Median { radius: 2.0 }", while the
// fixed filters are just their name.
std::string filter_text(const FilterOp& f) {
  const auto radius = [](std::string_view name, double r) {
    return named(name, {{"radius", float_text(r)}});
  };
  return std::visit(core::Overloaded{
                        [](FilterOp::Smooth) { return std::string("Smooth"); },
                        [](FilterOp::Sharpen) { return std::string("Sharpen"); },
                        [](FilterOp::FindEdges) { return std::string("FindEdges"); },
                        [](FilterOp::Gaussian g) {
                          return named("Gaussian", {{"sigma", float_text(g.sigma)}});
                        },
                        [&](FilterOp::Median m) { return radius("Median", m.radius); },
                        [&](FilterOp::Mean m) { return radius("Mean", m.radius); },
                        [&](FilterOp::Min m) { return radius("Min", m.radius); },
                        [&](FilterOp::Max m) { return radius("Max", m.radius); },
                        [&](FilterOp::Variance m) { return radius("Variance", m.radius); },
                    },
                    f.value);
}

// A single operand goes in parentheses and a range in named fields: "Add(5.0)" but "Log { lo: 0.0,
// hi: 255.0 }". Min and Max are also filter names; the "Math(...)" or "Filter(...)" that
// Operation::text puts around them tells the two apart.
std::string math_text(const MathOp& m) {
  const auto one = [](std::string_view name, double v) { return wrapped(name, float_text(v)); };
  const auto range = [](std::string_view name, double lo, double hi) {
    return named(name, {{"lo", float_text(lo)}, {"hi", float_text(hi)}});
  };
  return std::visit(core::Overloaded{
                        [&](MathOp::Add o) { return one("Add", o.operand); },
                        [&](MathOp::Subtract o) { return one("Subtract", o.operand); },
                        [&](MathOp::Multiply o) { return one("Multiply", o.operand); },
                        [&](MathOp::Divide o) { return one("Divide", o.operand); },
                        [&](MathOp::Set o) { return one("Set", o.operand); },
                        [&](MathOp::Min o) { return one("Min", o.operand); },
                        [&](MathOp::Max o) { return one("Max", o.operand); },
                        [&](MathOp::And o) { return one("And", o.operand); },
                        [&](MathOp::Or o) { return one("Or", o.operand); },
                        [&](MathOp::Xor o) { return one("Xor", o.operand); },
                        [](MathOp::Gamma g) {
                          return named("Gamma", {{"value", float_text(g.value)},
                                                 {"lo", float_text(g.lo)},
                                                 {"hi", float_text(g.hi)}});
                        },
                        [&](MathOp::Log o) { return range("Log", o.lo, o.hi); },
                        [&](MathOp::Exp o) { return range("Exp", o.lo, o.hi); },
                        [](MathOp::Square) { return std::string("Square"); },
                        [](MathOp::Sqrt) { return std::string("Sqrt"); },
                        [](MathOp::Abs) { return std::string("Abs"); },
                        [](MathOp::Reciprocal) { return std::string("Reciprocal"); },
                        [&](MathOp::Invert o) { return range("Invert", o.lo, o.hi); },
                    },
                    m.value);
}

// The four counted operations share one layout, for example "Erode { iterations: 1, count: 3 }";
// the others have no parameters to print.
std::string binary_text(const BinaryOp& b) {
  const auto counted = [](std::string_view name, std::uint64_t iterations, std::uint64_t count) {
    return named(name, {{"iterations", std::to_string(iterations)}, {"count", std::to_string(count)}});
  };
  return std::visit(core::Overloaded{
                        [&](BinaryOp::Erode o) { return counted("Erode", o.iterations, o.count); },
                        [&](BinaryOp::Dilate o) { return counted("Dilate", o.iterations, o.count); },
                        [&](BinaryOp::Open o) { return counted("Open", o.iterations, o.count); },
                        [&](BinaryOp::Close o) { return counted("Close", o.iterations, o.count); },
                        [](BinaryOp::Outline) { return std::string("Outline"); },
                        [](BinaryOp::FillHoles) { return std::string("FillHoles"); },
                        [](BinaryOp::Skeletonize) { return std::string("Skeletonize"); },
                        [](BinaryOp::Watershed) { return std::string("Watershed"); },
                    },
                    b.value);
}

// Gray prints as a float, "Gray(255.0)", and a colour as a bracketed triple, "Rgb([255, 0, 0])".
std::string paint_value_text(const core::PaintValue& v) {
  return std::visit(core::Overloaded{
                        [](const core::PaintValue::Gray& g) { return wrapped("Gray", float_text(g.value)); },
                        [](const core::PaintValue::Rgb& c) {
                          return wrapped("Rgb", fmt::format("[{}, {}, {}]", c.r, c.g, c.b));
                        },
                    },
                    v.value);
}

}  // namespace

// Builds the text from the outside in: each alternative prints its own fields and leaves nested
// payloads to the helpers above. A flip followed by an addition reads "Chain([FlipH,
// Math(Add(5.0))])". LazyOpPlane::describe puts this text in front of the plane number.
std::string Operation::text() const {
  const auto u = [](std::uint64_t v) { return std::to_string(v); };
  const auto f = [](double v) { return float_text(v); };
  // Prints two doubles under names given by the caller, so it serves the display ranges and also
  // the sigma and weight of Unsharp.
  const auto bounds = [&](std::string_view name, std::string_view a, double lo, std::string_view b,
                          double hi) {
    return named(name, {{a, f(lo)}, {b, f(hi)}});
  };
  return std::visit(
      core::Overloaded{
          [&](const Crop& c) {
            return named("Crop", {{"x", u(c.x)}, {"y", u(c.y)}, {"w", u(c.w)}, {"h", u(c.h)}});
          },
          [](const FlipH&) { return std::string("FlipH"); },
          [](const FlipV&) { return std::string("FlipV"); },
          [](const Rot90Cw&) { return std::string("Rot90Cw"); },
          [](const Rot90Ccw&) { return std::string("Rot90Ccw"); },
          [&](const ConvertU8& c) { return bounds("ConvertU8", "min", c.min, "max", c.max); },
          [&](const ConvertU16& c) { return bounds("ConvertU16", "min", c.min, "max", c.max); },
          [](const ConvertF32&) { return std::string("ConvertF32"); },
          [&](const Threshold& t) { return bounds("Threshold", "lo", t.lo, "hi", t.hi); },
          [&](const ApplyRange& r) { return bounds("ApplyRange", "min", r.min, "max", r.max); },
          [&](const SubtractBackground& s) {
            const auto& o = s.options;
            // The options keep their own type name inside the wrapper, giving
            // "SubtractBackground(BackgroundOptions { ... })".
            return wrapped("SubtractBackground",
                           named("BackgroundOptions", {{"radius", f(o.radius)},
                                                       {"light_background", bool_text(o.light_background)},
                                                       {"create_background", bool_text(o.create_background)},
                                                       {"presmooth", bool_text(o.presmooth)}}));
          },
          [&](const Resize& r) {
            return named("Resize", {{"w", u(r.w)},
                                    {"h", u(r.h)},
                                    {"interp", interpolation_text(r.interp)},
                                    {"average", bool_text(r.average)}});
          },
          [&](const Rotate& r) {
            return named("Rotate", {{"angle", f(r.angle)}, {"interp", interpolation_text(r.interp)}});
          },
          [&](const Translate& t) {
            return named("Translate",
                         {{"dx", f(t.dx)}, {"dy", f(t.dy)}, {"interp", interpolation_text(t.interp)}});
          },
          [&](const Canvas& c) {
            // The offsets bypass `u`, which takes an unsigned 64-bit value: a negative offset
            // passed through it would print as a huge positive number.
            return named(
                "Canvas",
                {{"w", u(c.w)}, {"h", u(c.h)}, {"x", std::to_string(c.x)}, {"y", std::to_string(c.y)}});
          },
          [](const Chain& c) {
            // Recurses through text(), so chains inside chains print with their nesting intact.
            return wrapped("Chain", list_text(c.operations, [](const Operation& m) { return m.text(); }));
          },
          [&](const Unsharp& s) { return bounds("Unsharp", "sigma", s.sigma, "weight", s.weight); },
          [&](const Convolve& c) {
            // The kernel has its own lambda because `f` takes a double: 0.1f widened to double
            // would print as 0.10000000149011612 instead of 0.1.
            return named("Convolve", {{"kernel", list_text(c.kernel, [](float v) { return float_text(v); })},
                                      {"kw", u(c.kw)},
                                      {"kh", u(c.kh)},
                                      {"normalize", bool_text(c.normalize)}});
          },
          [&](const Outliers& o) {
            return named(
                "Outliers",
                {{"radius", f(o.radius)}, {"threshold", f(o.threshold)}, {"bright", bool_text(o.bright)}});
          },
          [&](const RemoveNans& r) {
            return named("RemoveNans", {{"radius", f(r.radius)}});
          },
          [&](const Normalize& n) {
            return named("Normalize", {{"saturated", f(n.saturated)}});
          },
          [](const Equalize&) { return std::string("Equalize"); },
          [&](const Noise& n) {
            return named("Noise", {{"sd", f(n.sd)}, {"seed", u(n.seed)}});
          },
          [&](const SaltPepper& s) {
            return named("SaltPepper", {{"fraction", f(s.fraction)}, {"seed", u(s.seed)}});
          },
          [](const Filter& x) { return wrapped("Filter", filter_text(x.op)); },
          [](const Math& x) { return wrapped("Math", math_text(x.op)); },
          [](const Paint& p) {
            // A null region prints as "None" and a present one as "Some(...)", so the pointer is
            // tested before its debug_text is called.
            return named("Paint",
                         {{"roi", p.roi ? wrapped("Some", p.roi->debug_text()) : std::string("None")},
                          {"value", paint_value_text(p.value)},
                          {"mode", paint_mode_text(p.mode)}});
          },
          [](const Binary& x) { return wrapped("Binary", binary_text(x.op)); },
      },
      value);
}

// ---- Pixel permutations
// -------------------------------------------------------------------------------------

namespace {

// A plane of the same type as `in`, `width` × `height`, each output row filled by fill(out_row, y).
template <class T, class F>
PlaneBuffer build_rows(std::uint64_t width, std::uint64_t height, const F& fill) {
  // Nothing here gives the new plane's pixels a value before `fill` runs, so `fill` has to write
  // every pixel of the row it receives.
  PlaneBuffer out = *PlaneBuffer::for_overwrite(core::pixel_type_of<T>, width, height);
  auto& a = *out.get_if<T>();
  // `last` is excluded. A block writes only its own rows, so the result does not depend on the
  // order in which the blocks run.
  for_row_blocks(width, height, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t y = first; y < last; ++y) fill(a.row(y), y);
  });
  return out;
}

// Resolves the plane's pixel type once, then gives `f` the typed input, the output row and its
// number. `width` and `height` are those of the output, and `f` must not read outside the input.
template <class F>
PlaneBuffer permute(const PlaneBuffer& plane, std::uint64_t width, std::uint64_t height, const F& f) {
  return plane.visit([&](const auto& in) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(in)>::value_type;
    return build_rows<T>(width, height, [&](std::span<T> row, std::uint64_t y) { f(in, row, y); });
  });
}

// Each row is copied from its end to its start: 1 2 3 becomes 3 2 1. Whole pixels move, so RGB
// components keep their order.
PlaneBuffer flip_h(const PlaneBuffer& p) {
  return permute(p, p.width(), p.height(), [](const auto& in, auto row, std::uint64_t y) {
    const auto src = in.row(y);
    std::copy(src.rbegin(), src.rend(), row.begin());
  });
}

PlaneBuffer flip_v(const PlaneBuffer& p) {
  return permute(p, p.width(), p.height(), [](const auto& in, auto row, std::uint64_t y) {
    // Output row 0 of a three-row plane reads row 2. The subtraction cannot wrap, because y is
    // below the height whenever a row is being filled.
    const auto src = in.row(in.height() - 1 - y);
    std::copy(src.begin(), src.end(), row.begin());
  });
}

// A quarter turn: the output is W' = H wide and H' = W tall, and out(row i, column j) = in(row src_row(j),
// column src_col(i)). A block of output rows is filled column by column, so each step reads a short run of
// one input row instead of walking down an input column.
template <class RowOf, class ColOf>
PlaneBuffer quarter_turn(const PlaneBuffer& p, const RowOf& src_row, const ColOf& src_col) {
  // Both rotations share this loop and differ only in the two index functions, which also receive
  // the input so that they can mirror against its width or height.
  return p.visit([&](const auto& in) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(in)>::value_type;
    // The sides swap, in agreement with what output_size predicts for both quarter turns.
    const std::uint64_t out_w = in.height(), out_h = in.width();
    PlaneBuffer result = *PlaneBuffer::for_overwrite(core::pixel_type_of<T>, out_w, out_h);
    auto& out = *result.get_if<T>();
    for_row_blocks(out_w, out_h, [&](std::uint64_t first, std::uint64_t last) {
      // j runs over the whole output width inside each block while i stays within the block's
      // rows, so blocks never write the same pixel. Swapping the loops would give the same picture
      // but jump to another input row at each pixel.
      for (std::uint64_t j = 0; j < out_w; ++j) {
        const auto src = in.row(src_row(j, in));
        // `at` takes the column first and then the row, hence (j, i).
        for (std::uint64_t i = first; i < last; ++i) out.at(j, i) = src[src_col(i, in)];
      }
    });
    return result;
  });
}

// Output columns read the input rows from the bottom up. For a plane 2 wide and 3 high, output row
// 0, column 0 comes from input row 2, column 0: the bottom left corner moves to the top left.
PlaneBuffer rot90_cw(const PlaneBuffer& p) {
  return quarter_turn(
      p, [](std::uint64_t j, const auto& in) { return in.height() - 1 - j; },
      [](std::uint64_t i, const auto&) { return i; });
}

// out(row i, column j) = in(row j, column W−1−i)
PlaneBuffer rot90_ccw(const PlaneBuffer& p) {
  // At i = 0 and j = 0 this reads row 0, column W−1, so the top right corner moves to the top
  // left. Applying it after rot90_cw restores the original plane.
  return quarter_turn(
      p, [](std::uint64_t j, const auto&) { return j; },
      [](std::uint64_t i, const auto& in) { return in.width() - 1 - i; });
}

// ---- Producers --------------------------------------------------------------------------------------------

template <class T>
T merge_value(float v) noexcept;

using Produced = std::expected<PlaneBuffer, OpError>;
using Checked = std::expected<void, OpError>;

// The table pairs this check with the Crop tag, so std::get finds its alternative. The producers
// below rely on the same pairing; a function placed in another operation's row would make std::get
// throw.
Checked check_crop(const Operation& op, const PlaneBuffer& p) {
  if (!crop_fits(std::get<Operation::Crop>(op.value), p.width(), p.height()))
    return std::unexpected(crop_out_of_bounds());
  return {};
}

// Both sides must be odd so that the kernel has a centre value, and a side of 0 is refused as
// even. A 3×3 kernel needs exactly 9 values; 3×4 is refused whatever it holds.
Checked check_kernel(const Operation& op, const PlaneBuffer&) {
  const auto& c = std::get<Operation::Convolve>(op.value);
  // checked_mul gives no value on overflow; a wrapped product could otherwise happen to equal the
  // number of kernel values.
  const auto count = core::checked_mul(c.kw, c.kh);
  if (c.kw % 2 == 0 || c.kh % 2 == 0 || !count || *count != c.kernel.size())
    return std::unexpected(bad_kernel(c.kw, c.kh));
  return {};
}

// Relies on check_crop having accepted the rectangle for this very plane; apply_operation runs the
// two in that order. The unnamed last parameter is the plane index, kept so that all producers fit
// one function type in the table.
Produced produce_crop(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& c = std::get<Operation::Crop>(op.value);
  return core::crop_plane(p, core::SelRect{c.x, c.y, c.w, c.h});
}
Produced produce_flip_h(const Operation&, const PlaneBuffer& p, std::uint64_t) { return flip_h(p); }
Produced produce_flip_v(const Operation&, const PlaneBuffer& p, std::uint64_t) { return flip_v(p); }
Produced produce_rot90_cw(const Operation&, const PlaneBuffer& p, std::uint64_t) { return rot90_cw(p); }
Produced produce_rot90_ccw(const Operation&, const PlaneBuffer& p, std::uint64_t) { return rot90_ccw(p); }
// Yields a U8 plane for whichever type comes in, as output_pixel_type promises.
Produced produce_convert_u8(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& c = std::get<Operation::ConvertU8>(op.value);
  return convert_to_u8(p, c.min, c.max);
}
Produced produce_convert_u16(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& c = std::get<Operation::ConvertU16>(op.value);
  return convert_to_u16(p, c.min, c.max);
}
Produced produce_convert_f32(const Operation&, const PlaneBuffer& p, std::uint64_t) {
  return convert_to_f32(p);
}
// The plane returned must be U8, since output_pixel_type predicts that for stacks.
Produced produce_threshold(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& t = std::get<Operation::Threshold>(op.value);
  return threshold_plane(p, t.lo, t.hi);
}
// Float planes do not arrive here through apply_operation: their handling for this operation is
// Copy, which returns them first.
Produced produce_apply_range(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& r = std::get<Operation::ApplyRange>(op.value);
  return apply_display_range(p, r.min, r.max);
}

// An error is passed on unchanged; on success the plane is moved out of the local result instead
// of being copied.
Produced produce_subtract_background(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  auto r = subtract_background_rolling_ball(p, std::get<Operation::SubtractBackground>(op.value).options);
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*r);
}
Produced produce_resize(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& r = std::get<Operation::Resize>(op.value);
  // The plane has to come out exactly r.w × r.h, the size that output_size reports for a resize.
  return resize_plane(p, r.w, r.h, r.interp, r.average);
}
Produced produce_rotate(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& r = std::get<Operation::Rotate>(op.value);
  return rotate_plane(p, r.interp, r.angle);
}
Produced produce_translate(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& t = std::get<Operation::Translate>(op.value);
  return translate_plane(p, t.interp, t.dx, t.dy);
}
Produced produce_canvas(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& c = std::get<Operation::Canvas>(op.value);
  return canvas_plane(p, c.w, c.h, c.x, c.y);
}

// The filter variants are in the order of `FilterKind`; the payload is the sigma or radius, if any.
Produced produce_filter(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& f = std::get<Operation::Filter>(op.value).op;
  // Picks the one number a filter needs: sigma for Gaussian, the radius for any alternative that
  // has a `radius` member, and 0 for Smooth, Sharpen and FindEdges, which carry neither. A new
  // radius filter is picked up without a change here, but a parameter with another name would
  // silently become 0.
  const double value = std::visit(
      [](const auto& v) -> double {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, FilterOp::Gaussian>)
          return v.sigma;
        else if constexpr (requires { v.radius; })
          return v.radius;
        else
          return 0.0;
      },
      f.value);
  // The cast turns the variant position straight into the enum, so reordering either list alone
  // would run a different filter without a compile error.
  auto r = filter_plane(p, static_cast<FilterKind>(f.value.index()), value);
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*r);
}

// Float channels: each convolved with the checked kernel, merged.
Produced produce_convolve(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& c = std::get<Operation::Convolve>(op.value);
  if (const auto* in = p.get_if<float>()) {
    // A float plane is its own single channel and the merge keeps it: convolve it straight into the result.
    PlaneBuffer out = *PlaneBuffer::for_overwrite(PixelType::F32, p.width(), p.height());
    convolve_channel_into(in->samples(), p.width(), p.height(), c.kernel, c.kw, c.kh, c.normalize,
                          out.get_if<float>()->samples());
    return out;
  }
  // Integer and RGB planes: each channel's rows are converted to float on the way in and rounded as the
  // float-channel merge rounds them on the way out, without whole float copies of the plane.
  const std::uint64_t w = p.width();
  PlaneBuffer out = *PlaneBuffer::for_overwrite(p.pixel_type(), w, p.height());
  // Binds the size and the kernel once. `load` fills a float row y from the plane and `store`
  // takes a finished one, so the RGB and integer paths differ only in these two callbacks.
  const auto convolve = [&](auto load, auto store) {
    convolve_rows(w, p.height(), c.kernel, c.kw, c.kh, c.normalize, load, store);
  };
  if (const auto* in = p.get_if<Rgb8>()) {
    const Rgb8* src = in->samples().data();
    Rgb8* dst = out.get_if<Rgb8>()->samples().data();
    // One full pass per component. Each pass reads and writes only its own component, so after
    // three passes every output pixel is complete.
    for (std::uint8_t Rgb8::*component : {&Rgb8::r, &Rgb8::g, &Rgb8::b})
      convolve(
          [&](std::uint64_t y, float* row) {
            // Samples lie row after row without gaps, so pixel (x, y) is at y * w + x.
            for (std::uint64_t x = 0; x < w; ++x) row[x] = src[y * w + x].*component;
          },
          [&](std::uint64_t y, const float* row) {
            // merge_value rounds and clamps, so a response of 254.6 becomes 255, 300 also becomes
            // 255 and -3 becomes 0.
            for (std::uint64_t x = 0; x < w; ++x)
              dst[y * w + x].*component = merge_value<std::uint8_t>(row[x]);
          });
    return out;
  }
  out.visit([&](auto& dst_array) {
    using T = typename std::decay_t<decltype(dst_array)>::value_type;
    // Float and RGB planes have already returned above; the test is needed because the visitor is
    // still compiled for them, and the row helpers below are meant for integer samples.
    if constexpr (std::is_integral_v<T>) {
      const T* src = p.get_if<T>()->samples().data();
      T* dst = dst_array.samples().data();
      // Rounding halves away from zero after the clamp is the merge's clamp(v + 0.5) truncated.
      convolve([&](std::uint64_t y, float* row) { widen_row(src + y * w, row, w); },
               [&](std::uint64_t y, const float* row) { round_row(row, dst + y * w, w); });
    }
  });
  return out;
}

// The median is taken on the plane in its own type, then both are compared as float channels.
Produced produce_outliers(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& o = std::get<Operation::Outliers>(op.value);
  // Runs on the original plane before anything is replaced, so each comparison uses the median of
  // untouched neighbours.
  auto median = filter_plane(p, FilterKind::Median, o.radius);
  if (!median) return std::unexpected(std::move(median).error());
  FloatChannels fc = split_float_channels(p);
  const FloatChannels mc = split_float_channels(*median);
  // Channel k of the plane is changed in place against channel k of the median. This needs equal
  // channel counts, which hold because the median has the plane's type.
  for (std::size_t k = 0; k < fc.channels.size(); ++k)
    replace_outliers(fc.channels[k], mc.channels[k], static_cast<float>(o.threshold), o.bright);
  return merge_float_channels(fc, p.pixel_type());
}

// Only float planes get this far through apply_operation; for the other types the table says Copy.
Produced produce_remove_nans(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  auto r = remove_nans(p, std::get<Operation::RemoveNans>(op.value).radius);
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*r);
}

// The random state runs through the channels in order, each row-major.
Produced produce_noise(const Operation& op, const PlaneBuffer& p, std::uint64_t index) {
  const auto& n = std::get<Operation::Noise>(op.value);
  // The generator starts from the seed and the plane index alone, so the noise of a plane does not
  // depend on which planes were loaded before it, and loading it again repeats it.
  SplitMix64 random = SplitMix64::for_plane(n.seed, index);
  FloatChannels fc = split_float_channels(p);
  // The channels have to be taken one after another: they share one generator, so running them in
  // parallel would change which random values each receives.
  for (auto& channel : fc.channels) add_gaussian_noise(channel, n.sd, random);
  return merge_float_channels(fc, p.pixel_type());
}

Produced produce_salt_pepper(const Operation& op, const PlaneBuffer& p, std::uint64_t index) {
  const auto& s = std::get<Operation::SaltPepper>(op.value);
  SplitMix64 random = SplitMix64::for_plane(s.seed, index);
  // Taken from the plane itself, while its pixel type is still known; the float channels no longer
  // carry it.
  const float bright = salt_value(p);
  FloatChannels fc = split_float_channels(p);
  for (auto& channel : fc.channels) add_salt_and_pepper(channel, s.fraction, bright, random);
  return merge_float_channels(fc, p.pixel_type());
}

Produced produce_normalize(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  return normalize_plane(p, std::get<Operation::Normalize>(op.value).saturated);
}
// Reached for U8 and U16 planes only, since the handling copies float and RGB planes.
Produced produce_equalize(const Operation&, const PlaneBuffer& p, std::uint64_t) { return equalize_plane(p); }

Produced produce_paint(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& paint = std::get<Operation::Paint>(op.value);
  return paint_roi(p, paint.roi, paint.value, paint.mode);
}

Produced produce_math(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  return math_plane(p, std::get<Operation::Math>(op.value).op);
}

Produced produce_binary(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  return binary_plane(p, std::get<Operation::Binary>(op.value).op);
}

// Float channels: blur each with the unsharp accuracy, combine with the unblurred values, merge.
Produced produce_unsharp(const Operation& op, const PlaneBuffer& p, std::uint64_t) {
  const auto& u = std::get<Operation::Unsharp>(op.value);
  // A plane without pixels has nothing to blur and is returned as it is, before the blur is asked
  // to work on a zero width or height.
  if (p.width() == 0 || p.height() == 0) return p;
  FloatChannels fc = split_float_channels(p);
  for (auto& channel : fc.channels) {
    // The blur goes into a separate buffer because unsharp_combine needs the unblurred channel
    // beside it; the channel is replaced only once the combination has succeeded.
    const auto blurred = gaussian_blur(channel, fc.width, fc.height, u.sigma, gaussian_accuracy_unsharp);
    auto combined = unsharp_combine(channel, blurred, static_cast<float>(u.weight));
    // Leaving in the middle of the loop drops the channels done so far. The caller's plane is
    // const and stays as it was.
    if (!combined) return std::unexpected(std::move(combined).error());
    channel = std::move(*combined);
  }
  return merge_float_channels(fc, p.pixel_type());
}

// Each member sees the previous member's result; the first error ends the chain.
Produced produce_chain(const Operation& op, const PlaneBuffer& p, std::uint64_t index) {
  const auto& chain = std::get<Operation::Chain>(op.value);
  // Empty until a member has run, so the first member reads `p` directly and no copy of the input
  // is made for it.
  std::optional<PlaneBuffer> current;
  for (const auto& member : chain.operations) {
    // Going through apply_operation gives each member its own check, against the plane that
    // actually reaches it, and the handling for that plane's type: after a ConvertU8, an Equalize
    // sees U8 even if the chain began with float. The same plane index goes to all members, for
    // those that seed random numbers.
    auto next = apply_operation(member, current ? *current : p, index);
    if (!next) return std::unexpected(std::move(next).error());
    current = std::move(*next);
  }
  // A chain without members returns a copy of its input.
  if (!current) return p;
  return std::move(*current);
}

using Handling = std::array<TypeHandling, 4>;
// The position is the numeric value of PixelType, as apply_operation indexes it, so the four
// entries must stay in that enum's order. Only Copy changes the path there; Direct, FloatChannels
// and OwnRules all lead to the producer.
constexpr Handling direct{TypeHandling::Direct, TypeHandling::Direct, TypeHandling::Direct,
                          TypeHandling::Direct};
constexpr Handling float_channels{TypeHandling::FloatChannels, TypeHandling::FloatChannels,
                                  TypeHandling::FloatChannels, TypeHandling::FloatChannels};
constexpr Handling own_rules{TypeHandling::OwnRules, TypeHandling::OwnRules, TypeHandling::OwnRules,
                             TypeHandling::OwnRules};
constexpr Handling float_copied{TypeHandling::Direct, TypeHandling::Direct, TypeHandling::Copy,
                                TypeHandling::Direct};
constexpr Handling float_only{TypeHandling::Copy, TypeHandling::Copy, TypeHandling::Direct,
                              TypeHandling::Copy};
constexpr Handling gray_integer_only{TypeHandling::Direct, TypeHandling::Direct, TypeHandling::Copy,
                                     TypeHandling::Copy};

// validate_channel_operations reads the class: geometry demands every plane in full and no
// selection, in_selection allows a selection, and full_only refuses a selection but accepts part
// of the channels, slices or frames. Chain counts as geometry whatever its members are, so even a
// chain of filters needs the full image.
constexpr auto geometry = OperationClass::GeometryOrType;
constexpr auto in_selection = OperationClass::SelectionCapable;
constexpr auto full_only = OperationClass::FullImageOnly;

// The table, indexed by tag. A null producer marks an operation whose module is not in this build.
constexpr std::array<OperationRow, std::variant_size_v<Operation::Variant>> rows{{
    {"Crop", geometry, false, direct, check_crop, produce_crop},
    {"FlipH", geometry, false, direct, nullptr, produce_flip_h},
    {"FlipV", geometry, false, direct, nullptr, produce_flip_v},
    {"Rot90Cw", geometry, false, direct, nullptr, produce_rot90_cw},
    {"Rot90Ccw", geometry, false, direct, nullptr, produce_rot90_ccw},
    {"ConvertU8", geometry, true, direct, nullptr, produce_convert_u8},
    {"ConvertU16", geometry, true, direct, nullptr, produce_convert_u16},
    {"ConvertF32", geometry, true, direct, nullptr, produce_convert_f32},
    {"Threshold", geometry, true, direct, nullptr, produce_threshold},
    {"ApplyRange", in_selection, true, float_copied, nullptr, produce_apply_range},
    {"SubtractBackground", in_selection, true, own_rules, nullptr, produce_subtract_background},
    {"Resize", geometry, false, own_rules, nullptr, produce_resize},
    {"Rotate", geometry, false, own_rules, nullptr, produce_rotate},
    {"Translate", geometry, false, own_rules, nullptr, produce_translate},
    {"Canvas", geometry, false, own_rules, nullptr, produce_canvas},
    {"Chain", geometry, false, own_rules, nullptr, produce_chain},
    {"Unsharp", in_selection, true, float_channels, nullptr, produce_unsharp},
    {"Convolve", in_selection, true, float_channels, check_kernel, produce_convolve},
    {"Outliers", in_selection, false, float_channels, nullptr, produce_outliers},
    {"RemoveNans", in_selection, false, float_only, nullptr, produce_remove_nans},
    {"Normalize", full_only, true, direct, nullptr, produce_normalize},
    {"Equalize", full_only, true, gray_integer_only, nullptr, produce_equalize},
    {"Noise", in_selection, false, float_channels, nullptr, produce_noise},
    {"SaltPepper", in_selection, false, float_channels, nullptr, produce_salt_pepper},
    {"Filter", in_selection, false, own_rules, nullptr, produce_filter},
    {"Math", in_selection, false, own_rules, nullptr, produce_math},
    {"Paint", full_only, false, own_rules, nullptr, produce_paint},
    {"Binary", full_only, false, own_rules, nullptr, produce_binary},
}};

}  // namespace

// The table has static storage, so the span stays valid for the whole run of the program.
std::span<const OperationRow> operation_rows() noexcept { return rows; }

// The tag is the position in the variant, so rows and alternatives must keep the same order. A new
// alternative needs its row at the same place; otherwise later operations would be sent to a
// neighbour's producer.
const OperationRow& operation_row(const Operation& op) noexcept { return rows[op.tag()]; }

std::expected<PlaneBuffer, OpError> apply_operation(const Operation& op, const PlaneBuffer& plane,
                                                    std::uint64_t plane_index) {
  const OperationRow& row = operation_row(op);
  // A null check means the operation has no precondition. It comes before the Copy test, so
  // unacceptable parameters are reported whatever the pixel type.
  if (row.check) {
    if (auto ok = row.check(op, plane); !ok) return std::unexpected(std::move(ok).error());
  }
  // Copy means the operation has no effect on this type, which counts as success: Equalize on a
  // float plane returns an equal plane.
  if (row.handling[static_cast<std::size_t>(plane.pixel_type())] == TypeHandling::Copy) return plane;
  if (!row.produce) return std::unexpected(not_in_this_build(row.name));
  // Producers do not repeat the check, so they should be reached through this function and not
  // called directly with unchecked parameters.
  return row.produce(op, plane, plane_index);
}

// ---- Float channels
// ---------------------------------------------------------------------------------------------

FloatChannels split_float_channels(const PlaneBuffer& plane) {
  FloatChannels out{plane.width(), plane.height(), {}};
  // Pixels per channel, not samples: an RGB plane gets three channels of n values each.
  const std::size_t n = plane.width() * plane.height();
  plane.visit([&](const auto& a) {
    using T = typename std::decay_t<decltype(a)>::value_type;
    const T* src = a.samples().data();
    if constexpr (std::is_same_v<T, Rgb8>) {
      // The channels get their full size before the pointers are taken, since a later resize would
      // invalidate them and the chunks write by index.
      out.channels.assign(3, std::vector<float>(n));
      float* r = out.channels[0].data();
      float* g = out.channels[1].data();
      float* b = out.channels[2].data();
      // Chunks cover separate index ranges [first, last), so they write to shared channels without
      // touching the same element.
      for_pixel_chunks(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
          r[i] = src[i].r;
          g[i] = src[i].g;
          b[i] = src[i].b;
        }
      });
    } else {
      out.channels.assign(1, std::vector<float>(n));
      float* dst = out.channels[0].data();
      for_pixel_chunks(n, [&](std::size_t first, std::size_t last) {
        // No integer value is lost: a float holds whole numbers exactly up to 2^24, far above the
        // 16-bit maximum of 65535.
        for (std::size_t i = first; i < last; ++i) dst[i] = static_cast<float>(src[i]);
      });
    }
  });
  return out;
}

namespace {

// clamp(v + 0.5, 0, max) truncated toward zero; NaN gives 0. The sum is formed in double so that values
// just below a half do not round up.
template <class T>
T merge_value(float v) noexcept {
  // 2.5 gives 3.0 and so 3; 255.7 as 8-bit gives 256.2 and is held at 255; -0.7 gives -0.2 and so
  // 0. For 0.49999997f the double sum stays below 1 and gives 0, whereas a float sum would round
  // to 1.
  return core::saturate_cast<T>(static_cast<double>(v) + 0.5);
}

}  // namespace

PlaneBuffer merge_float_channels(const FloatChannels& fc, PixelType type) {
  // `fc` must suit `type`: three channels for RGB and one otherwise, each with width × height
  // values. The loops index by n without testing this.
  const std::size_t n = fc.width * fc.height;
  PlaneBuffer out = *PlaneBuffer::for_overwrite(type, fc.width, fc.height);
  out.visit([&](auto& a) {
    using T = typename std::decay_t<decltype(a)>::value_type;
    T* dst = a.samples().data();
    if constexpr (std::is_same_v<T, Rgb8>) {
      const float* r = fc.channels[0].data();
      const float* g = fc.channels[1].data();
      const float* b = fc.channels[2].data();
      for_pixel_chunks(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
          dst[i] = Rgb8{merge_value<std::uint8_t>(r[i]), merge_value<std::uint8_t>(g[i]),
                        merge_value<std::uint8_t>(b[i])};
      });
    } else if constexpr (std::is_same_v<T, float>) {
      // Float output is neither rounded nor clamped, so negative values, fractions and NaN pass
      // through.
      std::copy(fc.channels[0].begin(), fc.channels[0].end(), dst);
    } else {
      const float* src = fc.channels[0].data();
      for_pixel_chunks(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) dst[i] = merge_value<T>(src[i]);
      });
    }
  });
  return out;
}

// ---- Operations over stacks
// ---------------------------------------------------------------------------------

ProcessScope ProcessScope::full(const core::StackDims& dims) {
  // No selection, and each range runs from 0 up to but not including its extent, which is the
  // scope that geometry operations demand.
  return {std::nullopt, {0, dims.channels}, {0, dims.slices}, {0, dims.frames}};
}

namespace {

// Ranges exclude their end, and empty ones are refused: with an extent of 5, {2, 5} fits while {5,
// 5} and {4, 6} do not.
bool range_fits(IndexRange r, std::uint64_t extent) noexcept { return r.start < r.end && r.end <= extent; }

// The selection rasterised over a plane of the image: refused when it gives no mask or an empty one.
Checked check_selection_area(const core::RoiShape& selection, const core::StackDims& dims) {
  // A selection can miss the image altogether, so only counting its pixels within the plane shows
  // whether there is anything to process.
  const auto mask = core::to_mask(selection, dims.width, dims.height);
  if (!mask || mask->count() == 0) return std::unexpected(no_area());
  return {};
}

// Answers from the table, so a change of class there carries over to the validation.
bool is_geometry(const Operation& op) { return operation_row(op).op_class == OperationClass::GeometryOrType; }

// Every crop a plane of width × height meets on its way through `op`, nested chains included, lies inside
// the plane it reaches.
bool crops_fit(const Operation& op, PlaneSize size) {
  // An operation that is neither a crop nor a chain falls through both tests and always fits.
  if (const auto* c = std::get_if<Operation::Crop>(&op.value)) return crop_fits(*c, size.width, size.height);
  if (const auto* chain = std::get_if<Operation::Chain>(&op.value)) {
    for (const auto& m : chain->operations) {
      // Tests a member against the size that reaches it, before that size is updated. On a 100×50
      // plane, a crop to 50×50 followed by one with x = 40 and w = 20 is refused, since only 10
      // columns remain, although the second rectangle would fit the original plane.
      if (!crops_fit(m, size)) return false;
      // `size` is this call's own copy, so a nested chain does not alter the size its parent
      // tracks; the parent applies the nested chain's output_size itself.
      size = m.output_size(size.width, size.height);
    }
  }
  return true;
}

}  // namespace

std::expected<void, OpError> validate_scope(const ProcessScope& scope, const core::StackDims& dims) {
  // The cheap range tests come first, so a selection is rasterised only for a scope that lies
  // within the image.
  if (!range_fits(scope.channels, dims.channels) || !range_fits(scope.slices, dims.slices) ||
      !range_fits(scope.frames, dims.frames))
    return std::unexpected(outside_dimensions());
  // Without a selection the scope means whole planes, and there is no area to test.
  if (!scope.selection) return {};
  return check_selection_area(*scope.selection, dims);
}

std::expected<void, OpError> validate_channel_operations(const ProcessScope& scope,
                                                         const core::StackDims& dims,
                                                         std::span<const Operation> operations) {
  if (auto ok = validate_scope(scope, dims); !ok) return ok;
  // The count is compared with the channels of the image, not of the scope: a three-channel image
  // needs three operations even when the scope covers one channel.
  if (operations.size() != dims.channels) return std::unexpected(one_per_channel());
  // One geometry operation is enough to put the whole set under the full-image rule.
  if (std::any_of(operations.begin(), operations.end(), is_geometry)) {
    // validate_scope has already placed each range inside its extent, so the product can equal the
    // plane count only if all three are complete. With 2 channels, 3 slices and 4 frames it must
    // be 24; leaving out one frame gives 18. An overflowing product has no value and is refused.
    const auto covered =
        core::checked_product({scope.channels.length(), scope.slices.length(), scope.frames.length()});
    if (scope.selection || !covered || covered != dims.plane_count())
      return std::unexpected(needs_full_image());
    return {};
  }
  if (!scope.selection) return {};
  // A single operation that cannot work within a selection refuses the whole set, so no channel is
  // processed alone.
  for (const auto& op : operations)
    if (operation_row(op).op_class != OperationClass::SelectionCapable)
      return std::unexpected(full_images_only());
  return check_selection_area(*scope.selection, dims);
}

std::vector<std::shared_ptr<const Operation>> share_operations(std::vector<Operation> operations) {
  std::vector<std::shared_ptr<const Operation>> shared;
  shared.reserve(operations.size());
  // Each operation moves into one immutable object that all planes of its channel then share, so a
  // large kernel is stored once per channel and not once per plane.
  for (auto& op : operations) shared.push_back(std::make_shared<const Operation>(std::move(op)));
  return shared;
}

std::expected<core::SharedStack, OpError> apply_channel_operations(const core::SharedStack& stack,
                                                                   std::vector<Operation> operations) {
  const std::uint64_t channels = stack->channels();
  // Zero channels must be refused even when the operation list is empty too, because front() and
  // the remainder by `channels` below need at least one.
  if (operations.size() != channels || channels == 0)
    return std::unexpected(op_count_mismatch(operations.size(), channels));
  const PlaneSize size{stack->width(), stack->height()};
  // Nested crops are checked here too, so that no plane of the result can fail on its rectangle.
  for (const auto& op : operations)
    if (!crops_fit(op, size)) return std::unexpected(crop_out_of_bounds());
  // The first channel sets the shape that all others have to match, since a stack has a single
  // size and pixel type.
  const PlaneSize out_size = operations.front().output_size(size.width, size.height);
  const PixelType out_type = operations.front().output_pixel_type(stack->pixel_type());
  // What counts is the resulting shape, not the kind of operation: ConvertU8 on one channel and
  // FlipH on another agree for a U8 stack but not for a U16 one.
  for (const auto& op : operations)
    if (op.output_size(size.width, size.height) != out_size ||
        op.output_pixel_type(stack->pixel_type()) != out_type)
      return std::unexpected(shapes_disagree());
  // The operations are moved from here, so every check that reads them has to come before this
  // line.
  const auto shared = share_operations(std::move(operations));
  std::vector<core::PlaneSlot> slots;
  slots.reserve(stack->plane_count());
  // The channel varies fastest in the plane order, so i % channels selects the operation: with 3
  // channels, plane 7 uses operation 1. Each slot also receives the source stack and i, which load
  // uses both to fetch the plane and as the index for random seeds.
  for (std::uint64_t i = 0; i < stack->plane_count(); ++i)
    slots.push_back(
        core::PlaneSlot::lazy(std::make_shared<const LazyOpPlane>(stack, shared[i % channels], i)));
  // Only width and height change; channels, slices and frames are kept, so the dimensions still
  // match one slot per source plane.
  core::StackDims dims = stack->dims();
  dims.width = out_size.width;
  dims.height = out_size.height;
  // The stack is declared with the predicted size and type while no plane has been computed, which
  // is why the predictions must be exact.
  auto result = core::Hyperstack::create(std::move(slots), dims, out_type);
  if (!result) return std::unexpected(OpError::stack(std::move(result).error()));
  return *result;
}

std::expected<core::SharedStack, OpError> apply_operation_per_channel(const core::SharedStack& stack,
                                                                      const Operation& op) {
  // Makes one copy of the operation per channel. A stack without channels yields an empty list,
  // which apply_channel_operations refuses.
  return apply_channel_operations(stack, std::vector<Operation>(stack->channels(), op));
}

std::expected<core::SharedPlane, std::string> LazyOpPlane::load() const {
  // The source plane may itself be lazy, as when operations are applied one after another; asking
  // for it then computes the earlier steps first.
  auto plane = source_->plane_at(index_);
  // The provider interface reports plain text, so the kind of the error is dropped and its message
  // kept.
  if (!plane) return std::unexpected(plane.error().message());
  // The index is the plane's position in the stack, so reloading gives Noise and SaltPepper the
  // same seed input again.
  auto result = apply_operation(*operation_, **plane, index_);
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result).share();
}

std::string LazyOpPlane::describe() const {
  // The index counts from 0 and the text from 1: index 2 with an addition reads "Math(Add(5.0)) of
  // plane 3".
  return fmt::format("{} of plane {}", operation_->text(), index_ + 1);
}

}  // namespace ij::ops
