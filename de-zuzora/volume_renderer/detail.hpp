#pragma once
// Private to the renderer's sources: the Vulkan objects behind `VolumeRenderer` and the small owners that
// release them. Every owner keeps the device alive, so a texture handed out outlives the renderer safely.

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "de-zuzora/volume_renderer.hpp"
#include "de-zuzora/volume_renderer/host_cast.hpp"

namespace zuzora::detail {

/// The device, its queue and what the renderer learnt about it.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  /// True when the renderer created the instance and device and so destroys them.
  bool owned = false;
  std::shared_ptr<void> keep_alive;
  /// Guards the queue against the device's other user; the renderer's own submissions only.
  std::shared_ptr<std::mutex> queue_mutex;
  VkPhysicalDeviceMemoryProperties memory{};
  DeviceLimits limits;
  std::atomic<std::uint64_t> allocations{0};

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();
};

/// Text of a failed Vulkan call, the way the device reports it.
[[nodiscard]] std::string describe(VkResult result);

struct Buffer {
  std::shared_ptr<Device> device;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint64_t size = 0;
  /// Host address of the whole buffer for host-visible buffers (kept mapped), else null.
  void* mapped = nullptr;
  bool coherent = true;

  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
};

struct Image final : SharedTexture {
  std::shared_ptr<Device> device;
  VkImage handle = VK_NULL_HANDLE;
  VkImageView view_handle = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;

  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() override;
  [[nodiscard]] VkImage image() const noexcept override { return handle; }
  [[nodiscard]] VkImageView view() const noexcept override { return view_handle; }
};

/// A descriptor set of the renderer's pool, freed with it.
struct BindGroup {
  std::shared_ptr<Device> device;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;

  BindGroup() = default;
  BindGroup(const BindGroup&) = delete;
  BindGroup& operator=(const BindGroup&) = delete;
  ~BindGroup();
};

enum class MemoryUse : std::uint8_t { DeviceLocal, HostWrite, HostRead };

/// Creates a buffer with its own memory; host buffers stay mapped. Counts the allocation.
[[nodiscard]] std::expected<std::unique_ptr<Buffer>, std::string> make_buffer(
    const std::shared_ptr<Device>& device, std::uint64_t size, VkBufferUsageFlags usage, MemoryUse use);

/// Creates an image of one level with its memory and a view of the whole of it. Counts the allocation.
[[nodiscard]] std::expected<std::shared_ptr<Image>, std::string> make_image(
    const std::shared_ptr<Device>& device, VkImageType type, VkFormat format, VkExtent3D extent,
    VkImageUsageFlags usage);

/// Makes host writes to `buffer` visible to the device (a no-op for coherent memory).
void flush(const Buffer& buffer);
/// Makes device writes to `buffer` visible to the host (a no-op for coherent memory).
void invalidate(const Buffer& buffer);

/// Records a layout change of a one-level colour image with its access and stage masks.
void image_barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                   VkPipelineStageFlags dst_stage);

/// The uploaded volume.
struct Volume {
  std::vector<Style> styles;
  std::shared_ptr<Image> scalar_texture;
  std::shared_ptr<Image> byte_atlas;
  std::unique_ptr<Buffer> raw_samples;
  std::unique_ptr<Buffer> styles_buffer;
  /// Per channel, the largest sample that any filtered sample inside each 8×8×8 brick can see (see
  /// `brick_maxima`); rays skip the bricks that cannot change their result.
  std::unique_ptr<Buffer> brick_maxima;
  std::uint32_t x = 0, y = 0, z = 0, c = 0;
  std::array<float, 3> spacing{};
  SampleStorage storage = SampleStorage::Buffer;
  std::uint64_t generation = 0;
  /// Present when frames of this volume are cast on the host; the device's sample stores and bounds are
  /// then placeholders.
  std::optional<HostVolume> host;
};

