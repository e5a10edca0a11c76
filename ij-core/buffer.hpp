#pragma once
// Pixel types and the plane value. A plane is one 2-D array of a single pixel type, stored row by row
// from the top, each row left to right, with no padding: sample (x, y) is the (y·width + x)-th sample.
// Planes are built once (by a reader, an operation or a derivation) and then shared immutably through
// `SharedPlane`; an edit builds a new plane.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ij-core/numeric.hpp"
#include "ij-core/stack_error.hpp"

namespace ij::core {

/// The four pixel types; the codes are stored and compared directly.
enum class PixelType : std::uint8_t { U8 = 0, U16 = 1, F32 = 2, Rgb = 3 };

/// 1, 2, 4 or 3.
[[nodiscard]] constexpr std::uint64_t bytes_per_pixel(PixelType t) noexcept {
  constexpr std::uint64_t table[] = {1, 2, 4, 3};
  return table[static_cast<std::size_t>(t)];
}

/// "8-bit", "16-bit", "32-bit float" or "RGB": the type's text wherever a type is printed.
[[nodiscard]] std::string_view display_name(PixelType t) noexcept;

/// One RGB sample: red, green, blue, three bytes with no padding.
struct Rgb8 {
  std::uint8_t r, g, b;
  friend constexpr bool operator==(Rgb8, Rgb8) = default;
};
static_assert(sizeof(Rgb8) == 3 && std::is_trivially_default_constructible_v<Rgb8>);

/// The sample type of each pixel type, and back.
template <PixelType P>
struct SampleOf;
template <>
struct SampleOf<PixelType::U8> {
  using type = std::uint8_t;
};
template <>
struct SampleOf<PixelType::U16> {
  using type = std::uint16_t;
};
template <>
struct SampleOf<PixelType::F32> {
  using type = float;
};
template <>
struct SampleOf<PixelType::Rgb> {
  using type = Rgb8;
};
template <PixelType P>
using sample_t = typename SampleOf<P>::type;

template <class T>
inline constexpr PixelType pixel_type_of = PixelType::U8;
template <>
inline constexpr PixelType pixel_type_of<std::uint16_t> = PixelType::U16;
template <>
inline constexpr PixelType pixel_type_of<float> = PixelType::F32;
template <>
inline constexpr PixelType pixel_type_of<Rgb8> = PixelType::Rgb;

template <class T>
concept Sample = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                 std::is_same_v<T, float> || std::is_same_v<T, Rgb8>;

// Builds under AddressSanitizer (as GCC and Clang each say so) take large sample arrays from the
// sanitizer's allocator, so that it sees their overruns, uses after release and leaks.
#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif

/// Sample arrays of at least this many bytes get storage of their own that starts on a 2 MiB boundary and
/// carries the transparent huge-page advice, so a fresh plane is faulted in 2 MiB at a time rather than
/// 4 KiB at a time. The storage ends at the requested size rounded up to the page, so a plane still takes
/// what its byte size says.
inline constexpr std::size_t large_sample_bytes = std::size_t{2} << 20;

/// Storage for `bytes` ≥ `large_sample_bytes` as above; throws `std::bad_alloc` when there is none.
[[nodiscard]] void* allocate_large_samples(std::size_t bytes);
/// Takes the huge-page advice back from the whole pages of `storage` (from `allocate_large_samples`), for
/// a plane that one file read fills and that is then read a few times: a fresh 2 MiB page is cleared whole
/// inside the read, out of the cache, before the read's copy writes it again, which costs a fresh plane
/// about twice what small pages cleared just ahead of the copy do. Pages already present stay as they are;
/// storage kept for reuse gets the advice again when it is handed out.
void advise_small_pages(std::span<std::byte> storage) noexcept;
/// Which later allocations released large storage may serve.
enum class KeptReuse : std::uint8_t {
  similar_size,  ///< one of its size first, else one of at least half its size (the rest is given back)
  same_size,     ///< only one of exactly its size: a producer that takes one size again and again (the
                 ///< pictures of a view) must not find its storage cut up by arrays of other sizes
};

/// Gives back storage from `allocate_large_samples` of the same size. Recent storage is kept for reuse by
/// a later allocation as `reuse` says (its old samples are not cleared), within an eighth of the memory.
void release_large_samples(void* p, std::size_t bytes, KeptReuse reuse = KeptReuse::similar_size) noexcept;
/// Unmaps the storage kept for reuse, so the next large arrays are fresh mappings again.
void forget_kept_samples() noexcept;
/// How many bytes of released storage are kept for reuse now (for tests and diagnostics).
[[nodiscard]] std::size_t kept_sample_bytes() noexcept;

/// Sample arrays from this many bytes up to `large_sample_bytes` are blocks cut from shared slabs of whole
/// 2 MiB pages with the huge-page advice (eight or more blocks of one size per slab), so that many small
/// planes made at once, as a parallel load of a volume makes them, are faulted in 2 MiB at a time too.
inline constexpr std::size_t medium_sample_bytes = std::size_t{64} << 10;

/// A block of at least `bytes` (below `large_sample_bytes`) as above; throws `std::bad_alloc` when there is
/// none. Blocks given back are reused by the next request of the same rounded size (their old samples are
/// not cleared); a slab whose blocks are all given back goes to `release_large_samples`.
[[nodiscard]] void* allocate_medium_samples(std::size_t bytes);
/// Gives back a block from `allocate_medium_samples` of the same size.
void release_medium_samples(void* p, std::size_t bytes) noexcept;

/// An allocator that leaves trivial samples uninitialised on resize, so a decoder that overwrites every
/// sample does not pay for zeroing first; large arrays come from `allocate_large_samples`, medium ones from
/// `allocate_medium_samples`.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  [[nodiscard]] T* allocate(std::size_t n) {
    if (n >= large_sample_bytes / sizeof(T)) {
      if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
      return static_cast<T*>(allocate_large_samples(n * sizeof(T)));
    }
    if (n >= medium_sample_bytes / sizeof(T)) return static_cast<T*>(allocate_medium_samples(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n >= large_sample_bytes / sizeof(T)) return release_large_samples(p, n * sizeof(T));
    if (n >= medium_sample_bytes / sizeof(T)) return release_medium_samples(p, n * sizeof(T));
    std::allocator<T>::deallocate(p, n);
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// The storage of one plane's samples.
template <Sample T>
using Samples = std::vector<T, DefaultInitAllocator<T>>;

/// A width × height array of samples of one type, rows top to bottom, no padding. The samples are its own,
/// or lie in storage shared with the other planes of a `PlaneRun`; a copy always has samples of its own.
template <Sample T>
class PixelArray {
 public:
  using value_type = T;

  PixelArray(const PixelArray& other)
      : width_(other.width_),
        height_(other.height_),
        own_(other.view_.begin(), other.view_.end()),
        view_(own_) {}
  PixelArray(PixelArray&& other) noexcept
      : width_(other.width_),
        height_(other.height_),
        own_(std::move(other.own_)),
        view_(std::exchange(other.view_, {})) {}
  PixelArray& operator=(const PixelArray& other) {
    if (this != &other) *this = PixelArray(other);
    return *this;
  }
  PixelArray& operator=(PixelArray&& other) noexcept {
    width_ = other.width_;
    height_ = other.height_;
    own_ = std::move(other.own_);
    view_ = std::exchange(other.view_, {});
    return *this;
  }
  ~PixelArray() = default;

  [[nodiscard]] std::uint64_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint64_t height() const noexcept { return height_; }
  [[nodiscard]] std::span<const T> samples() const noexcept { return view_; }
  [[nodiscard]] std::span<T> samples() noexcept { return view_; }
  /// Row y (precondition: y < height).
  [[nodiscard]] std::span<const T> row(std::uint64_t y) const noexcept {
    return std::span<const T>(view_).subspan(y * width_, width_);
  }
  [[nodiscard]] std::span<T> row(std::uint64_t y) noexcept { return view_.subspan(y * width_, width_); }
  /// Sample (x, y) (precondition: x < width, y < height).
  [[nodiscard]] const T& at(std::uint64_t x, std::uint64_t y) const noexcept { return view_[y * width_ + x]; }
  [[nodiscard]] T& at(std::uint64_t x, std::uint64_t y) noexcept { return view_[y * width_ + x]; }

 private:
  friend class PlaneBuffer;
  PixelArray(std::uint64_t width, std::uint64_t height, Samples<T> samples)
      : width_(width), height_(height), own_(std::move(samples)), view_(own_) {}
  // Over samples owned elsewhere, which outlive the array.
  PixelArray(std::uint64_t width, std::uint64_t height, std::span<T> shared)
      : width_(width), height_(height), view_(shared) {}

  std::uint64_t width_;
  std::uint64_t height_;
  Samples<T> own_;     // empty when the samples are shared
  std::span<T> view_;  // the samples: all of own_, or the shared ones
};

/// The result of reading one pixel.
struct PixelValue {
  struct Gray {
    double value;  ///< the sample converted exactly; a float NaN stays NaN
  };
  struct Rgb {
    std::uint8_t r, g, b;
    friend constexpr bool operator==(Rgb, Rgb) = default;
  };
  struct OutOfBounds {};
  std::variant<Gray, Rgb, OutOfBounds> value;
};

class PlaneBuffer;
/// The shared, immutable handle by which planes travel between stacks, the cache and workers.
using SharedPlane = std::shared_ptr<const PlaneBuffer>;

/// One plane: a tagged union with one variant per pixel type (the variant index is the type's code).
class PlaneBuffer {
 public:
  using Variant =
      std::variant<PixelArray<std::uint8_t>, PixelArray<std::uint16_t>, PixelArray<float>, PixelArray<Rgb8>>;

  /// A plane with every sample 0 (RGB 0, 0, 0). Fails with `Mismatch` when width × height × bytes per
  /// pixel overflows 64 bits. Budgets are the caller's to check before asking.
  [[nodiscard]] static std::expected<PlaneBuffer, StackError> zeros(PixelType type, std::uint64_t width,
                                                                    std::uint64_t height);
  /// A plane whose samples are left unset, for a producer that writes every sample. Same errors as `zeros`.
  [[nodiscard]] static std::expected<PlaneBuffer, StackError> for_overwrite(PixelType type,
                                                                            std::uint64_t width,
                                                                            std::uint64_t height);
  /// A plane over the given samples. Fails with `Mismatch` when their count is not width × height.
  template <Sample T>
  [[nodiscard]] static std::expected<PlaneBuffer, StackError> from_samples(std::uint64_t width,
                                                                           std::uint64_t height,
                                                                           Samples<T> samples);
  /// Same, copying from any contiguous range of samples.
  template <Sample T>
  [[nodiscard]] static std::expected<PlaneBuffer, StackError> copy_of(std::uint64_t width,
                                                                      std::uint64_t height,
                                                                      std::span<const T> samples) {
    return from_samples<T>(width, height, Samples<T>(samples.begin(), samples.end()));
  }

  [[nodiscard]] PixelType pixel_type() const noexcept { return static_cast<PixelType>(v_.index()); }
  [[nodiscard]] std::uint64_t width() const noexcept;
  [[nodiscard]] std::uint64_t height() const noexcept;
  /// width × height × bytes per pixel: what the plane cache charges for it.
  [[nodiscard]] std::uint64_t byte_size() const noexcept {
    return width() * height() * bytes_per_pixel(pixel_type());
  }
  /// "{width}×{height} {display name}", e.g. "512×512 16-bit"; two layouts are compatible exactly when
  /// these texts are equal.
  [[nodiscard]] std::string layout_text() const;
  /// The pixel at column x, row y; `OutOfBounds` when x ≥ width or y ≥ height.
  [[nodiscard]] PixelValue pixel_value(std::uint64_t x, std::uint64_t y) const noexcept;

  /// The samples as bytes in host order (little-endian on every supported machine).
  [[nodiscard]] std::span<const std::byte> bytes() const noexcept;
  [[nodiscard]] std::span<std::byte> bytes() noexcept;

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] Variant& variant() noexcept { return v_; }
  /// The typed array when the plane holds samples of type T, else null.
  template <Sample T>
  [[nodiscard]] const PixelArray<T>* get_if() const noexcept {
    return std::get_if<PixelArray<T>>(&v_);
  }
  template <Sample T>
  [[nodiscard]] PixelArray<T>* get_if() noexcept {
    return std::get_if<PixelArray<T>>(&v_);
  }
  /// Calls f with the typed array: dispatch on the pixel type once, outside any per-pixel loop.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), v_);
  }

