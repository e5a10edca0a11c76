#pragma once
// Hyperstacks: the pixel content of one image, C channels × Z slices × T frames of planes of one width,
// height and pixel type. Each plane slot holds a plane in memory or a provider that produces it on demand;
// `Hyperstack::plane_at` is the one way to read a whole plane. Stacks are immutable and shared by
// reference count (`SharedStack`); every change builds a new stack with a new identity.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/dims.hpp"
#include "ij-core/sel_rect.hpp"
#include "ij-core/stack_error.hpp"

namespace ij::core {

/// The result of a region read: absent when the provider does not read regions, else the plane of the
/// rectangle's size or an error text.
using RegionRead = std::optional<std::expected<SharedPlane, std::string>>;

/// A plane produced on demand: a file reader, a computed operation, a view onto another stack.
/// Providers are shared and may be called from any thread at any time, concurrently: an implementation
/// keeps no unguarded mutable state, and every `load` allocates its own scratch.
class PlaneProvider {
 public:
  virtual ~PlaneProvider() = default;

  /// Produces the whole plane, which must have the stack's width, height and pixel type, or a whole-sentence
  /// error text (quoted by `plane_at` as "failed to load {describe}: {text}").
  [[nodiscard]] virtual std::expected<SharedPlane, std::string> load() const = 0;
  /// Where the plane comes from, for error messages.
  [[nodiscard]] virtual std::string describe() const = 0;
  /// True when the plane is read from a file, directly or through the stack it is computed from.
  [[nodiscard]] virtual bool is_lazy() const { return true; }
  /// True when `plane_at` may keep loaded planes in the plane cache.
  [[nodiscard]] virtual bool cacheable() const { return true; }
  /// The plane when it is available at once, with no file access and no computation; else null.
  [[nodiscard]] virtual SharedPlane resident_plane() const { return nullptr; }
  /// True when `load_region` reads only the requested rectangle.
  [[nodiscard]] virtual bool supports_region_reads() const { return false; }
  /// Reads one rectangle of the plane; absent ("not supported") by default.
  [[nodiscard]] virtual RegionRead load_region(const SelRect& rect) const {
    (void)rect;
    return std::nullopt;
  }
};

using SharedProvider = std::shared_ptr<const PlaneProvider>;

/// Section axes of `VolumeSliceSource::slice` and orthogonal sections.
enum class SliceAxis : std::uint8_t { XY = 0, XZ = 1, YZ = 2 };

/// A dataset that cuts XY, XZ and YZ sections itself (NIfTI volumes, DICOM series, Zarr arrays).
/// Called from any thread.
class VolumeSliceSource {
 public:
  virtual ~VolumeSliceSource() = default;
  /// The section through `position` along the third axis, for channel c and frame t, limited to `rect` in
  /// section coordinates; or an error text.
  [[nodiscard]] virtual std::expected<SharedPlane, std::string> slice(SliceAxis axis, std::uint64_t position,
                                                                      std::uint64_t c, std::uint64_t t,
                                                                      const SelRect& rect) const = 0;
};

using SharedSliceSource = std::shared_ptr<const VolumeSliceSource>;

/// One entry of a stack: a plane in memory, or a provider that produces it.
struct PlaneSlot {
  struct Memory {
    SharedPlane plane;
  };
  struct Lazy {
    SharedProvider provider;
  };
  std::variant<Memory, Lazy> value;

  [[nodiscard]] static PlaneSlot memory(SharedPlane plane) { return {Memory{std::move(plane)}}; }
  [[nodiscard]] static PlaneSlot lazy(SharedProvider provider) { return {Lazy{std::move(provider)}}; }
  /// The in-memory plane, or null for a lazy slot.
  [[nodiscard]] const SharedPlane* memory_plane() const noexcept {
    const auto* m = std::get_if<Memory>(&value);
    return m ? &m->plane : nullptr;
  }
  /// The provider, or null for a memory slot.
  [[nodiscard]] const SharedProvider* provider() const noexcept {
    const auto* l = std::get_if<Lazy>(&value);
    return l ? &l->provider : nullptr;
  }
};

class Hyperstack;
using SharedStack = std::shared_ptr<const Hyperstack>;

/// The fixed text of an invalid plane region.
inline constexpr std::string_view region_error_text =
    "rectangle is empty, out of bounds, overflowing, or exceeds 64 MiB";
/// The fixed text of an invalid section request.
inline constexpr std::string_view section_error_text =
    "slice rectangle or C/T/fixed position is out of bounds or exceeds 64 MiB";
/// The largest region or section a single read may produce.
inline constexpr std::uint64_t max_region_bytes = 64ull << 20;

class Hyperstack final {
  struct Key {
    explicit Key() = default;
  };

