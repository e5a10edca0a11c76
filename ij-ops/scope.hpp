#pragma once
// Processing limited to a selection and to chosen planes. A plane of a scoped result is the source plane
// when it lies outside the scope; otherwise the operation's result, in which every pixel outside the
// selection mask is put back to the source's value, so only the selection changes.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "ij-core/buffer.hpp"
#include "ij-core/selection.hpp"
#include "ij-core/stack.hpp"

namespace ij::ops {

/// "scoped processing of plane {index + 1}": the description of a scoped plane provider.
[[nodiscard]] std::string scoped_plane_description(std::uint64_t index);

/// Checks that a plane is fit for binary morphology: 8-bit with every pixel 0 or 255 (an empty plane
/// passes). Fails with "Plane {index + 1} is not an 8-bit binary mask".
[[nodiscard]] std::expected<void, std::string> check_binary_plane(const core::PlaneBuffer& plane,
                                                                  std::uint64_t index);

/// Puts every pixel of `processed` outside `mask` (outside its rectangle, or byte 0) back to the pixel of
/// `source` at the same position. Fails with "Selection processing must preserve pixel type" when the
/// types differ and "Selection processing must preserve plane size" when the sizes differ. Rows in parallel.
[[nodiscard]] std::expected<core::PlaneBuffer, std::string> restore_outside_mask(
    core::PlaneBuffer processed, const core::PlaneBuffer& source, const core::RoiMask& mask);

/// The processing step of one scoped plane: `apply` computes the processed plane from the source plane
/// and its index (or fails with the operation's display text); `needs_binary_plane` marks binary
/// morphology, which first passes `check_binary_plane`.
struct ScopedStep {
  bool needs_binary_plane = false;
  std::function<std::expected<core::PlaneBuffer, std::string>(const core::PlaneBuffer&, std::uint64_t)> apply;
};

/// Loads plane `index` of `source` processed within a scope: without `step` the source's own plane
/// (shared, not copied); otherwise the binary check when asked, the step, and with `mask` the restore of
/// the pixels outside it. Errors are texts: the source plane's load error, the binary-mask text, the
/// step's text, or the texts of `restore_outside_mask`. Any thread, concurrently for different planes.
[[nodiscard]] std::expected<core::SharedPlane, std::string> load_scoped_plane(const core::Hyperstack& source,
                                                                              std::uint64_t index,
                                                                              const ScopedStep* step,
                                                                              const core::RoiMask* mask);

}  // namespace ij::ops
