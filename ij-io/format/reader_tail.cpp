/*
 * Builds the finished document from the planes a reader describes. finish_reader checks the sizes,
 * then loads the planes now or leaves them behind lazy slots, depending on a byte budget. The
 * stack is then put into channels, slices and frames if a shape was given, and becomes a document.
 * Display metadata goes on last, because it is matched against the channel count of the shaped
 * stack.
 */
#include "ij-io/format/reader_tail.hpp"

#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {

using ij::core::Hyperstack;
using ij::core::ImageDocument;
using ij::core::Lut;
using ij::core::PlaneSlot;
using ij::core::SharedPlane;
using ij::core::SharedStack;
using ij::core::StackDims;

namespace {

IoError stack_error(ij::core::StackError e) { return IoError::stack(std::move(e)); }

// Gives each plane a slot with its own provider. The dimensions put all planes on the slice axis;
// shaped regroups them later.
std::expected<SharedStack, IoError> lazy_stack(const ReaderPlanes& planes) {
  std::vector<PlaneSlot> slots;
  slots.reserve(planes.count);
  for (std::uint64_t i = 0; i < planes.count; ++i) slots.push_back(PlaneSlot::lazy(planes.provider(i)));
  auto stack = Hyperstack::create(
      std::move(slots), StackDims{planes.width, planes.height, 1, planes.count, 1}, planes.pixel_type);
  if (!stack) return std::unexpected(stack_error(std::move(stack).error()));
  return std::move(*stack);
}

std::expected<SharedStack, IoError> eager_stack(const ReaderPlanes& planes) {
  std::vector<SharedPlane> read;
  // A reader that supplies read_all loads the planes itself; for the others a temporary lazy stack
  // is loaded in parallel.
  if (planes.read_all) {
    auto all = planes.read_all();
    if (!all) return std::unexpected(std::move(all).error());
    read = std::move(*all);
  } else {
    auto lazy = lazy_stack(planes);
    if (!lazy) return std::unexpected(std::move(lazy).error());
    auto all = ij::core::load_planes_parallel(**lazy, 0, planes.count);
    lazy->reset();  // the lazy stack removes the planes it cached
    if (!all) return std::unexpected(stack_error(std::move(all).error()));
    read = std::move(*all);
  }
  auto stack = Hyperstack::from_slices(std::move(read));
  if (!stack) return std::unexpected(stack_error(std::move(stack).error()));
  return std::move(*stack);
}

// An explicit plane order takes precedence over the declared counts. Without one, the counts apply
// only if their product matches: 2 channels × 3 slices × 1 frame reshapes 6 planes, while 7 planes
// keep the layout they came with.
std::expected<SharedStack, IoError> shaped(SharedStack stack, const ReaderShape& shape) {
  const std::uint64_t n = stack->plane_count();
  if (!shape.plane_order.empty()) {
    bool identity = true;
    for (std::uint64_t i = 0; i < shape.plane_order.size(); ++i)
      identity = identity && shape.plane_order[i] == i;
    // An identity order is skipped only when it covers the stack; {0, 1, 2} on 5 planes still has
    // to select, since it leaves two out.
    if (identity && shape.channels <= 1 && shape.frames <= 1 && shape.plane_order.size() >= n) return stack;
    auto selected =
        Hyperstack::select_planes(stack, shape.plane_order, shape.channels, shape.slices, shape.frames);
    if (!selected) return std::unexpected(stack_error(std::move(selected).error()));
    return std::move(*selected);
  }
  const auto declared = ij::core::checked_product({shape.channels, shape.slices, shape.frames});
  if (declared && *declared == n && (shape.channels > 1 || shape.frames > 1)) {
    auto reshaped = Hyperstack::reshape(stack, shape.channels, shape.slices, shape.frames);
    if (!reshaped) return std::unexpected(stack_error(std::move(reshaped).error()));
    return std::move(*reshaped);
  }
  return stack;
}

}  // namespace

// The two sizes are tested separately, so a small compressed file that expands past the budget
// does not fit.
bool fits_eager_budget(std::uint64_t decoded_bytes, std::uint64_t file_bytes) noexcept {
  return decoded_bytes <= max_eager_read_bytes && file_bytes <= max_eager_read_bytes;
}

void apply_tiff_metadata(const ImageJMetadata& m, ImageDocument& document) {
  const std::uint64_t channels = document.displays.size();
  document.calibration = m.calibration;
  // A list whose length differs from the channel count is ignored as a whole, and the displays
  // keep the ranges they already had.
  if (m.ranges.size() == channels)
    for (std::uint64_t c = 0; c < channels; ++c) {
      document.displays[c].min = m.ranges[c].min;
      document.displays[c].max = m.ranges[c].max;
    }
  // LUTs need a matching count too, but several channels without a full set get per-channel LUTs;
  // a single channel keeps its own.
  if (m.luts.size() == channels) {
    for (std::uint64_t c = 0; c < channels; ++c) document.displays[c].lut = m.luts[c];
  } else if (channels > 1) {
    for (std::uint64_t c = 0; c < channels; ++c) document.displays[c].lut = Lut::for_channel(c);
  }
  // Unspecified matches neither test and leaves the document's flag as it is.
  if (m.mode == DisplayMode::Composite) document.composite = channels > 1;
  if (m.mode == DisplayMode::NotComposite) document.composite = false;
}

std::expected<ImageDocument, IoError> finish_reader(const ReaderPlanes& planes,
                                                    const std::optional<ReaderShape>& shape,
                                                    const ImageJMetadata& metadata,
                                                    const std::filesystem::path& path) {
  const auto plane_bytes =
      ij::core::checked_product({planes.width, planes.height, ij::core::bytes_per_pixel(planes.pixel_type)});
  const auto total = plane_bytes ? ij::core::checked_mul(*plane_bytes, planes.count) : std::nullopt;
  // An overflowing product arrives as nullopt and is refused along with an empty set, so the
  // budget test below works on a true byte count.
  if (!total || planes.count == 0) return std::unexpected(invalid_volume_dimensions());
  // A single plane is always read at open: there is nothing to gain from a lazy stack of one.
  const bool lazy = planes.count >= 2 && !fits_eager_budget(*total, planes.file_bytes);
  auto stack = lazy ? lazy_stack(planes) : eager_stack(planes);
  if (!stack) return std::unexpected(std::move(stack).error());
  SharedStack result = std::move(*stack);
  if (shape) {
    auto s = shaped(std::move(result), *shape);
    if (!s) return std::unexpected(std::move(s).error());
    result = std::move(*s);
  }
  // A lazily read file shown one channel at a time keeps only that channel's first plane.
  const auto kept = lazy && metadata.mode == DisplayMode::NotComposite
                        ? ImageDocument::FirstPlanes::first_kept
                        : ImageDocument::FirstPlanes::kept;
  auto document = ImageDocument::from_stack(std::move(result), path, kept);
  if (!document) return std::unexpected(stack_error(std::move(document).error()));
  apply_tiff_metadata(metadata, *document);
  return std::move(*document);
}

}  // namespace ij::io