 public:
  /// Builds a stack over `slots`. Fails with `Empty` when there are no slots, and with `Mismatch`
  /// (expected "{C·Z·T} planes", found "{n} loaders") when the slot count differs from C·Z·T or C·Z·T
  /// overflows. In-memory planes are not inspected. The stack gets a fresh identity and no section source;
  /// it is lazy when some lazy slot's provider answers `is_lazy`.
  [[nodiscard]] static std::expected<SharedStack, StackError> create(std::vector<PlaneSlot> slots,
                                                                     StackDims dims, PixelType type);
  /// A stack of the one plane (non-null): C = Z = T = 1, the plane's size and type. Never fails.
  [[nodiscard]] static SharedStack from_plane(SharedPlane plane);
  /// A Z stack (C = T = 1) of the planes, in order, with the first plane's size and type. `Empty` for no
  /// planes; `Mismatch` (list position, first plane's layout, that plane's layout) at the first plane whose
  /// layout text differs from the first's.
  [[nodiscard]] static std::expected<SharedStack, StackError> from_slices(std::vector<SharedPlane> planes);
  /// A channel stack (Z = T = 1), one channel per plane; the checks and errors of `from_slices`.
  [[nodiscard]] static std::expected<SharedStack, StackError> from_channel_planes(
      std::vector<SharedPlane> planes);
  /// `create`, then the stack keeps `source` for its sections.
  [[nodiscard]] static std::expected<SharedStack, StackError> with_source(std::vector<PlaneSlot> slots,
                                                                          StackDims dims, PixelType type,
                                                                          SharedSliceSource source);

  // Derivations. Each result is a new stack with a fresh identity and no section source; it copies no
  // pixels: planes in memory are shared, and lazy planes of the parent are reached through `DerivedPlane`
  // (cacheable providers, so their planes are cached once under the parent's identity) or shared as they
  // are (providers that are not cacheable).

  /// `stack` with `plane` in memory at `index`. `OutOfRange` when index ≥ plane count; `Mismatch`
  /// (index, the stack's layout, the plane's) when the plane's layout differs.
  [[nodiscard]] static std::expected<SharedStack, StackError> with_plane_replaced(const SharedStack& stack,
                                                                                  std::uint64_t index,
                                                                                  SharedPlane plane);
  /// `stack` with `provider` at `index` (not asked for a plane now). `OutOfRange` when index ≥ plane count.
  [[nodiscard]] static std::expected<SharedStack, StackError> with_plane_provider(const SharedStack& stack,
                                                                                  std::uint64_t index,
                                                                                  SharedProvider provider);
  /// Channel c as a stack of its own (C = 1, same Z and T). `Empty` when c ≥ C.
  [[nodiscard]] static std::expected<SharedStack, StackError> channel_stack(const SharedStack& stack,
                                                                            std::uint64_t c);
  /// One stack whose channel k is input k. Every input must have C = 1 and the first input's width, height,
  /// type, Z and T: the first input (the first included) that fails gives `Mismatch` (its position, the
  /// first input's signature "{W}×{H} {type} ×{Z} slices ×{T} frames ×{C} channels", its own). `Empty` for
  /// no inputs.
  [[nodiscard]] static std::expected<SharedStack, StackError> merge_channels(
      std::span<const SharedStack> inputs);
  /// A C × Z × T stack whose plane k is plane indices[k] of `stack`. `Mismatch` (0, "{C·Z·T} planes",
  /// "{n} indices into {N} planes") unless there are exactly C·Z·T indices, each below N.
  [[nodiscard]] static std::expected<SharedStack, StackError> select_planes(
      const SharedStack& stack, std::span<const std::uint64_t> indices, std::uint64_t channels,
      std::uint64_t slices, std::uint64_t frames);
  /// The same planes in the same order under new dimensions. `Mismatch` (0, "{N} planes", "{C}×{Z}×{T} =
  /// {product}") unless C, Z, T ≥ 1 and C·Z·T = N.
  [[nodiscard]] static std::expected<SharedStack, StackError> reshape(const SharedStack& stack,
                                                                      std::uint64_t channels,
                                                                      std::uint64_t slices,
                                                                      std::uint64_t frames);