  /// Moves the plane into a shared handle.
  [[nodiscard]] SharedPlane share() && { return std::make_shared<const PlaneBuffer>(std::move(*this)); }

 private:
  friend class PlaneRun;
  explicit PlaneBuffer(Variant v) : v_(std::move(v)) {}
  // A plane over width × height samples of `type` at `samples`, owned elsewhere.
  static PlaneBuffer over_shared(PixelType type, std::uint64_t width, std::uint64_t height,
                                 std::byte* samples);
  template <Sample T>
  static PixelArray<T> make_array(std::uint64_t w, std::uint64_t h, Samples<T> s) {
    return PixelArray<T>(w, h, std::move(s));
  }

  Variant v_;
};

/// Planes of one layout made together, for a reader of many small pages: the samples of all planes of the
/// run lie back to back in one allocation and their plane values in another, so neither is paid per plane.
/// Each plane travels as an aliasing `SharedPlane`, and the run's storage lives while any of its planes
/// does; runs hold at most `max_plane_run_bytes` of samples, so one plane kept alone keeps no more than
/// that, as a block of a medium slab keeps its slab. Fill a plane through `bytes` before its handle is
/// handed out: the planes are immutable from then on.
class PlaneRun {
 public:
  /// Samples of one run at most; planes larger than `max_run_plane_bytes` are not grouped.
  static constexpr std::uint64_t max_plane_run_bytes = large_sample_bytes;
  static constexpr std::uint64_t max_run_plane_bytes = medium_sample_bytes;

