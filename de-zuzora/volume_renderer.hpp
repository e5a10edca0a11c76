#pragma once
// The GPU volume renderer: a multi-channel scalar volume uploaded once, then drawn as a maximum-intensity
// projection or a lit surface by a Vulkan compute ray caster, one frame per camera. Frames are read back as
// RGBA bytes or kept on the GPU in a texture that another Vulkan user of the same device samples.
//
// No Vulkan header is needed by callers: the handles are the Vulkan types, declared opaquely here.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "de-zuzora/render_error.hpp"
#include "de-zuzora/shaders/cast_rules.h"

typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkDevice_T* VkDevice;
typedef struct VkQueue_T* VkQueue;
typedef struct VkImage_T* VkImage;
typedef struct VkImageView_T* VkImageView;

namespace zuzora {

/// Upload limits: each grid extent, the channel count and the samples of all channels together.
inline constexpr std::uint64_t max_volume_extent = 4096;
inline constexpr std::uint64_t max_volume_channels = 256;
inline constexpr std::uint64_t max_volume_samples = 67'108'864;
/// Output limit of one frame, in pixels.
inline constexpr std::uint64_t max_output_pixels = 16'777'216;
/// The buffer limits of a renderer's own device are the device's, capped at this many bytes.
inline constexpr std::uint64_t max_native_buffer_bytes = 268'435'456;
/// Sample cap of one ray in interactive frames.
inline constexpr std::uint32_t interactive_ray_samples = 256;

/// The view of a frame. All angles in radians.
struct Camera {
  /// Quaternion (x, y, z, w); when present it defines the view and need not be normalised.
  std::optional<std::array<float, 4>> orientation;
  /// Rotation about the vertical axis; with `pitch` it defines the view when `orientation` is absent.
  float yaw = 0.0f;
  /// Rotation about the horizontal axis.
  float pitch = 0.0f;
  /// Magnification, > 0; 1 frames the whole box with a margin. Framing clamps it to 0.01..100.
  float zoom = 1.0f;
  /// Translation of the view in fractions of the displayed width and height.
  std::array<float, 2> pan{0.0f, 0.0f};

  /// The camera turned by `angle` about the screen's vertical axis through the box centre; unchanged for
  /// an infinite or NaN angle. The result always carries an orientation.
  [[nodiscard]] Camera rotated(float angle) const;
};

enum class RenderMode : std::uint8_t { Mip, Surface };

/// 2 is full quality (settled views, movie frames); any other value is interactive.
using RenderQuality = std::uint8_t;
inline constexpr RenderQuality full_quality = 2;

/// Read-only float samples shared with their owner, whatever container holds them, so a caller's arrays
/// reach the upload without a copy.
class SharedSamples {
 public:
  SharedSamples() = default;
  /// Any shared container of contiguous floats (`data()`, `size()`); it stays alive while this is held.
  template <class Container>
  SharedSamples(std::shared_ptr<Container> owner)  // NOLINT(google-explicit-constructor): a view of it
      : values_(owner ? std::span<const float>(owner->data(), owner->size()) : std::span<const float>()),
        owner_(std::move(owner)) {}

  explicit operator bool() const { return owner_ != nullptr; }
  [[nodiscard]] const float* data() const { return values_.data(); }
  [[nodiscard]] std::size_t size() const { return values_.size(); }
  [[nodiscard]] float operator[](std::size_t i) const { return values_[i]; }
  [[nodiscard]] std::span<const float> values() const { return values_; }