  Hyperstack(Key, std::vector<PlaneSlot> slots, StackDims dims, PixelType type, SharedSliceSource source);
  /// Removes the stack's planes from the plane cache when it has any lazy slot.
  ~Hyperstack();
  Hyperstack(const Hyperstack&) = delete;
  Hyperstack& operator=(const Hyperstack&) = delete;

  [[nodiscard]] std::uint64_t width() const noexcept { return dims_.width; }
  [[nodiscard]] std::uint64_t height() const noexcept { return dims_.height; }
  [[nodiscard]] std::uint64_t channels() const noexcept { return dims_.channels; }
  [[nodiscard]] std::uint64_t slices() const noexcept { return dims_.slices; }
  [[nodiscard]] std::uint64_t frames() const noexcept { return dims_.frames; }
  [[nodiscard]] const StackDims& dims() const noexcept { return dims_; }
  [[nodiscard]] std::uint64_t plane_count() const noexcept { return slots_.size(); }
  [[nodiscard]] PixelType pixel_type() const noexcept { return pixel_type_; }
  /// The process-wide identity that keys the stack's planes in the plane cache. Never reused.
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  /// Some plane depends on a file (a lazy slot whose provider answered `is_lazy` when the stack was built).
  [[nodiscard]] bool is_lazy() const noexcept { return lazy_; }
  [[nodiscard]] const SharedSliceSource& source() const noexcept { return source_; }
  [[nodiscard]] const std::vector<PlaneSlot>& slots() const noexcept { return slots_; }
  /// "{width}×{height} {type}" of the stack's planes.
  [[nodiscard]] std::string layout_text() const;

  /// The plane at `index`: the plane in memory, else a plane-cache hit, else the provider's load, checked
  /// against the stack's layout and cached when the provider allows. Errors: `OutOfRange`, `Load` (the
  /// provider's text), `Mismatch` (a loaded plane of another layout). Thread-safe; no lock is held while a
  /// provider loads. A cacheable plane is loaded once however many threads ask for it at once: the later
  /// callers wait for the first call's result.
  [[nodiscard]] std::expected<SharedPlane, StackError> plane_at(std::uint64_t index) const;
  /// `plane_at` of c + C·(z + Z·t); `OutOfPosition` when c ≥ C, z ≥ Z or t ≥ T.
  [[nodiscard]] std::expected<SharedPlane, StackError> plane_at_czt(std::uint64_t c, std::uint64_t z,
                                                                    std::uint64_t t) const;
  /// The plane if it is available without file access or computation (memory slot, cache entry, or a
  /// non-cacheable provider's resident plane); null otherwise, also for positions out of range.
  [[nodiscard]] SharedPlane resident_plane_at(std::uint64_t c, std::uint64_t z, std::uint64_t t) const;
  /// The same lookup by plane index; null when the index is out of range.
  [[nodiscard]] SharedPlane resident_plane(std::uint64_t index) const;
  /// Drops plane `index` from the plane cache, also where a derived plane's parent keeps it; whoever holds
  /// the plane keeps a valid one. Nothing for an index out of range, a memory slot, or a provider that is
  /// neither cacheable nor derived.
  void forget_cached_plane(std::uint64_t index) const;
  /// False for positions out of range and memory slots; otherwise the provider's answer.
  [[nodiscard]] bool supports_region_reads(std::uint64_t c, std::uint64_t z, std::uint64_t t) const;

  /// A w × h plane cut from plane `index` (precondition: index < plane count). The rectangle must be
  /// non-empty, inside the plane and at most 64 MiB (`InvalidRegion` otherwise). A provider that reads
  /// regions is asked for the rectangle; otherwise the whole plane is read and the rectangle copied.
  /// Region reads never use or fill the plane cache.
  [[nodiscard]] std::expected<SharedPlane, StackError> plane_region(std::uint64_t index,
                                                                    const SelRect& rect) const;
  /// `plane_region` at (c, z, t); `OutOfPosition` when the position is outside the stack.
  [[nodiscard]] std::expected<SharedPlane, StackError> plane_region_at_czt(std::uint64_t c, std::uint64_t z,
                                                                           std::uint64_t t,
                                                                           const SelRect& rect) const;