  /// How many planes of `plane_bytes` (≥ 1) one run holds: 1 past `max_run_plane_bytes`.
  [[nodiscard]] static std::uint64_t planes_per_run(std::uint64_t plane_bytes) noexcept {
    return plane_bytes > max_run_plane_bytes ? 1 : max_plane_run_bytes / plane_bytes;
  }
  /// `count` planes of width × height, samples unset. `Mismatch` when a plane's byte size overflows, is
  /// zero, or `count` is zero or more than `planes_per_run` allows.
  [[nodiscard]] static std::expected<PlaneRun, StackError> for_overwrite(PixelType type, std::uint64_t width,
                                                                         std::uint64_t height,
                                                                         std::uint64_t count);

  [[nodiscard]] std::uint64_t size() const noexcept;
  /// The samples of planes `first` … `first + count - 1` as bytes, back to back (precondition: within the
  /// run). Distinct planes may be filled from different threads at once.
  [[nodiscard]] std::span<std::byte> bytes(std::uint64_t first, std::uint64_t count = 1) noexcept;
  /// The handle of plane `index` (< size), sharing the run's storage.
  [[nodiscard]] SharedPlane share(std::uint64_t index) const;

 private:
  struct Storage;
  explicit PlaneRun(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}
  std::shared_ptr<Storage> storage_;
};

/// "{width}×{height} {display name}" for any width, height and type.
[[nodiscard]] std::string layout_text(std::uint64_t width, std::uint64_t height, PixelType type);

template <Sample T>
std::expected<PlaneBuffer, StackError> PlaneBuffer::from_samples(std::uint64_t width, std::uint64_t height,
                                                                 Samples<T> samples) {
  const auto count = checked_mul(width, height);
  if (!count || *count != samples.size())
    return std::unexpected(StackError::mismatch(0, core::layout_text(width, height, pixel_type_of<T>),
                                                std::to_string(samples.size()) + " samples"));
  return PlaneBuffer(Variant(make_array<T>(width, height, std::move(samples))));
}

}  // namespace ij::core