 private:
  std::span<const float> values_;
  std::shared_ptr<const void> owner_;
};

/// One channel handed to the upload.
struct VolumeChannel {
  /// X·Y·Z samples, index (z·Y + y)·X + x.
  SharedSamples samples;
  /// 256 RGB entries, entry i at bytes 3i, 3i + 1, 3i + 2.
  std::array<std::uint8_t, 768> lut{};
  float window_min = 0.0f;
  float window_max = 0.0f;
};

/// A volume handed to the upload, which takes ownership of it.
struct VolumeInput {
  /// 1 to 256 channels, in display order.
  std::vector<VolumeChannel> channels;
  std::uint64_t x = 0, y = 0, z = 0;
  /// Physical size of one sample step along x, y, z; finite and > 0.
  std::array<float, 3> spacing{1.0f, 1.0f, 1.0f};
};

/// The per-channel record the programs read: (window minimum, window maximum, surface colour as the float
/// of R + 256·G + 65536·B, 0) and the LUT packed as R + 256·G + 65536·B + 0xFF000000.
struct Style {
  std::array<float, 4> range{};
  std::array<std::uint32_t, 256> lut{};
};
static_assert(sizeof(Style) == 1040);

/// The uniform record of one frame, laid out as the programs declare it.
struct Params {
  std::array<std::uint32_t, 4> dims{};   ///< X, Y, Z, channel count
  std::array<std::uint32_t, 4> image{};  ///< width, height, mode bits, X + Y + Z + 3
  std::array<float, 4> right{};          ///< screen-right unit vector; w: displayed width
  std::array<float, 4> down{};           ///< screen-down unit vector; w: displayed height
  std::array<float, 4> forward{};        ///< viewing direction; w: sample cap of one ray
  std::array<float, 4> half_extent{};    ///< half box sides (longest 1 in all); w: storage code
  std::array<float, 4> pan{};            ///< xy: screen-plane translation in viewport fractions
};
static_assert(sizeof(Params) == 112);

/// Mode bits of `Params::image[2]`, as the ray-casting program reads them.
inline constexpr std::uint32_t mode_surface = cast::mode_surface;
inline constexpr std::uint32_t mode_full_quality = cast::mode_full_quality;

/// How the uploaded samples are stored; the value is the storage code the programs read.
enum class SampleStorage : std::uint8_t { Buffer = 0, ScalarTexture = 1, ByteAtlas = 2 };

struct FramePlan {
  Params params;
  /// width·height·4.
  std::uint64_t bytes = 0;
};

/// A frame read back: width·height·4 bytes, rows top to bottom, each pixel R, G, B, A with A = 255.
struct Pixels {
  std::vector<std::uint8_t> rgba;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

/// A frame texture on the renderer's device: 2-D R8G8B8A8_UNORM, one level, usages transfer source,
/// sampled, storage and colour attachment, left in VK_IMAGE_LAYOUT_GENERAL with the frame complete.
/// Destroyed when the last reference goes.
class SharedTexture {
 public:
  virtual ~SharedTexture() = default;
  [[nodiscard]] virtual VkImage image() const noexcept = 0;
  [[nodiscard]] virtual VkImageView view() const noexcept = 0;
};

/// A frame kept on the GPU; the renderer keeps its own reference and the next frame of the same size
/// overwrites the same texture.
struct Shared {
  std::shared_ptr<const SharedTexture> texture;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

using VolumeFrame = std::variant<Pixels, Shared>;

/// A device that another Vulkan user already made, lent to the renderer.
struct SharedDevice {
  VkInstance instance = nullptr;
  VkPhysicalDevice physical_device = nullptr;
  VkDevice device = nullptr;
  /// A queue of `queue_family`, which must support compute.
  VkQueue queue = nullptr;
  std::uint32_t queue_family = 0;
  /// Kept by the renderer and everything it hands out, so the device outlives them.
  std::shared_ptr<void> keep_alive;
  /// Locked around every submission and wait on the queue when the owner submits from another thread too.
  std::shared_ptr<std::mutex> queue_mutex;
  /// Caps that the owner applies to the device's own buffer limits (largest buffer, largest storage binding).
  std::uint64_t max_buffer_bytes = UINT64_MAX;
  std::uint64_t max_storage_binding_bytes = UINT64_MAX;
};

/// The device limits that uploads and frames are checked against.
struct DeviceLimits {
  std::uint64_t max_texture_2d = 0;
  std::uint64_t max_texture_3d = 0;
  std::uint64_t max_buffer_bytes = 0;
  std::uint64_t max_storage_binding_bytes = 0;
  /// Workgroups per dispatch in each of x and y.
  std::uint64_t max_dispatch = 0;
};

/// The renderer: device and queue, the two compute programs, the camera buffer, a sampler, at most one
/// uploaded volume and cached frame targets. Used by one thread at a time; it may move between threads.
class VolumeRenderer {
 public:
  /// Builds the renderer on a lent device: the programs, camera buffer and sampler. Fails with `Shader`
  /// when the device rejects a program.
  [[nodiscard]] static std::expected<VolumeRenderer, RenderError> create(const SharedDevice& device);

  VolumeRenderer(VolumeRenderer&&) noexcept;
  VolumeRenderer& operator=(VolumeRenderer&&) noexcept;
  ~VolumeRenderer();

  /// Drops the uploaded volume and both frame targets; the upload counter stays.
  void release_volume();