  /// The section through `position` along `axis`'s third direction for channel c and frame t, cut to `rect`
  /// in section coordinates: XY is W × H over z, XZ is W × Z over y (row r = slice r), YZ is H × Z over x
  /// (column j = row y = j). `InvalidRegion` with the section text when c, t or the position is outside the
  /// stack or the rectangle is empty, outside the section or above 64 MiB. A stack with a section source
  /// asks the source for every axis; otherwise XZ and YZ are assembled from resident planes first, then
  /// one-row or one-column region reads, then whole planes. Any plane error ends it; sections are not cached.
  [[nodiscard]] std::expected<SharedPlane, StackError> orthogonal_slice(SliceAxis axis,
                                                                        std::uint64_t position,
                                                                        std::uint64_t c, std::uint64_t t,
                                                                        const SelRect& rect) const;

 private:
  // The replacement at `index` and every other slot of `stack` by the slot-sharing rule.
  [[nodiscard]] static std::expected<SharedStack, StackError> with_plane_provider_or_plane(
      const SharedStack& stack, std::uint64_t index, PlaneSlot replacement);

  std::vector<PlaneSlot> slots_;
  StackDims dims_;
  SharedSliceSource source_;
  std::uint64_t id_;
  bool lazy_;
  bool has_lazy_slot_;
  PixelType pixel_type_;
};

/// A provider that stands for plane `index` of `parent` (index below the parent's plane count). Loads go
/// through the parent's `plane_at`, so the plane is cached under the parent's identity and this provider is
/// not cacheable itself; errors nest: "failed to load source plane {index + 1}: {parent's text}".
class DerivedPlane final : public PlaneProvider {
 public:
  DerivedPlane(SharedStack parent, std::uint64_t index) : parent_(std::move(parent)), index_(index) {}

  [[nodiscard]] std::expected<SharedPlane, std::string> load() const override;
  /// "source plane {index + 1}".
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return parent_->is_lazy(); }
  [[nodiscard]] bool cacheable() const override { return false; }
  [[nodiscard]] SharedPlane resident_plane() const override { return parent_->resident_plane(index_); }
  [[nodiscard]] bool supports_region_reads() const override;
  /// Always supported: the parent's `plane_region`.
  [[nodiscard]] RegionRead load_region(const SelRect& rect) const override;

  [[nodiscard]] const SharedStack& parent() const noexcept { return parent_; }
  [[nodiscard]] std::uint64_t index() const noexcept { return index_; }

 private:
  SharedStack parent_;
  std::uint64_t index_;
};

/// Planes first … end − 1 of `stack` in index order, read with `plane_at` on the oneTBB pool, each thread
/// taking the next plane not yet started (so the planes loading at once are neighbours). A plane that
/// another reader of the stack is loading at that moment is left to the end, when it is taken from the
/// cache or its load joined, so the pool's threads go on with planes nobody has started. When a plane
/// fails, the remaining work stops at its next plane and the first error recorded is the result. Returns on
/// the calling thread; an empty list when first ≥ end. An end past the plane count fails at once with
/// `OutOfRange` (index max(first, plane count)), before anything is loaded.
[[nodiscard]] std::expected<std::vector<SharedPlane>, StackError> load_planes_parallel(
    const Hyperstack& stack, std::uint64_t first, std::uint64_t end);
/// `load_planes_parallel`, asking `wanted` (any thread, concurrently) before each plane starts: once it
/// answers false no further plane starts, the planes under way end, and the result is absent.
[[nodiscard]] std::optional<std::expected<std::vector<SharedPlane>, StackError>> load_planes_while(
    const Hyperstack& stack, std::uint64_t first, std::uint64_t end, const std::function<bool()>& wanted);

/// True when `rect` is non-empty, lies inside a width × height plane and its samples fit in 64 MiB.
[[nodiscard]] bool region_is_valid(const SelRect& rect, std::uint64_t width, std::uint64_t height,
                                   PixelType type) noexcept;

/// Copies rows y..y+h−1, columns x..x+w−1 of `plane` into a new plane (precondition: the rectangle lies
/// inside the plane).
[[nodiscard]] PlaneBuffer crop_plane(const PlaneBuffer& plane, const SelRect& rect);

}  // namespace ij::core
