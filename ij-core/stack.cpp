#include "ij-core/stack.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "ij-core/cache.hpp"
#include "ij-core/invariant.hpp"
#include "ij-core/numeric.hpp"

namespace ij::core {

namespace {

// Shared by every stack, whatever built it; ids are never reused while the process runs.
std::atomic<std::uint64_t> next_stack_id{1};

// Slot i of `parent` as a derived stack holds it: memory planes shared; cacheable providers through a
// `DerivedPlane`, so the plane is loaded and cached once under the parent's identity whichever stack reads
// it; providers that are not cacheable shared as they are.
PlaneSlot shared_slot(const SharedStack& parent, std::uint64_t i) {
  const PlaneSlot& slot = parent->slots()[i];
  if (slot.memory_plane()) return slot;
  const SharedProvider& provider = *slot.provider();
  if (provider->cacheable()) return PlaneSlot::lazy(std::make_shared<const DerivedPlane>(parent, i));
  return slot;
}

std::vector<PlaneSlot> derived_slots(const SharedStack& parent) {
  std::vector<PlaneSlot> slots;
  slots.reserve(parent->plane_count());
  for (std::uint64_t i = 0; i < parent->plane_count(); ++i)
    slots.push_back(PlaneSlot::lazy(std::make_shared<const DerivedPlane>(parent, i)));
  return slots;
}

// The layout checks shared by `from_slices` and `from_channel_planes`; memory slots of the planes.
std::expected<std::vector<PlaneSlot>, StackError> uniform_slots(std::vector<SharedPlane>& planes) {
  if (planes.empty()) return std::unexpected(StackError::empty());
  const PlaneBuffer& first = *planes[0];
  std::vector<PlaneSlot> slots;
  slots.reserve(planes.size());
  for (std::size_t i = 0; i < planes.size(); ++i) {
    // Compared by value; the texts are made only for the error (a stack may have many small planes).
    const PlaneBuffer& p = *planes[i];
    if (p.width() != first.width() || p.height() != first.height() || p.pixel_type() != first.pixel_type())
      return std::unexpected(StackError::mismatch(i, first.layout_text(), p.layout_text()));
    slots.push_back(PlaneSlot::memory(std::move(planes[i])));
  }
  return slots;
}

// Loads of cacheable planes under way, by (stack id, plane index). A second reader of a plane being loaded
// waits for the first load instead of repeating it: the background copy into memory of a computed stack and a
// save or a view reading it one plane after another would otherwise each compute the same planes. The
// waiting thread blocks rather than joining the load's parallel loops: with few cores the pool has one or
// two workers, and a reader that joined from another thread's arena held the loading thread at the load's
// end until a worker came to that arena, while the one worker kept to another arena's planes.
class LoadsInFlight {
 public:
  struct Load {
    std::mutex mutex;  // guards the fields below; never held across the load
    std::condition_variable ended;
    bool running = false;                                          // a reader is loading the plane now
    std::optional<std::expected<SharedPlane, StackError>> result;  // set by the reader that loaded it
  };

  static LoadsInFlight& instance() {
    // Never destroyed: stacks held by other statics are read during exit.
    static auto* loads = new LoadsInFlight;
    return *loads;
  }

  // The load of the key under way, or a new one.
  std::shared_ptr<Load> join(std::uint64_t stack_id, std::uint64_t index) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Load>& load = loads_[{stack_id, index}];
    if (!load) load = std::make_shared<Load>();
    return load;
  }

  // Whether some thread is loading the key now.
  bool loading(std::uint64_t stack_id, std::uint64_t index) {
    std::lock_guard lock(mutex_);
    return loads_.contains({stack_id, index});
  }

  // Forgets the load once it has ended (a later reader finds the plane in the cache, or loads it anew).
  void leave(std::uint64_t stack_id, std::uint64_t index, const std::shared_ptr<Load>& load) noexcept {
    std::lock_guard lock(mutex_);
    const auto it = loads_.find({stack_id, index});
    if (it != loads_.end() && it->second == load) loads_.erase(it);
  }

