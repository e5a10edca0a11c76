// The renderer on a device that the test makes itself, the way the window lends its own: buffer limits the
// owner states, and shared frames read back through the owner's own commands.

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "de-zuzora/tests/volume_fixture.hpp"
#include "de-zuzora/volume_renderer.hpp"

namespace zuzora {
namespace {

// The owner's device: instance, the first device with a compute queue, one queue.
struct OwnDevice {
  // The handles start null so that the destructor can tell which objects were made.
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;

  // Returns at the first failed step. The queue is fetched last, so a non-null `queue` tells the
  // tests that everything before it succeeded.
  OwnDevice() {
    testing::limit_cpu_device_threads();
    VkApplicationInfo app{
        VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "test", 0, "test", 0, VK_API_VERSION_1_1};
    VkInstanceCreateInfo info{
        VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return;
    std::uint32_t count = 1;
    // Room for one handle is offered. With more devices present the call returns VK_INCOMPLETE,
    // which is positive, so only real errors, which are negative, stop here.
    if (vkEnumeratePhysicalDevices(instance, &count, &physical) < 0 || count == 0) return;
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props.data());
    while (family < families && (props[family].queueFlags & VK_QUEUE_COMPUTE_BIT) == 0) ++family;
    const float priority = 1;
    VkDeviceQueueCreateInfo queue_info{
        VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, family, 1, &priority};
    VkDeviceCreateInfo device_info{
        VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &queue_info, 0, nullptr, 0, nullptr, nullptr};
    // No extensions or optional features are enabled, so the renderer has to work on a plain
    // device.
    if (vkCreateDevice(physical, &device_info, nullptr, &device) != VK_SUCCESS) return;
    vkGetDeviceQueue(device, family, 0, &queue);
  }
  ~OwnDevice() {
    // The device is a child of the instance and must be destroyed first.
    if (device) vkDestroyDevice(device, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  // `self` must be the pointer that owns this object: it travels with the lent value and keeps the
  // device alive. Each call makes a new mutex, so two lent values do not share a lock. Without
  // arguments the limits are the largest 64-bit number, which sets no practical bound.
  SharedDevice lend(const std::shared_ptr<OwnDevice>& self, std::uint64_t max_buffer = UINT64_MAX,
                    std::uint64_t max_binding = UINT64_MAX) const {
    return SharedDevice{instance,   physical,   device, queue, family, self, std::make_shared<std::mutex>(),
                        max_buffer, max_binding};
  }

  // Copies a 2-D RGBA texture in the general layout into memory with the owner's own commands.
  std::vector<std::uint8_t> read_texture(VkImage image, std::uint32_t width, std::uint32_t height) const {
    // Widening the first factor keeps the whole product in 64 bits; a 40 × 30 frame takes 4,800
    // bytes.
    const VkDeviceSize bytes = VkDeviceSize{width} * height * 4;
    VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    buffer_info.size = bytes;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateBuffer(device, &buffer_info, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, buffer, &needs);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    std::uint32_t type = 0;
    // Looks for a memory type that the buffer accepts and that is both host visible and host
    // coherent. Coherence lets the mapped bytes be read without invalidating the range first.
    while (type < memory.memoryTypeCount &&
           (!(needs.memoryTypeBits & (1u << type)) ||
            (memory.memoryTypes[type].propertyFlags &
             (VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) !=
                (VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)))
      ++type;
    // The size comes from the requirements, which may exceed the bytes asked for.
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateMemory(device, &alloc, nullptr, &mem), VK_SUCCESS);
    vkBindBufferMemory(device, buffer, mem, 0);

    // The pool must belong to the family of the queue that the commands are submitted to.
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, family};
    VkCommandPool pool = VK_NULL_HANDLE;
    vkCreateCommandPool(device, &pool_info, nullptr, &pool);
    VkCommandBufferAllocateInfo cb_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                        VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &cb_info, &cb);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &begin);
    // The zeroed row length and image height mean tightly packed rows, so the result can be
    // compared directly with a frame's rgba vector.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &region);
    vkEndCommandBuffer(cb);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    EXPECT_EQ(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // The submission has no fence, so this wait is what ensures that the copy has ended before the
    // memory is read and the buffer and pool are destroyed.
    vkQueueWaitIdle(queue);
    void* mapped = nullptr;
    vkMapMemory(device, mem, 0, bytes, 0, &mapped);
    std::vector<std::uint8_t> out(bytes);
    std::memcpy(out.data(), mapped, bytes);
    vkUnmapMemory(device, mem);
    // Destroying the pool also frees its command buffer.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, mem, nullptr);
    return out;
  }
};

// A function that returns a value cannot use ASSERT, so this only records the failure and still
// returns the object; each test then asserts on the queue to stop before using it.
std::shared_ptr<OwnDevice> own_device() {
  auto d = std::make_shared<OwnDevice>();
  EXPECT_NE(d->queue, nullptr) << "no Vulkan device for the test";
  return d;
}

// Renders the same view twice, once read back by the renderer and once into a shared texture
// copied by the owner, and requires identical bytes. It then follows the texture through a new
// camera, a new size, a discard and an upload.
TEST(SharedDevice, SharedFramesEqualReadBackFramesAndTheirTargetIsCached) {
  auto owner = own_device();
  ASSERT_NE(owner->queue, nullptr);
  auto renderer = VolumeRenderer::create(owner->lend(owner));
  ASSERT_TRUE(renderer) << renderer.error().message();
  renderer->set_frame_deadline(std::chrono::seconds(600));  // a hang guard only, for a busy machine
  testing::TestVolume v = testing::blob_volume(24, 20, 16, {1.0f, 1.5f, 2.0f}, false);
  ASSERT_TRUE(upload_volume_texture(*renderer, v.input()));
  // The angles are oblique, so the frame depends on all three axes and on the uneven spacing.
  const Camera camera{std::nullopt, 0.5f, 0.25f, 1.1f, {0, 0}};
  for (bool surface : {false, true}) {
    SCOPED_TRACE(surface ? "surface" : "MIP");
    auto pixels = render_volume_frame(*renderer, surface, camera, 40, 30, full_quality);
    ASSERT_TRUE(pixels) << pixels.error().message();
    // Every argument must match the call above, since the bytes are compared without tolerance.
    auto shared = render_shared_frame(*renderer, surface, camera, 40, 30, full_quality);
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(shared->width, 40u);
    EXPECT_EQ(shared->height, 30u);
    EXPECT_EQ(owner->read_texture(shared->texture->image(), 40, 30), pixels->rgba);
  }
  // The same size reuses the texture; another size, an upload or a discard replaces it.
  auto first = render_shared_frame(*renderer, false, camera, 40, 30, 1);
  // Only the camera differs here, which must not cost a new texture.
  auto again = render_shared_frame(*renderer, false, camera.rotated(0.3f), 40, 30, 1);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->texture, again->texture);
  // One more pixel of width is enough to require another texture.
  auto resized = render_shared_frame(*renderer, false, camera, 41, 30, 1);
  ASSERT_TRUE(resized);
  EXPECT_NE(resized->texture, first->texture);
  discard_shared_target(*renderer);
  // The size is that of the previous frame, so only the discard can account for a different
  // texture.
  auto rebuilt = render_shared_frame(*renderer, false, camera, 41, 30, 1);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->texture, resized->texture);
  ASSERT_TRUE(upload_volume_texture(*renderer, v.input()));
  // Again the size is unchanged, which leaves the upload as the reason for the new texture.
  auto after_upload = render_shared_frame(*renderer, false, camera, 41, 30, 1);
  ASSERT_TRUE(after_upload);
  EXPECT_NE(after_upload->texture, rebuilt->texture);
  // A texture handed out stays valid after the renderer is gone: it keeps the device.
  renderer = std::unexpected(RenderError::no_volume());
  // Assigning the error destroyed the renderer, so this copy runs on the owner's device alone.
  // Only the length is checked, 4,920 bytes, not the pixels.
  EXPECT_EQ(owner->read_texture(after_upload->texture->image(), 41, 30).size(), 41u * 30 * 4);
}

