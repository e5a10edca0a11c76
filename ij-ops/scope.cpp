/*
 * Applies operations to chosen planes and pixels of a document, deferring the pixel work wherever
 * it can. apply_operation_to_document validates the request, then either passes the whole stack to
 * apply_channel_operations or lets scoped_stack wrap every source plane in a ScopedOpPlane. Such a
 * plane does its work when loaded: load_scoped_plane fetches the source plane, runs the operation
 * and lets restore_outside_mask undo the change outside the selection. The wrappers hold the
 * source stack, their channel's operation and the one mask by shared pointer, so these outlive the
 * call that built them.
 */
#include "ij-ops/scope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "ij-core/parallel_chunks.hpp"

namespace ij::ops {
namespace {

constexpr std::uint64_t scope_rows_per_task = 32;

OpError not_binary(std::uint64_t index) {
  return OpError::not_binary(fmt::format("Plane {} is not an 8-bit binary mask", index + 1));
}
OpError type_changed() { return OpError::incompatible("Selection processing must preserve pixel type"); }
OpError size_changed() { return OpError::incompatible("Selection processing must preserve plane size"); }

}  // namespace

std::string scoped_plane_description(std::uint64_t index) {
  return fmt::format("scoped processing of plane {}", index + 1);
}

std::expected<void, OpError> check_binary_plane(const core::PlaneBuffer& plane, std::uint64_t index) {
  // get_if gives null for any other pixel type, so the type is settled before a sample is read.
  const auto* a = plane.get_if<std::uint8_t>();
  if (!a) return std::unexpected(not_binary(index));
  const auto s = a->samples();
  // Only the two extreme values pass: a mask that marks its foreground with 1 instead of 255 is
  // refused.
  if (!std::all_of(s.begin(), s.end(), [](std::uint8_t v) { return v == 0 || v == 255; }))
    return std::unexpected(not_binary(index));
  return {};
}

std::expected<core::PlaneBuffer, OpError> restore_outside_mask(core::PlaneBuffer processed,
                                                               const core::PlaneBuffer& source,
                                                               const core::RoiMask& mask) {
  // Besides reporting the mismatch, this check is what makes the unchecked get_if dereference
  // below valid.
  if (processed.pixel_type() != source.pixel_type()) return std::unexpected(type_changed());
  // The scope checks refuse size changes with a selection; a plane of another size here would be read
  // out of bounds, so it is refused as well.
  if (processed.width() != source.width() || processed.height() != source.height())
    return std::unexpected(size_changed());
  // The processed plane was taken by value and is overwritten in place, so restoring needs no
  // third buffer.
  processed.visit([&](auto& out) {
    using T = typename std::decay_t<decltype(out)>::value_type;
    const auto& in = *source.get_if<T>();
    // A task writes only its own rows of `out` and merely reads `in` and `mask`, so the tasks need
    // no lock.
    core::for_ranges(0, out.height(), scope_rows_per_task, [&](core::IndexRange rows) {
      for (std::uint64_t j = rows.begin(); j != rows.end(); ++j) {
        const auto src = in.row(j);
        const auto dst = out.row(j);
        for (std::uint64_t i = 0; i < out.width(); ++i)
          if (!mask.covers(i, j)) dst[i] = src[i];
      }
    });
  });
  return processed;
}

std::expected<core::SharedPlane, OpError> load_scoped_plane(const core::Hyperstack& source,
                                                            std::uint64_t index, const Operation* operation,
                                                            const core::RoiMask* mask) {
  auto plane = source.plane_at(index);
  if (!plane) return std::unexpected(OpError::stack(std::move(plane).error()));
  // A plane outside the scope ends here, before the binary check, so it may hold any values even
  // when the operation is Binary.
  if (!operation) return *plane;
  if (std::holds_alternative<Operation::Binary>(operation->value)) {
    if (auto ok = check_binary_plane(**plane, index); !ok) return std::unexpected(std::move(ok).error());
  }
  // The operation yields a separate buffer while `plane` keeps the source pixels alive; the
  // restore step below still needs them unmodified.
  auto processed = apply_operation(*operation, **plane, index);
  if (!processed) return std::unexpected(std::move(processed).error());
  if (!mask) return std::move(*processed).share();
  auto restored = restore_outside_mask(std::move(*processed), **plane, *mask);
  if (!restored) return std::unexpected(std::move(restored).error());
  return std::move(*restored).share();
}

// Providers report failures as plain text, so the typed OpError is reduced to its message here.
std::expected<core::SharedPlane, std::string> ScopedOpPlane::load() const {
  auto plane = load_scoped_plane(*source_, index_, operation_.get(), mask_.get());
  if (!plane) return std::unexpected(plane.error().message());
  return std::move(*plane);
}

// With an operation the source's resident plane would show unprocessed pixels, so null is answered
// and the caller has to go through load.
core::SharedPlane ScopedOpPlane::resident_plane() const {
  if (operation_) return nullptr;
  return source_->resident_plane(index_);
}

namespace {

bool any_of_class(std::span<const Operation> operations, OperationClass op_class) {
  return std::any_of(operations.begin(), operations.end(),
                     [&](const Operation& op) { return operation_row(op).op_class == op_class; });
}

// The scoped planes of a same-shape result: planes inside the scope's ranges get their channel's operation,
// the others pass through; all share the one rasterised selection.
std::expected<core::SharedStack, std::string> scoped_stack(const core::SharedStack& source,
                                                           std::vector<Operation> operations,
                                                           const ProcessScope& scope) {
  // The entries are indexed by channel below, so there must be one operation for each channel in
  // the scope; the caller runs validate_channel_operations first.
  const auto shared = share_operations(std::move(operations));
  std::shared_ptr<const core::RoiMask> mask;
  // The selection is rasterised once at the stack's size, not once per plane load.
  if (scope.selection) {
    if (auto m = core::to_mask(*scope.selection, source->width(), source->height()))
      mask = std::make_shared<const core::RoiMask>(std::move(*m));
  }
  const core::StackDims& dims = source->dims();
  std::vector<core::PlaneSlot> slots;
  slots.reserve(source->plane_count());
  for (std::uint64_t i = 0; i < source->plane_count(); ++i) {
    const auto p = dims.position(i);
    const bool inside =
        scope.channels.contains(p.c) && scope.slices.contains(p.z) && scope.frames.contains(p.t);
    // A null operation marks a pass-through plane. With channels limited to 1 of a 3-channel
    // stack, the planes of channels 0 and 2 get null and load straight from the source.
    slots.push_back(core::PlaneSlot::lazy(
        std::make_shared<const ScopedOpPlane>(source, i, inside ? shared[p.c] : nullptr, mask)));
  }
  // The result is declared with the source's dimensions and pixel type, so operations that change
  // either must not come this way; the GeometryOrType class is routed elsewhere.
  auto stack = core::Hyperstack::create(std::move(slots), dims, source->pixel_type());
  if (!stack) return std::unexpected(stack.error().message());
  return *stack;
}

}  // namespace

std::expected<core::ImageDocument, std::string> apply_operation_to_document(core::ImageDocument document,
                                                                            std::vector<Operation> operations,
                                                                            const ProcessScope& scope) {
  // What the result keeps of the old document, taken before anything else.
  const std::vector<core::ChannelDisplay> old_displays = document.displays;
  const std::string title = document.display_title();
  const std::uint64_t c = document.c, z = document.z, t = document.t;
  const std::optional<core::Calibration> calibration = document.calibration;
  const bool composite = document.composite;
  // These references point into `document`, which therefore must not be moved as a whole before
  // the end; only its selection and scale bar are moved out, after the last use of `source`.
  const core::SharedStack& source = document.stack;
  const core::StackDims& dims = source->dims();

  const auto covered =
      core::checked_product({scope.channels.length(), scope.slices.length(), scope.frames.length()});
  // An overflowing product leaves `covered` empty and so counts as not full. For 2 channels, 5
  // slices and 1 frame, a scope of 3 slices covers 6 of 10 planes and is not full either.
  const bool full = !scope.selection && covered && covered == dims.plane_count();

  std::optional<std::pair<double, double>> resize_factors;
  bool quarter_turn = false, first_is_apply_range = false;
  if (!operations.empty()) {
    // Only the first channel's operation decides the calibration and display adjustments. These
    // facts are gathered now because `operations` is moved away further down.
    const auto& first = operations.front().value;
    if (const auto* r = std::get_if<Operation::Resize>(&first))
      resize_factors = {static_cast<double>(r->w) / static_cast<double>(dims.width),
                        static_cast<double>(r->h) / static_cast<double>(dims.height)};
    quarter_turn = std::holds_alternative<Operation::Rot90Cw>(first) ||
                   std::holds_alternative<Operation::Rot90Ccw>(first);
    first_is_apply_range = std::holds_alternative<Operation::ApplyRange>(first);
  }

  if (auto ok = validate_channel_operations(scope, dims, operations); !ok)
    return std::unexpected(ok.error().message());

  // Like the facts above, both flags must be computed before the branches below consume the
  // vector.
  const bool geometry = any_of_class(operations, OperationClass::GeometryOrType);
  const bool range_changing = std::any_of(operations.begin(), operations.end(), [](const Operation& op) {
    return operation_row(op).range_changing;
  });
  core::SharedStack stack;
  if (geometry) {
    auto s = apply_channel_operations(source, std::move(operations));
    if (!s) return std::unexpected(s.error().message());
    stack = std::move(*s);
  } else {
    auto s = scoped_stack(source, std::move(operations), scope);
    if (!s) return std::unexpected(std::move(s).error());
    stack = std::move(*s);
  }

  // This gives the new document fresh default displays; the code below decides whether they stay
  // or are replaced by the old ones.
  auto made = core::ImageDocument::from_stack(stack, std::nullopt);
  if (!made) return std::unexpected(made.error().message());
  core::ImageDocument result = std::move(*made);

  if (stack->channels() == source->channels()) result.channel_names = document.channel_names;
  // After a partial or range-preserving change some or all pixels still have their old values, so
  // the old display ranges still apply. Otherwise the new ranges stay and just the colour tables
  // are carried over.
  if (!full || !range_changing) {
    result.displays = old_displays;
    result.composite = composite;
  } else {
    result.copy_channel_luts(old_displays, composite);
  }
  // This has to follow the display choice above, because it overwrites the limits in whichever
  // displays were kept. A 16-bit result is shown from 0 to 65535.
  if (first_is_apply_range && full) {
    const double top = stack->pixel_type() == core::PixelType::U16 ? 65535.0 : 255.0;
    for (auto& d : result.displays) {
      d.min = 0.0;
      d.max = top;
    }
  }
  result.name = title;
  // The result is no longer the content of the file the source came from, so it carries no path.
  result.path.reset();
  if (calibration) {
    core::Calibration cal = *calibration;
    // Physical extent is preserved: a pixel of 0.2 by 0.5 becomes 0.5 by 0.2 after a quarter turn,
    // and shrinking 200 columns to 100 gives factor 0.5, so a pixel width of 0.25 becomes 0.5.
    if (quarter_turn) {
      std::swap(cal.pixel_width, cal.pixel_height);
    } else if (resize_factors) {
      cal.pixel_width /= resize_factors->first;
      cal.pixel_height /= resize_factors->second;
    }
    result.calibration = std::move(cal);
  }
  result.c = c;
  result.z = z;
  result.t = t;
  // Selection and scale bar belong to the old pixel grid, so they are carried over only when that
  // grid is unchanged.
  if (!geometry) {
    result.selection = std::move(document.selection);
    result.scale_bar = std::move(document.scale_bar);
  }
  return result;
}

}  // namespace ij::ops