 private:
  std::mutex mutex_;  // guards `loads_`; never held across a load
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<Load>> loads_;
};

std::string merge_signature(const Hyperstack& s) {
  return fmt::format("{}\u00D7{} {} \u00D7{} slices \u00D7{} frames \u00D7{} channels", s.width(), s.height(),
                     display_name(s.pixel_type()), s.slices(), s.frames(), s.channels());
}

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

  const auto load_checked = [&]() -> std::expected<SharedPlane, StackError> {
    auto loaded = provider.load();
    if (!loaded) return std::unexpected(StackError::load(provider.describe(), std::move(loaded).error()));
    SharedPlane plane = std::move(*loaded);
    if (!plane) return std::unexpected(StackError::load(provider.describe(), "the reader produced no plane"));
    if (plane->width() != width() || plane->height() != height() || plane->pixel_type() != pixel_type_)
      return std::unexpected(StackError::mismatch(index, layout_text(), plane->layout_text()));
    return plane;
  };
  if (!provider.cacheable()) return load_checked();

  LoadsInFlight& loads = LoadsInFlight::instance();
  const std::shared_ptr<LoadsInFlight::Load> load = loads.join(id_, index);
  {
    std::unique_lock lock(load->mutex);
    // A load that threw leaves the plane to the next reader, this one among them.
    load->ended.wait(lock, [&] { return load->result || !load->running; });
    if (load->result) {
      auto result = *load->result;
      lock.unlock();
      loads.leave(id_, index, load);
      return result;
    }
    load->running = true;
  }
  std::optional<std::expected<SharedPlane, StackError>> result;
  try {
    // Isolated: while the load's own parallel loops wait, this thread runs only their tasks, never another
    // reader's load that could be waiting for this one.
    result = tbb::this_task_arena::isolate([&]() -> std::expected<SharedPlane, StackError> {
      // A load that ended between the lookup above and the join has filled the cache.
      if (SharedPlane hit = cache.get(id_, index)) return hit;
      auto loaded = load_checked();
      if (loaded) cache.insert(id_, index, *loaded);
      return loaded;
    });
  } catch (...) {
    {
      std::scoped_lock lock(load->mutex);
      load->running = false;
    }
    load->ended.notify_all();
    loads.leave(id_, index, load);
    throw;
  }
  {
    std::scoped_lock lock(load->mutex);
    load->result = result;
    load->running = false;
  }
  load->ended.notify_all();
  loads.leave(id_, index, load);
  return std::move(*result);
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

void Hyperstack::forget_cached_plane(std::uint64_t index) const {
  if (index >= slots_.size()) return;
  const SharedProvider* provider = slots_[index].provider();
  if (!provider) return;
  if ((*provider)->cacheable()) {
    PlaneCache::instance().remove(id_, index);
  } else if (const auto* derived = dynamic_cast<const DerivedPlane*>(provider->get())) {
    derived->parent()->forget_cached_plane(derived->index());
  }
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

bool region_is_valid(const SelRect& rect, std::uint64_t width, std::uint64_t height,
                     PixelType type) noexcept {
  const auto right = checked_add(rect.x, rect.w), bottom = checked_add(rect.y, rect.h);
  const auto bytes = checked_product({rect.w, rect.h, bytes_per_pixel(type)});
  return rect.w >= 1 && rect.h >= 1 && right && bottom && *right <= width && *bottom <= height && bytes &&
         *bytes <= max_region_bytes;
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

std::expected<SharedPlane, StackError> Hyperstack::plane_region(std::uint64_t index,
                                                                const SelRect& rect) const {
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

namespace ij::core {

SharedStack Hyperstack::from_plane(SharedPlane plane) {
  const StackDims dims{plane->width(), plane->height(), 1, 1, 1};
  const PixelType type = plane->pixel_type();
  std::vector<PlaneSlot> slots;
  slots.push_back(PlaneSlot::memory(std::move(plane)));
  // One slot for one plane: `create` cannot fail.
  return *create(std::move(slots), dims, type);
}

std::expected<SharedStack, StackError> Hyperstack::from_slices(std::vector<SharedPlane> planes) {
  const std::uint64_t count = planes.size();
  const SharedPlane first = planes.empty() ? nullptr : planes[0];
  auto slots = uniform_slots(planes);
  if (!slots) return std::unexpected(std::move(slots).error());
  return create(std::move(*slots), {first->width(), first->height(), 1, count, 1}, first->pixel_type());
}

std::expected<SharedStack, StackError> Hyperstack::from_channel_planes(std::vector<SharedPlane> planes) {
  const std::uint64_t count = planes.size();
  const SharedPlane first = planes.empty() ? nullptr : planes[0];
  auto slots = uniform_slots(planes);
  if (!slots) return std::unexpected(std::move(slots).error());
  return create(std::move(*slots), {first->width(), first->height(), count, 1, 1}, first->pixel_type());
}

std::expected<SharedStack, StackError> Hyperstack::with_plane_replaced(const SharedStack& stack,
                                                                       std::uint64_t index,
                                                                       SharedPlane plane) {
  if (index >= stack->plane_count())
    return std::unexpected(StackError::out_of_range(index, stack->plane_count()));
  std::string found = plane->layout_text();
  if (found != stack->layout_text())
    return std::unexpected(StackError::mismatch(index, stack->layout_text(), std::move(found)));
  return with_plane_provider_or_plane(stack, index, PlaneSlot::memory(std::move(plane)));
}

std::expected<SharedStack, StackError> Hyperstack::with_plane_provider(const SharedStack& stack,
                                                                       std::uint64_t index,
                                                                       SharedProvider provider) {
  if (index >= stack->plane_count())
    return std::unexpected(StackError::out_of_range(index, stack->plane_count()));
  return with_plane_provider_or_plane(stack, index, PlaneSlot::lazy(std::move(provider)));
}

std::expected<SharedStack, StackError> Hyperstack::with_plane_provider_or_plane(const SharedStack& stack,
                                                                                std::uint64_t index,
                                                                                PlaneSlot replacement) {
  std::vector<PlaneSlot> slots;
  slots.reserve(stack->plane_count());
  for (std::uint64_t i = 0; i < stack->plane_count(); ++i)
    slots.push_back(i == index ? std::move(replacement) : shared_slot(stack, i));
  return create(std::move(slots), stack->dims(), stack->pixel_type());
}

std::expected<SharedStack, StackError> Hyperstack::channel_stack(const SharedStack& stack, std::uint64_t c) {
  if (c >= stack->channels()) return std::unexpected(StackError::empty());
  const StackDims& d = stack->dims();
  std::vector<PlaneSlot> slots;
  slots.reserve(d.slices * d.frames);
  for (std::uint64_t t = 0; t < d.frames; ++t)
    for (std::uint64_t z = 0; z < d.slices; ++z)
      slots.push_back(PlaneSlot::lazy(std::make_shared<const DerivedPlane>(stack, d.plane_index(c, z, t))));
  return create(std::move(slots), {d.width, d.height, 1, d.slices, d.frames}, stack->pixel_type());
}

std::expected<SharedStack, StackError> Hyperstack::merge_channels(std::span<const SharedStack> inputs) {
  if (inputs.empty()) return std::unexpected(StackError::empty());
  const Hyperstack& first = *inputs[0];
  const std::string expected = merge_signature(first);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::string found = merge_signature(*inputs[k]);
    if (inputs[k]->channels() != 1 || found != expected)
      return std::unexpected(StackError::mismatch(k, expected, std::move(found)));
  }
  const std::uint64_t channels = inputs.size();
  const std::uint64_t per_channel = first.slices() * first.frames();
  const auto total = checked_mul(channels, per_channel);
  if (!total) return std::unexpected(StackError::mismatch(0, expected, "a plane count beyond 64 bits"));
  std::vector<PlaneSlot> slots;
  slots.reserve(*total);
  // Plane c + C·(z + Z·t) is plane z + Z·t of input c.
  for (std::uint64_t zt = 0; zt < per_channel; ++zt)
    for (std::uint64_t c = 0; c < channels; ++c)
      slots.push_back(PlaneSlot::lazy(std::make_shared<const DerivedPlane>(inputs[c], zt)));
  return create(std::move(slots), {first.width(), first.height(), channels, first.slices(), first.frames()},
                first.pixel_type());
}

std::expected<SharedStack, StackError> Hyperstack::select_planes(const SharedStack& stack,
                                                                 std::span<const std::uint64_t> indices,
                                                                 std::uint64_t channels, std::uint64_t slices,
                                                                 std::uint64_t frames) {
  const auto wanted = checked_product({channels, slices, frames});
  bool valid = wanted && *wanted == indices.size();
  for (std::size_t k = 0; valid && k < indices.size(); ++k) valid = indices[k] < stack->plane_count();
  if (!valid) {
    const std::string expected =
        wanted ? fmt::format("{} planes", *wanted)
               : fmt::format("{}\u00D7{}\u00D7{} planes (overflowing)", channels, slices, frames);
    return std::unexpected(StackError::mismatch(
        0, expected, fmt::format("{} indices into {} planes", indices.size(), stack->plane_count())));
  }
  std::vector<PlaneSlot> slots;
  slots.reserve(indices.size());
  for (std::uint64_t i : indices)
    slots.push_back(PlaneSlot::lazy(std::make_shared<const DerivedPlane>(stack, i)));
  return create(std::move(slots), {stack->width(), stack->height(), channels, slices, frames},
                stack->pixel_type());
}

std::expected<SharedStack, StackError> Hyperstack::reshape(const SharedStack& stack, std::uint64_t channels,
                                                           std::uint64_t slices, std::uint64_t frames) {
  const auto product = checked_product({channels, slices, frames});
  if (channels == 0 || slices == 0 || frames == 0 || !product || *product != stack->plane_count()) {
    const std::string product_text = product ? std::to_string(*product) : "a product beyond 64 bits";
    return std::unexpected(
        StackError::mismatch(0, fmt::format("{} planes", stack->plane_count()),
                             fmt::format("{}\u00D7{}\u00D7{} = {}", channels, slices, frames, product_text)));
  }
  return create(derived_slots(stack), {stack->width(), stack->height(), channels, slices, frames},
                stack->pixel_type());
}

std::expected<SharedPlane, StackError> Hyperstack::orthogonal_slice(SliceAxis axis, std::uint64_t position,
                                                                    std::uint64_t c, std::uint64_t t,
                                                                    const SelRect& rect) const {
  std::uint64_t section_w = width(), section_h = height(), limit = slices();
  if (axis == SliceAxis::XZ) section_w = width(), section_h = slices(), limit = height();
  if (axis == SliceAxis::YZ) section_w = height(), section_h = slices(), limit = width();
  if (t >= frames() || c >= channels() || position >= limit ||
      !region_is_valid(rect, section_w, section_h, pixel_type_))
    return std::unexpected(StackError::invalid_region(std::string(section_error_text)));

  if (source_) {
    auto plane = source_->slice(axis, position, c, t, rect);
    if (!plane) return std::unexpected(StackError::load("native volume slice", std::move(plane).error()));
    if (!*plane)
      return std::unexpected(StackError::load("native volume slice", "the source produced no plane"));
    const std::string expected = core::layout_text(rect.w, rect.h, pixel_type_);
    std::string found = (*plane)->layout_text();
    if (found != expected) return std::unexpected(StackError::mismatch(0, expected, std::move(found)));
    return std::move(*plane);
  }
  if (axis == SliceAxis::XY) return plane_region_at_czt(c, position, t, rect);

  // The rectangle was checked against the section, so this plane is at most 64 MiB.
  PlaneBuffer out = *PlaneBuffer::for_overwrite(pixel_type_, rect.w, rect.h);
  const std::uint64_t bpp = bytes_per_pixel(pixel_type_);
  std::byte* dst = out.bytes().data();
  for (std::uint64_t r = 0; r < rect.h; ++r) {
    const std::uint64_t z = rect.y + r;
    SharedPlane plane = resident_plane_at(c, z, t);
    bool strip = false;
    if (plane) {
      // Resident planes of providers that are not cacheable come straight from the provider.
      if (plane->width() != width() || plane->height() != height() || plane->pixel_type() != pixel_type_)
        invariant_failure("resident plane does not match its stack");
    } else if (supports_region_reads(c, z, t)) {
      const SelRect strip_rect =
          axis == SliceAxis::XZ ? SelRect{rect.x, position, rect.w, 1} : SelRect{position, rect.x, 1, rect.w};
      auto read = plane_region_at_czt(c, z, t, strip_rect);
      if (!read) return std::unexpected(std::move(read).error());
      plane = std::move(*read);
      strip = true;
    } else {
      auto read = plane_at_czt(c, z, t);
      if (!read) return std::unexpected(std::move(read).error());
      plane = std::move(*read);
    }
    const std::byte* src = plane->bytes().data();
    std::byte* row = dst + r * rect.w * bpp;
    if (strip) {
      // Either strip holds exactly the w samples of the output row, contiguously.
      std::memcpy(row, src, rect.w * bpp);
    } else if (axis == SliceAxis::XZ) {
      std::memcpy(row, src + (position * width() + rect.x) * bpp, rect.w * bpp);
    } else {
      for (std::uint64_t j = 0; j < rect.w; ++j)
        std::memcpy(row + j * bpp, src + ((rect.x + j) * width() + position) * bpp, bpp);
    }
  }
  return std::move(out).share();
}

std::expected<SharedPlane, std::string> DerivedPlane::load() const {
  auto plane = parent_->plane_at(index_);
  if (!plane) return std::unexpected(plane.error().message());
  return std::move(*plane);
}

std::string DerivedPlane::describe() const { return fmt::format("source plane {}", index_ + 1); }

bool DerivedPlane::supports_region_reads() const {
  if (index_ >= parent_->plane_count()) return false;
  const auto* p = parent_->slots()[index_].provider();
  return p && (*p)->supports_region_reads();
}

RegionRead DerivedPlane::load_region(const SelRect& rect) const {
  if (index_ >= parent_->plane_count())
    return std::expected<SharedPlane, std::string>(
        std::unexpected(StackError::out_of_range(index_, parent_->plane_count()).message()));
  auto plane = parent_->plane_region(index_, rect);
  if (!plane) return std::expected<SharedPlane, std::string>(std::unexpected(plane.error().message()));
  return std::expected<SharedPlane, std::string>(std::move(*plane));
}

namespace {

// The planes of `load_planes_parallel` and `load_planes_while`; `wanted` (or null) is asked before each plane
// starts, and `abandoned` tells that it answered false.
std::expected<std::vector<SharedPlane>, StackError> load_planes(const Hyperstack& stack, std::uint64_t first,
                                                                std::uint64_t end,
                                                                const std::function<bool()>* wanted,
                                                                bool& abandoned) {
  if (first >= end) return std::vector<SharedPlane>{};
  // An end past the stack is refused before the result is allocated: its size comes from the caller.
  if (end > stack.plane_count())
    return std::unexpected(
        StackError::out_of_range(std::max<std::uint64_t>(first, stack.plane_count()), stack.plane_count()));
  const std::uint64_t count = end - first;
  std::vector<SharedPlane> planes(count);
  // Planes in memory or in the plane cache are taken on this thread: each costs a handle copy, which
  // threads would only slow by contending for the cache and moving the handles' cache lines between them.
  std::vector<std::uint64_t> missing;
  PlaneCache& cache = PlaneCache::instance();
  const auto& slots = stack.slots();
  for (std::uint64_t i = first; i < end; ++i) {
    const PlaneSlot& slot = slots[i];
    if (const auto* plane = slot.memory_plane())
      planes[i - first] = *plane;
    else if ((*slot.provider())->cacheable() && (planes[i - first] = cache.get(stack.id(), i)))
      continue;
    else
      missing.push_back(i);
  }
  std::atomic<bool> stopped{false}, given_up{false};
  std::mutex error_mutex;  // guards `error`, `error_index` and `deferred`; never held across a load
  std::optional<StackError> error;
  std::uint64_t error_index = UINT64_MAX;
  std::vector<std::uint64_t> deferred;
  // Loads plane i, or leaves it for the end when another reader (a save, a view) is loading it now: this
  // thread goes on to a plane nobody has started instead of waiting there, and when it comes back the plane
  // is in the cache or nearly done. False once the work is to stop.
  const auto load_one = [&](std::uint64_t i, bool may_defer) {
    if (stopped.load(std::memory_order_relaxed)) return false;
    if (wanted && !(*wanted)()) {
      given_up.store(true, std::memory_order_relaxed);
      stopped.store(true, std::memory_order_relaxed);
      return false;
    }
    if (may_defer && (*slots[i].provider())->cacheable() &&
        LoadsInFlight::instance().loading(stack.id(), i)) {
      std::scoped_lock lock(error_mutex);
      deferred.push_back(i);
      return true;
    }
    auto plane = stack.plane_at(i);
    if (!plane) {
      // The lowest failing index of those met is reported, whichever thread met it first.
      std::scoped_lock lock(error_mutex);
      if (i < error_index) {
        error_index = i;
        error = std::move(plane).error();
      }
      stopped.store(true, std::memory_order_relaxed);
      return false;
    }
    planes[i - first] = std::move(*plane);
    return true;
  };
  const std::uint64_t workers = std::min<std::uint64_t>(
      missing.size(), static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  if (workers <= 1) {
    for (std::uint64_t i : missing)
      if (!load_one(i, true)) break;
  } else {
    // Missing planes go out in index order, a short run of neighbours at a time to whichever thread is
    // free, so the planes loading at any moment are neighbours: they share the chunks, frames and file
    // pages of one part of the source (a Zarr chunk spans several planes, and the chunk cache holds only so
    // many), where a split of the range into halves, or fixed strides per thread (a late thread lags),
    // would load planes from far-apart parts. Runs of up to 16 planes take the shared counter once per run
    // and keep the threads' writes to `planes` apart; short loads hand out single planes.
    const std::uint64_t loads = missing.size();
    const std::uint64_t run = std::clamp<std::uint64_t>(loads / (workers * 64), 1, 16);
    std::atomic<std::uint64_t> next{0};
    tbb::parallel_for(
        std::uint64_t{0}, workers,
        [&](std::uint64_t) {
          while (!stopped.load(std::memory_order_relaxed)) {
            const std::uint64_t start = next.fetch_add(run, std::memory_order_relaxed);
            if (start >= loads) return;
            for (std::uint64_t m = start; m < std::min(loads, start + run); ++m)
              if (!load_one(missing[m], true)) return;
          }
        },
        tbb::simple_partitioner{});
  }
  // The planes others were loading: taken from the cache, or joined where a load is still under way.
  std::sort(deferred.begin(), deferred.end());
  for (std::uint64_t i : deferred)
    if (!load_one(i, false)) break;
  abandoned = given_up.load(std::memory_order_relaxed);
  if (error) return std::unexpected(std::move(*error));
  return planes;
}

}  // namespace

std::expected<std::vector<SharedPlane>, StackError> load_planes_parallel(const Hyperstack& stack,
                                                                         std::uint64_t first,
                                                                         std::uint64_t end) {
  bool abandoned = false;
  return load_planes(stack, first, end, nullptr, abandoned);
}

std::optional<std::expected<std::vector<SharedPlane>, StackError>> load_planes_while(
    const Hyperstack& stack, std::uint64_t first, std::uint64_t end, const std::function<bool()>& wanted) {
  bool abandoned = false;
  auto planes = load_planes(stack, first, end, &wanted, abandoned);
  if (abandoned) return std::nullopt;
  return planes;
}

}  // namespace ij::core