// Lends a device with small stated limits, then tries volumes and outputs on both sides of them.
TEST(SharedDevice, BufferLimitsOfTheOwnerAreCheckedBeforeAllocation) {
  auto owner = own_device();
  ASSERT_NE(owner->queue, nullptr);
  // One MiB of buffer, 64 KiB per storage binding.
  auto renderer = VolumeRenderer::create(owner->lend(owner, 1 << 20, 1 << 16));
  ASSERT_TRUE(renderer) << renderer.error().message();
  renderer->set_frame_deadline(std::chrono::seconds(600));  // a hang guard only, for a busy machine
  EXPECT_EQ(renderer->limits().max_buffer_bytes, 1u << 20);
  EXPECT_EQ(renderer->limits().max_storage_binding_bytes, 1u << 16);
  // Taken after creation, so the renderer's own start-up allocations are not counted against the
  // refused uploads.
  const std::uint64_t allocations = renderer->device_allocation_count();

  // A failed ASSERT leaves only the lambda, so the test goes on to the next case.
  auto refuse = [&](const testing::TestVolume& v) {
    auto result = upload_volume_texture(*renderer, v.input());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), RenderError::Kind::BufferLimit);
    EXPECT_EQ(result.error().message(),
              "3D volume exceeds this GPU's buffer limit; choose a smaller preview.");
  };
  // 3 · 48³ · 4 bytes: past the largest buffer even though textures could hold it.
  refuse(testing::blob_volume(48, 48, 48, {1, 1, 1}, true));
  // Too deep for the 3-D textures: the storage buffer, 3 · 2 · 2 · 1400 · 4 = 67,200 bytes > 64 KiB.
  const int depth = static_cast<int>(renderer->limits().max_texture_3d / 3 + 8);
  // Each slice takes 3 · 2 · 2 · 4 = 48 bytes. With a texture limit of 4,096 the depth is 1,373:
  // three channels need 4,119 slices, and the samples 65,904 bytes, just past 65,536.
  refuse(testing::blob_volume(2, 2, depth, {1, 1, 1}, false));
  // An unchanged count shows that both refusals came before any device allocation.
  EXPECT_EQ(renderer->device_allocation_count(), allocations);
  EXPECT_EQ(renderer->upload_count(), 0u);
  // The same bytes in texture storage pass.
  ASSERT_TRUE(upload_volume_texture(*renderer, testing::blob_volume(20, 20, 14, {1, 1, 1}, false).input()));
  // Three channels of 20 · 20 · 14 samples are 67,200 bytes, still past the storage binding, so
  // the upload can pass only because textures hold them.
  EXPECT_EQ(renderer->uploaded_storage(), SampleStorage::ScalarTexture);

  // Output bytes past the storage binding: 160 · 120 · 4 > 64 KiB.
  auto big = render_volume_frame(*renderer, false, Camera{}, 160, 120, 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "3D output exceeds this GPU's buffer limit.");
  // 128 · 128 · 4 is exactly 65,536 bytes: the limit itself is allowed, and the refusal before it
  // does not block later frames.
  EXPECT_TRUE(render_volume_frame(*renderer, false, Camera{}, 128, 128, 1));
}

}  // namespace
}  // namespace zuzora