struct ReadbackTarget {
  std::unique_ptr<Buffer> pixels;
  std::unique_ptr<Buffer> readback;
  std::uint64_t capacity = 0;
  std::unique_ptr<BindGroup> source;
  std::uint64_t source_generation = 0;
};

struct SharedTarget {
  std::unique_ptr<Buffer> pixels;
  std::shared_ptr<Image> texture;
  std::uint64_t width = 0, height = 0;
  std::unique_ptr<BindGroup> publication;
  std::unique_ptr<BindGroup> source;
  std::uint64_t source_generation = 0;
};

}  // namespace zuzora::detail

namespace zuzora {

struct VolumeRenderer::Impl {
  std::shared_ptr<detail::Device> device;
  VkShaderModule raycast_module = VK_NULL_HANDLE;
  VkShaderModule present_module = VK_NULL_HANDLE;
  VkDescriptorSetLayout raycast_layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout present_layout = VK_NULL_HANDLE;
  VkPipelineLayout raycast_pipeline_layout = VK_NULL_HANDLE;
  VkPipelineLayout present_pipeline_layout = VK_NULL_HANDLE;
  /// The general ray-casting pipeline; on a CPU device made on first use (see `general_raycast`).
  VkPipeline raycast = VK_NULL_HANDLE;
  /// The ray-casting program specialised per storage code (3) and mode bits (surface, full quality),
  /// made on first use; index storage·4 + mode.
  std::array<VkPipeline, 12> raycast_variants{};
  VkPipeline present = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  std::unique_ptr<detail::Buffer> camera;
  std::optional<detail::Volume> volume;
  std::uint64_t upload_count = 0;
  std::optional<detail::ReadbackTarget> readback;
  std::optional<detail::SharedTarget> shared;
  /// Frames are cast in bands of rows, one submission each, so that a frame past its deadline stops after
  /// the band in flight instead of holding the thread until the whole frame is done. Only on the
  /// renderer's own device, where dispatches with a base are known to exist.
  bool banded = false;
  /// How long a frame may take before it is given up.
  std::chrono::nanoseconds frame_deadline{std::chrono::seconds(5)};
  /// Per surface and full-quality bit: the cost of one output pixel in the last band measured, in ns (0
  /// before the first); sizes the bands of the next frame.
  std::array<double, 4> pixel_cost_ns{};
  /// Output rows cast since creation.
  std::uint64_t rows_cast = 0;
  /// Whether the next uploads are cast on the host: by default when the device is the CPU itself.
  bool host_casting = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  /// The ray-casting pipeline for a frame's storage code and mode bits: the specialised one, or the general
  /// one when it cannot be made.
  [[nodiscard]] VkPipeline raycast_for(std::uint32_t storage, std::uint32_t mode);
  /// The general ray-casting pipeline, made now when it was not made with the renderer; null when it
  /// cannot be made.
  [[nodiscard]] VkPipeline general_raycast();
  /// Creation flags of the ray-casting pipelines: banded frames dispatch with a base.
  [[nodiscard]] VkPipelineCreateFlags raycast_flags() const noexcept {
    return banded ? VK_PIPELINE_CREATE_DISPATCH_BASE_BIT : 0;
  }
  /// Records into the renderer's one command buffer; `record` adds the commands.
  [[nodiscard]] VkResult begin_commands();
  /// Submits the recorded commands alone, under the queue lock, with the renderer's fence.
  [[nodiscard]] VkResult submit_commands();
  /// Waits for the last submission at most `timeout_ns`; VK_TIMEOUT when it has not finished.
  [[nodiscard]] VkResult wait_commands(std::uint64_t timeout_ns);

  /// A descriptor set of the ray-casting program over the uploaded volume and `pixels`.
  [[nodiscard]] std::expected<std::unique_ptr<detail::BindGroup>, VkResult> source_bind_group(
      const detail::Buffer& pixels);
};

}  // namespace zuzora