  [[nodiscard]] const DeviceLimits& limits() const noexcept;
  /// Number of successful uploads since creation; the generation of the uploaded volume.
  [[nodiscard]] std::uint64_t upload_count() const noexcept;
  /// The storage of the uploaded volume; none without one.
  [[nodiscard]] std::optional<SampleStorage> uploaded_storage() const noexcept;
  /// Bytes of the cached readback target; 0 without one.
  [[nodiscard]] std::uint64_t readback_capacity_bytes() const noexcept;
  /// Device memory allocations the renderer has made since creation.
  [[nodiscard]] std::uint64_t device_allocation_count() const noexcept;
  /// How long a frame may take before it is given up (`ReadbackTimeout`, or `Context` for a shared frame);
  /// five seconds unless set.
  void set_frame_deadline(std::chrono::nanoseconds deadline) noexcept;
  [[nodiscard]] std::chrono::nanoseconds frame_deadline() const noexcept;
  /// Output rows the ray casting has run over since creation; a frame given up counts the rows it cast.
  [[nodiscard]] std::uint64_t rows_cast() const noexcept;
  /// Whether the volumes uploaded from now on are cast by the same program as native code on the host's
  /// cores, their samples kept in host memory, instead of on the device. On by default when the device is
  /// the CPU itself (a software driver), where it is many times faster; a volume already uploaded keeps
  /// the way it was uploaded with.
  void set_host_casting(bool host) noexcept;
  [[nodiscard]] bool host_casting() const noexcept;
  /// Whether the uploaded volume's frames are cast on the host; false without a volume.
  [[nodiscard]] bool casts_on_host() const noexcept;

  struct Impl;

 private:
  explicit VolumeRenderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend std::expected<VolumeRenderer, RenderError> create_native_renderer();
  friend std::expected<void, RenderError> upload_volume_texture(VolumeRenderer&, VolumeInput);
  friend std::expected<void, RenderError> set_channel_style(VolumeRenderer&, std::uint64_t, const Style&);
  friend std::expected<FramePlan, RenderError> prepare_volume_frame(const VolumeRenderer&, bool,
                                                                    const Camera&, std::uint64_t,
                                                                    std::uint64_t, RenderQuality, bool);
  friend std::expected<Pixels, RenderError> render_volume_frame(VolumeRenderer&, bool, const Camera&,
                                                                std::uint64_t, std::uint64_t, RenderQuality);
  friend std::expected<Shared, RenderError> render_shared_frame(VolumeRenderer&, bool, const Camera&,
                                                                std::uint64_t, std::uint64_t, RenderQuality);
  friend void discard_shared_target(VolumeRenderer&);
};

/// Builds a renderer on a Vulkan device of its own: the best compute device (a discrete GPU first, the CPU
/// device last), its buffer limits capped at 256 MiB. Blocks until the device exists. Fails with `NoGpu`
/// (no driver or no compute device), `DeviceCreation` or `Shader`.
[[nodiscard]] std::expected<VolumeRenderer, RenderError> create_native_renderer();

/// The style of one channel. Fails with `InvalidInput` when a window limit is not finite.
[[nodiscard]] std::expected<Style, RenderError> build_channel_style(float window_min, float window_max,
                                                                    const std::array<std::uint8_t, 768>& lut);

/// Replaces the uploaded volume by `volume`, consumed either way. Checks every size and limit before any
/// GPU object is made; a failure leaves the previous volume and caches as they were. Stores whole numbers
/// 0..65535 exactly in a 16-bit atlas, other samples in a float texture, and in a storage buffer when the
/// device's 3-D textures are too small. Errors: `InvalidInput`, `BufferLimit`, `Context`.
[[nodiscard]] std::expected<void, RenderError> upload_volume_texture(VolumeRenderer& renderer,
                                                                     VolumeInput volume);

/// Replaces the window and LUT of one uploaded channel; the next frame uses it. Errors: `NoVolume`,
/// `ChannelOutOfBounds`.
[[nodiscard]] std::expected<void, RenderError> set_channel_style(VolumeRenderer& renderer,
                                                                 std::uint64_t channel, const Style& style);

/// Checks the output size and the camera and computes the frame's uniform record. Errors: `OutputLimit`,
/// `InvalidCamera`, `NoVolume`. Makes no GPU object.
[[nodiscard]] std::expected<FramePlan, RenderError> prepare_volume_frame(const VolumeRenderer& renderer,
                                                                         bool surface, const Camera& camera,
                                                                         std::uint64_t width,
                                                                         std::uint64_t height,
                                                                         RenderQuality quality, bool shared);

/// Renders one frame and reads it back, waiting at most five seconds for the GPU. The readback target is
/// cached and grows as needed. Errors: those of `prepare_volume_frame`, `Context`, `ReadbackTimeout`.
[[nodiscard]] std::expected<Pixels, RenderError> render_volume_frame(VolumeRenderer& renderer, bool surface,
                                                                     const Camera& camera,
                                                                     std::uint64_t width,
                                                                     std::uint64_t height,
                                                                     RenderQuality quality);

/// Renders one frame into the cached texture of its size and waits at most five seconds for it to finish.
/// Errors: those of `prepare_volume_frame`, `Context`.
[[nodiscard]] std::expected<Shared, RenderError> render_shared_frame(VolumeRenderer& renderer, bool surface,
                                                                     const Camera& camera,
                                                                     std::uint64_t width,
                                                                     std::uint64_t height,
                                                                     RenderQuality quality);

/// Drops the shared frame target; the next shared frame makes a new one.
void discard_shared_target(VolumeRenderer& renderer);

}  // namespace zuzora
