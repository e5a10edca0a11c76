#include "ij-core/stack.hpp"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "ij-core/cache.hpp"

namespace ij::core {

namespace {

// Shared by every stack, whatever built it; ids are never reused while the process runs.
std::atomic<std::uint64_t> next_stack_id{1};

}  // namespace

std::expected<SharedStack, StackError> Hyperstack::create(std::vector<PlaneSlot> slots, StackDims dims,
                                                          PixelType type) {
  return with_source(std::move(slots), dims, type, nullptr);
}

std::expected<SharedStack, StackError> Hyperstack::with_source(std::vector<PlaneSlot> slots, StackDims dims,
                                                               PixelType type, SharedSliceSource source) {
  if (slots.empty()) return std::unexpected(StackError::empty());
  const auto planes = dims.plane_count();
  if (!planes || *planes != slots.size()) {
    const std::string expected =
        planes ? fmt::format("{} planes", *planes)
               : fmt::format("{}×{}×{} planes (overflowing)", dims.channels, dims.slices, dims.frames);
    return std::unexpected(StackError::mismatch(0, expected, fmt::format("{} loaders", slots.size())));
  }
  return std::make_shared<const Hyperstack>(Key{}, std::move(slots), dims, type, std::move(source));
}

Hyperstack::Hyperstack(Key, std::vector<PlaneSlot> slots, StackDims dims, PixelType type,
                       SharedSliceSource source)
    : slots_(std::move(slots)),
      dims_(dims),
      source_(std::move(source)),
      id_(next_stack_id.fetch_add(1, std::memory_order_relaxed)),
      lazy_(false),
      has_lazy_slot_(false),
      pixel_type_(type) {
  for (const PlaneSlot& slot : slots_) {
    const auto* p = slot.provider();
    if (!p) continue;
    has_lazy_slot_ = true;
    // Providers are asked in slot order until one answers true.
    if (!lazy_ && (*p)->is_lazy()) lazy_ = true;
    if (lazy_) break;
  }
}

Hyperstack::~Hyperstack() {
  if (has_lazy_slot_) PlaneCache::instance().evict_source(id_);
}

std::string Hyperstack::layout_text() const { return core::layout_text(width(), height(), pixel_type_); }

std::expected<SharedPlane, StackError> Hyperstack::plane_at(std::uint64_t index) const {
  if (index >= slots_.size()) return std::unexpected(StackError::out_of_range(index, slots_.size()));
  const PlaneSlot& slot = slots_[index];
  if (const auto* plane = slot.memory_plane()) return *plane;

  const PlaneProvider& provider = **slot.provider();
  PlaneCache& cache = PlaneCache::instance();
  // Looked up for every lazy slot, cacheable or not.
  if (SharedPlane hit = cache.get(id_, index)) return hit;

  auto loaded = provider.load();
  if (!loaded) return std::unexpected(StackError::load(provider.describe(), std::move(loaded).error()));
  SharedPlane plane = std::move(*loaded);
  if (!plane) return std::unexpected(StackError::load(provider.describe(), "the reader produced no plane"));
  if (plane->width() != width() || plane->height() != height() || plane->pixel_type() != pixel_type_)
    return std::unexpected(StackError::mismatch(index, layout_text(), plane->layout_text()));
  if (provider.cacheable()) cache.insert(id_, index, plane);
  return plane;
}

std::expected<SharedPlane, StackError> Hyperstack::plane_at_czt(std::uint64_t c, std::uint64_t z,
                                                                std::uint64_t t) const {
  if (!dims_.contains(c, z, t)) return std::unexpected(StackError::out_of_position(c, z, t));
  return plane_at(dims_.plane_index(c, z, t));
}

SharedPlane Hyperstack::resident_plane(std::uint64_t index) const {
  if (index >= slots_.size()) return nullptr;
  const PlaneSlot& slot = slots_[index];
  if (const auto* plane = slot.memory_plane()) return *plane;
  const PlaneProvider& provider = **slot.provider();
  if (provider.cacheable()) return PlaneCache::instance().get(id_, index);
  return provider.resident_plane();
}

SharedPlane Hyperstack::resident_plane_at(std::uint64_t c, std::uint64_t z, std::uint64_t t) const {
  if (!dims_.contains(c, z, t)) return nullptr;
  return resident_plane(dims_.plane_index(c, z, t));
}

bool Hyperstack::supports_region_reads(std::uint64_t c, std::uint64_t z, std::uint64_t t) const {
  if (!dims_.contains(c, z, t)) return false;
  const std::uint64_t index = dims_.plane_index(c, z, t);
  if (index >= slots_.size()) return false;
  const auto* p = slots_[index].provider();
  return p && (*p)->supports_region_reads();
}

bool region_is_valid(const SelRect& rect, std::uint64_t width, std::uint64_t height, PixelType type) noexcept {
  std::uint64_t right = 0, bottom = 0, bytes = 0;
  return rect.w >= 1 && rect.h >= 1 && !__builtin_add_overflow(rect.x, rect.w, &right) &&
         !__builtin_add_overflow(rect.y, rect.h, &bottom) && right <= width && bottom <= height &&
         !__builtin_mul_overflow(rect.w, rect.h, &bytes) &&
         !__builtin_mul_overflow(bytes, bytes_per_pixel(type), &bytes) && bytes <= max_region_bytes;
}

PlaneBuffer crop_plane(const PlaneBuffer& plane, const SelRect& rect) {
  return plane.visit([&](const auto& src) {
    using T = typename std::decay_t<decltype(src)>::value_type;
    Samples<T> out;
    out.resize(rect.w * rect.h);
    for (std::uint64_t r = 0; r < rect.h; ++r) {
      const auto row = src.row(rect.y + r).subspan(rect.x, rect.w);
      std::memcpy(out.data() + r * rect.w, row.data(), rect.w * sizeof(T));
    }
    return *PlaneBuffer::from_samples<T>(rect.w, rect.h, std::move(out));
  });
}

std::expected<SharedPlane, StackError> Hyperstack::plane_region(std::uint64_t index, const SelRect& rect) const {
  if (!region_is_valid(rect, width(), height(), pixel_type_))
    return std::unexpected(StackError::invalid_region(std::string(region_error_text)));
  if (index >= slots_.size()) return std::unexpected(StackError::out_of_range(index, slots_.size()));
  if (const auto* p = slots_[index].provider()) {
    const PlaneProvider& provider = **p;
    if (auto read = provider.load_region(rect)) {
      if (!*read) return std::unexpected(StackError::load(provider.describe(), std::move(*read).error()));
      SharedPlane plane = std::move(**read);
      if (!plane)
        return std::unexpected(StackError::load(provider.describe(), "the reader produced no region"));
      if (plane->width() != rect.w || plane->height() != rect.h || plane->pixel_type() != pixel_type_)
        return std::unexpected(StackError::mismatch(index, core::layout_text(rect.w, rect.h, pixel_type_),
                                                    plane->layout_text()));
      return plane;
    }
  }
  auto whole = plane_at(index);
  if (!whole) return std::unexpected(std::move(whole).error());
  return crop_plane(**whole, rect).share();
}

std::expected<SharedPlane, StackError> Hyperstack::plane_region_at_czt(std::uint64_t c, std::uint64_t z,
                                                                       std::uint64_t t,
                                                                       const SelRect& rect) const {
  if (!dims_.contains(c, z, t)) return std::unexpected(StackError::out_of_position(c, z, t));
  return plane_region(dims_.plane_index(c, z, t), rect);
}

}  // namespace ij::core
