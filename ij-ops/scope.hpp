#pragma once
// Processing limited to a selection and to chosen planes, and the document-level application of an
// operation. A plane of a scoped result is the source plane when it lies outside the scope; otherwise the
// operation's result, in which every pixel outside the selection mask is put back to the source's value,
// so only the selection changes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/selection.hpp"
#include "ij-core/stack.hpp"
#include "ij-ops/ops.hpp"

namespace ij::ops {

/// "scoped processing of plane {index + 1}": the description of a scoped plane provider.
[[nodiscard]] std::string scoped_plane_description(std::uint64_t index);

/// Checks that a plane is fit for binary morphology: 8-bit with every pixel 0 or 255 (an empty plane
/// passes). Fails with `NotBinary` "Plane {index + 1} is not an 8-bit binary mask".
[[nodiscard]] std::expected<void, OpError> check_binary_plane(const core::PlaneBuffer& plane,
                                                              std::uint64_t index);

/// Puts every pixel of `processed` outside `mask` (outside its rectangle, or byte 0) back to the pixel of
/// `source` at the same position. Fails with `Incompatible` "Selection processing must preserve pixel type"
/// when the types differ and "Selection processing must preserve plane size" when the sizes differ.
/// Rows in parallel.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> restore_outside_mask(core::PlaneBuffer processed,
                                                                             const core::PlaneBuffer& source,
                                                                             const core::RoiMask& mask);

/// Loads plane `index` of `source` processed within a scope: without `operation` the source's own plane
/// (shared, not copied); otherwise the binary check for `Binary`, `apply_operation` with the index, and with
/// `mask` the restore of the pixels outside it. Errors: the source plane's stack error (`Stack`), the
/// binary-mask error, the operation's error, or those of `restore_outside_mask`. Any thread, concurrently
/// for different planes.
[[nodiscard]] std::expected<core::SharedPlane, OpError> load_scoped_plane(const core::Hyperstack& source,
                                                                          std::uint64_t index,
                                                                          const Operation* operation,
                                                                          const core::RoiMask* mask);

/// One plane of a document processed within a scope: `load_scoped_plane` with its fields, errors as their
/// display texts. Planes outside the scope (no operation) are not cached again and answer the source's
/// resident plane.
class ScopedOpPlane final : public core::PlaneProvider {
 public:
  ScopedOpPlane(core::SharedStack source, std::uint64_t index, std::shared_ptr<const Operation> operation,
                std::shared_ptr<const core::RoiMask> mask)
      : source_(std::move(source)), index_(index), operation_(std::move(operation)), mask_(std::move(mask)) {}

  [[nodiscard]] std::expected<core::SharedPlane, std::string> load() const override;
  [[nodiscard]] std::string describe() const override { return scoped_plane_description(index_); }
  [[nodiscard]] bool is_lazy() const override { return source_->is_lazy(); }
  [[nodiscard]] bool cacheable() const override { return operation_ != nullptr; }
  [[nodiscard]] core::SharedPlane resident_plane() const override;

 private:
  core::SharedStack source_;
  std::uint64_t index_;
  std::shared_ptr<const Operation> operation_;
  std::shared_ptr<const core::RoiMask> mask_;
};

/// Applies one operation per channel (in channel order) to `document` within `scope` and returns the new
/// document, whose stack computes its planes on demand. Geometry and pixel-type changes replace the whole
/// stack (`apply_channel_operations`); other operations give `ScopedOpPlane`s over the source. The result
/// keeps the title, position, channel names (when C is unchanged) and calibration (pixel size adjusted for
/// `Resize` and quarter turns); displays get new default ranges with the old colour tables only for a
/// full-image range-changing operation; selection and scale bar survive unless the geometry or type changed.
/// Errors are texts for the user: the scope checks' texts, `OpError` and `StackError` display texts.
/// Computes only the planes `ImageDocument::from_stack` reads for the default displays. Any thread.
[[nodiscard]] std::expected<core::ImageDocument, std::string> apply_operation_to_document(
    core::ImageDocument document, std::vector<Operation> operations, const ProcessScope& scope);

}  // namespace ij::ops
