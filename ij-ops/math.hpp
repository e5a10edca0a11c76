#pragma once
// Per-pixel arithmetic on one plane, and the image calculator's planes that combine two images pixel by
// pixel. Integer planes go through lookup tables (256 entries for 8-bit and RGB components, 65536 for
// 16-bit), so they have integer semantics (truncation, saturation at the type's range) and cost one table
// read per pixel whatever the formula; float planes are computed pixel by pixel in 32-bit float.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/stack.hpp"
#include "ij-ops/op_error.hpp"

namespace ij::ops {

/// Per-pixel arithmetic, in variant order. The first ten carry one operand.
struct MathOp {
  struct Add {
    double operand;
    friend bool operator==(Add, Add) = default;
  };
  struct Subtract {
    double operand;
    friend bool operator==(Subtract, Subtract) = default;
  };
  struct Multiply {
    double operand;
    friend bool operator==(Multiply, Multiply) = default;
  };
  struct Divide {
    double operand;
    friend bool operator==(Divide, Divide) = default;
  };
  struct Set {
    double operand;
    friend bool operator==(Set, Set) = default;
  };
  struct Min {
    double operand;
    friend bool operator==(Min, Min) = default;
  };
  struct Max {
    double operand;
    friend bool operator==(Max, Max) = default;
  };
  struct And {
    double operand;
    friend bool operator==(And, And) = default;
  };
  struct Or {
    double operand;
    friend bool operator==(Or, Or) = default;
  };
  struct Xor {
    double operand;
    friend bool operator==(Xor, Xor) = default;
  };
  struct Gamma {
    double value, lo, hi;
    friend bool operator==(Gamma, Gamma) = default;
  };
  struct Log {
    double lo, hi;
    friend bool operator==(Log, Log) = default;
  };
  struct Exp {
    double lo, hi;
    friend bool operator==(Exp, Exp) = default;
  };
  struct Square {
    friend bool operator==(Square, Square) = default;
  };
  struct Sqrt {
    friend bool operator==(Sqrt, Sqrt) = default;
  };
  struct Abs {
    friend bool operator==(Abs, Abs) = default;
  };
  struct Reciprocal {
    friend bool operator==(Reciprocal, Reciprocal) = default;
  };
  struct Invert {
    double lo, hi;
    friend bool operator==(Invert, Invert) = default;
  };
  std::variant<Add, Subtract, Multiply, Divide, Set, Min, Max, And, Or, Xor, Gamma, Log, Exp, Square, Sqrt,
               Abs, Reciprocal, Invert>
      value;
  friend bool operator==(const MathOp&, const MathOp&) = default;
};

/// `op` applied to every pixel (every component of RGB) of `plane`, a new plane of the same type and
/// size. Never fails: a variant that does not apply to a type (`Abs`, `Reciprocal` on integers; `And`,
/// `Or`, `Xor` on float) leaves the pixels unchanged. `Gamma`, `Log`, `Exp` and `Invert` read their
/// `lo`, `hi` only on 16-bit (`Gamma`, `Log`, `Exp`) and float (`Invert`) planes; 16-bit `Invert` uses
/// the plane's own minimum and maximum. Any thread; the mapping runs on the data-parallel pool.
[[nodiscard]] core::PlaneBuffer math_plane(const core::PlaneBuffer& plane, const MathOp& op);

/// The 256-entry table of `op` for 8-bit pixels and RGB components.
[[nodiscard]] std::array<std::uint8_t, 256> math_lut_8bit(const MathOp& op);

/// The 65536-entry table of `op` for 16-bit pixels; `plane_min` and `plane_max` are the plane's extremes
/// (used by `Invert` only).
[[nodiscard]] std::vector<std::uint16_t> math_lut_16bit(const MathOp& op, double plane_min, double plane_max);

/// `op` applied to one 32-bit float value.
[[nodiscard]] float math_float_pixel(float a, const MathOp& op);

/// The image calculator's operations, by code.
enum class CalculatorOp : std::uint8_t {
  Add = 0,
  Subtract = 1,
  Multiply = 2,
  Divide = 3,
  And = 4,
  Or = 5,
  Xor = 6,
  Min = 7,
  Max = 8,
  Average = 9,
  Difference = 10,
  Copy = 11,
  TransparentZero = 12,
};

/// The names of the thirteen operations, by code, as the dialog lists them.
inline constexpr std::array<std::string_view, 13> calculator_operation_names{
    "Add",     "Subtract",   "Multiply", "Divide",          "AND", "OR", "XOR", "Min", "Max",
    "Average", "Difference", "Copy",     "Transparent-zero"};

/// Combines a (image 1) and b (image 2) pixel by pixel. With `float_result` both become 32-bit float
/// (RGB as ((R + G) + B) / 3) and the result is float; without it the two types must agree. Errors are
/// `Incompatible`: "images differ in size ({}×{} vs {}×{})" and "images differ in type ({} vs {}): use
/// the 32-bit result option". Integer division by zero gives the type's maximum. Any thread.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> calculate_planes(const core::PlaneBuffer& a,
                                                                         const core::PlaneBuffer& b,
                                                                         CalculatorOp op, bool float_result);

/// One plane of an image calculator result: loads plane `index1` of image 1 and plane `index2` of image 2
/// when first asked, and combines them. Holds both source stacks alive; keeps no other state.
class CalculatorPlane final : public core::PlaneProvider {
 public:
  CalculatorPlane(std::uint64_t index1, std::uint64_t index2, core::SharedStack image1,
                  core::SharedStack image2, CalculatorOp op, bool float_result)
      : index1_(index1),
        index2_(index2),
        image1_(std::move(image1)),
        image2_(std::move(image2)),
        op_(op),
        float_result_(float_result) {}

  [[nodiscard]] std::expected<core::SharedPlane, std::string> load() const override;
  /// "{name} of planes {index1 + 1}/{index2 + 1}".
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return image1_->is_lazy() || image2_->is_lazy(); }
  [[nodiscard]] bool cacheable() const override { return true; }

 private:
  std::uint64_t index1_;
  std::uint64_t index2_;
  core::SharedStack image1_;
  core::SharedStack image2_;
  CalculatorOp op_;
  bool float_result_;
};

}  // namespace ij::ops
