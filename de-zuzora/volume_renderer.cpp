/*
 * Sets up and tears down the Vulkan side of a compute-only volume renderer. A renderer is made
 * either on a lent device or on an instance and device created here; both ways fill a shared
 * Device, then run build, which makes the layouts, pipelines, pools, fence, camera buffer and
 * sampler. Buffers, images and bind groups hold a reference to that Device and free their own
 * handles, so a half-finished construction is undone by destructors. Frame work goes through one
 * command buffer and one fence, in the order begin_commands, submit_commands, wait_commands.
 * Ray-casting pipelines are picked per storage and mode, compiled on first use and kept until the
 * renderer goes.
 */
#include "de-zuzora/volume_renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "de-zuzora/volume_renderer/detail.hpp"

namespace {

#include "de-zuzora/shaders/present_spv.h"
#include "de-zuzora/shaders/raycast_spv.h"

}  // namespace

namespace zuzora::detail {

Device::~Device() {
  // A lent device is not waited on as a whole: its owner may be using its queues on another thread. The
  // renderer's own work is waited for by its fence before anything it uses goes.
  if (owned) {
    // The null checks matter when construction stops half way: an instance can exist with no
    // logical device yet. The logical device has to be destroyed before the instance it came from,
    // and it must be idle by then.
    if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
    if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
  }
}

// Turns a result code into text for error messages. Codes without a wording of their own are
// reported by number, so VK_ERROR_TOO_MANY_OBJECTS becomes "Vulkan error -10".
std::string describe(VkResult result) {
  switch (result) {
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
    case VK_ERROR_OUT_OF_POOL_MEMORY:
    case VK_ERROR_FRAGMENTED_POOL:
      return "Out of Memory";
    case VK_ERROR_DEVICE_LOST:
      return "the GPU device was lost";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "Vulkan initialization failed";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "no compatible Vulkan driver is installed";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
    case VK_ERROR_FEATURE_NOT_PRESENT:
      return "a required Vulkan feature is missing";
    case VK_ERROR_MEMORY_MAP_FAILED:
      return "memory map failed";
    case VK_ERROR_INVALID_SHADER_NV:
      return "the shader is invalid";
    case VK_TIMEOUT:
      return "timed out";
    default:
      return fmt::format("Vulkan error {}", static_cast<int>(result));
  }
}

namespace {

// Picks the first memory type that has both the required and the preferred flags, else the first
// that has the required ones, else nothing. With type_bits 0b1010 only types 1 and 3 are looked
// at: if both meet the requirement but only 3 has the preferred flags, 3 is returned; if neither
// has them, 1 is.
std::optional<std::uint32_t> memory_type(const Device& device, std::uint32_t type_bits,
                                         VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
  std::optional<std::uint32_t> fallback;
  for (std::uint32_t i = 0; i < device.memory.memoryTypeCount; ++i) {
    // Bit i of type_bits says whether the resource may live in memory type i; binding it to a type
    // whose bit is clear is invalid.
    if ((type_bits & (1u << i)) == 0) continue;
    const VkMemoryPropertyFlags flags = device.memory.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    if ((flags & preferred) == preferred) return i;
    if (!fallback) fallback = i;
  }
  return fallback;
}

}  // namespace

// Creates the buffer, gives it an allocation of its own and, unless it is DeviceLocal, maps it for
// its whole life. Each early return drops the unique_ptr, and ~Buffer then releases whatever had
// been made so far.
std::expected<std::unique_ptr<Buffer>, std::string> make_buffer(const std::shared_ptr<Device>& device,
                                                                std::uint64_t size, VkBufferUsageFlags usage,
                                                                MemoryUse use) {
  auto buffer = std::make_unique<Buffer>();
  buffer->device = device;
  buffer->size = size;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (VkResult r = vkCreateBuffer(device->device, &info, nullptr, &buffer->buffer); r != VK_SUCCESS)
    return std::unexpected(describe(r));
  VkMemoryRequirements needs{};
  vkGetBufferMemoryRequirements(device->device, buffer->buffer, &needs);
  // Device-local memory is only a preference, so a DeviceLocal buffer still gets the first type it
  // allows when no such memory fits. The host uses do require visibility, because the buffer is
  // mapped below.
  VkMemoryPropertyFlags required = 0;
  VkMemoryPropertyFlags preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  if (use == MemoryUse::HostWrite) {
    required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Coherent memory makes flush a no-op. Where only non-coherent memory is visible the buffer
    // still works, but host writes must be followed by flush before the GPU reads them.
    preferred = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  } else if (use == MemoryUse::HostRead) {
    required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Cached memory is preferred for reading back because host reads from uncached memory are
    // slow. Cached memory need not be coherent, which is why the coherent flag is recorded below
    // from the type actually chosen and invalidate depends on it.
    preferred = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  }
  const auto type = memory_type(*device, needs.memoryTypeBits, required, preferred);
  if (!type) return std::unexpected(std::string("no memory type fits the buffer"));
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // The driver's size is used rather than the requested one, since alignment and padding can make
  // it larger.
  alloc.allocationSize = needs.size;
  alloc.memoryTypeIndex = *type;
  if (VkResult r = vkAllocateMemory(device->device, &alloc, nullptr, &buffer->memory); r != VK_SUCCESS)
    return std::unexpected(describe(r));
  // Counts allocations made, not allocations alive: it rises only after a success, and the
  // destructors here do not lower it.
  device->allocations.fetch_add(1, std::memory_order_relaxed);
  if (VkResult r = vkBindBufferMemory(device->device, buffer->buffer, buffer->memory, 0); r != VK_SUCCESS)
    return std::unexpected(describe(r));
  if (use != MemoryUse::DeviceLocal) {
    buffer->coherent =
        (device->memory.memoryTypes[*type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    // The mapping stays until ~Buffer. Persistent mapping is allowed in Vulkan even while the GPU
    // uses the memory, as long as host and GPU accesses are synchronised.
    if (VkResult r = vkMapMemory(device->device, buffer->memory, 0, VK_WHOLE_SIZE, 0, &buffer->mapped);
        r != VK_SUCCESS)
      return std::unexpected(describe(r));
  }
  return buffer;
}

// The GPU must have finished with the buffer before this runs, as nothing here waits. The held
// device reference keeps the logical device alive until these calls are done.
Buffer::~Buffer() {
  if (!device) return;
  if (mapped != nullptr) vkUnmapMemory(device->device, memory);
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device->device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(device->device, memory, nullptr);
}

// Makes host writes visible to the device; call it after writing and before submitting the work
// that reads them. It does nothing for coherent memory or for a buffer that was never mapped.
void flush(const Buffer& buffer) {
  if (buffer.coherent || buffer.mapped == nullptr) return;
  VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = buffer.memory;
  // With the offset left at zero, the whole mapping is covered, which avoids having to round a
  // partial range to the device's non-coherent atom size.
  range.size = VK_WHOLE_SIZE;
  vkFlushMappedMemoryRanges(buffer.device->device, 1, &range);
}

// The counterpart of flush for readback: call it after the fence wait and before the host reads,
// or stale cache contents may be seen on non-coherent memory.
void invalidate(const Buffer& buffer) {
  if (buffer.coherent || buffer.mapped == nullptr) return;
  VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = buffer.memory;
  range.size = VK_WHOLE_SIZE;
  vkInvalidateMappedMemoryRanges(buffer.device->device, 1, &range);
}

// Creates a single-mip, single-layer image with its own allocation and a view of the whole of it.
// Failures clean up through ~Image in the same way as in make_buffer. The result is shared, so the
// image lives until its last holder lets go.
std::expected<std::shared_ptr<Image>, std::string> make_image(const std::shared_ptr<Device>& device,
                                                              VkImageType type, VkFormat format,
                                                              VkExtent3D extent, VkImageUsageFlags usage) {
  auto image = std::make_shared<Image>();
  image->device = device;
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = type;
  info.format = format;
  info.extent = extent;
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The image starts with undefined contents and layout, so it has to be moved to a usable layout,
  // for example with image_barrier, before a shader or a copy touches it.
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (VkResult r = vkCreateImage(device->device, &info, nullptr, &image->handle); r != VK_SUCCESS)
    return std::unexpected(describe(r));
  VkMemoryRequirements needs{};
  vkGetImageMemoryRequirements(device->device, image->handle, &needs);
  const auto memory = memory_type(*device, needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!memory) return std::unexpected(std::string("no memory type fits the texture"));
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = needs.size;
  alloc.memoryTypeIndex = *memory;
  if (VkResult r = vkAllocateMemory(device->device, &alloc, nullptr, &image->memory); r != VK_SUCCESS)
    return std::unexpected(describe(r));
  device->allocations.fetch_add(1, std::memory_order_relaxed);
  if (VkResult r = vkBindImageMemory(device->device, image->handle, image->memory, 0); r != VK_SUCCESS)
    return std::unexpected(describe(r));
  VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = image->handle;
  // Anything that is not a 3D image gets a 2D view, so a 1D image type is not supported here.
  view.viewType = type == VK_IMAGE_TYPE_3D ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
  view.format = format;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (VkResult r = vkCreateImageView(device->device, &view, nullptr, &image->view_handle); r != VK_SUCCESS)
    return std::unexpected(describe(r));
  return image;
}

// Records one layout transition together with its memory dependency. The caller supplies both
// halves: src_stage and src_access name the work that must finish first, dst_stage and dst_access
// the work that has to wait. Passing VK_IMAGE_LAYOUT_UNDEFINED as the old layout allows the driver
// to discard the contents.
void image_barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                   VkPipelineStageFlags dst_stage) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  // No queue family ownership transfer takes place; the barrier only orders work and changes the
  // layout.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  // The range is the one mip and one layer that make_image creates. An image with more of either
  // would be only partly transitioned.
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// The view goes before the image it refers to, and the memory last, after the image bound to it.
// The GPU must no longer be using any of them.
Image::~Image() {
  if (!device) return;
  if (view_handle != VK_NULL_HANDLE) vkDestroyImageView(device->device, view_handle, nullptr);
  if (handle != VK_NULL_HANDLE) vkDestroyImage(device->device, handle, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(device->device, memory, nullptr);
}

// Returns the set to its pool, so the pool must still exist. That is why ~Impl drops the objects
// holding bind groups before it destroys the pool. Freeing single sets also relies on the free
// flag that build gives the pool.
BindGroup::~BindGroup() {
  if (device && set != VK_NULL_HANDLE) vkFreeDescriptorSets(device->device, pool, 1, &set);
}

}  // namespace zuzora::detail

namespace zuzora {

using detail::describe;

// Destroys the renderer's objects in dependency order. Null checks throughout let it run on an
// Impl whose build stopped at some step; without a device there is nothing to release.
VolumeRenderer::Impl::~Impl() {
  if (!device) return;
  VkDevice d = device->device;
  // Nothing may be in flight while the objects it uses go.
  if (fence != VK_NULL_HANDLE) vkWaitForFences(d, 1, &fence, VK_TRUE, UINT64_MAX);
  // These go while the descriptor pool and the logical device are still there, because bind groups
  // held by the targets free their sets from that pool.
  shared.reset();
  readback.reset();
  volume.reset();
  camera.reset();
  if (fence != VK_NULL_HANDLE) vkDestroyFence(d, fence, nullptr);
  // Destroying the pool also frees the command buffer allocated from it, so that one needs no call
  // of its own.
  if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(d, command_pool, nullptr);
  if (sampler != VK_NULL_HANDLE) vkDestroySampler(d, sampler, nullptr);
  if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(d, pool, nullptr);
  for (VkPipeline p : {raycast, present})
    if (p != VK_NULL_HANDLE) vkDestroyPipeline(d, p, nullptr);
  for (VkPipeline p : raycast_variants)
    if (p != VK_NULL_HANDLE) vkDestroyPipeline(d, p, nullptr);
  for (VkPipelineLayout l : {raycast_pipeline_layout, present_pipeline_layout})
    if (l != VK_NULL_HANDLE) vkDestroyPipelineLayout(d, l, nullptr);
  for (VkDescriptorSetLayout l : {raycast_layout, present_layout})
    if (l != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(d, l, nullptr);
  for (VkShaderModule m : {raycast_module, present_module})
    if (m != VK_NULL_HANDLE) vkDestroyShaderModule(d, m, nullptr);
}

// Starts recording into the single command buffer. The previous submission must have completed, as
// a command buffer still pending on the GPU may not be reset.
VkResult VolumeRenderer::Impl::begin_commands() {
  if (VkResult r = vkResetCommandBuffer(commands, 0); r != VK_SUCCESS) return r;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  return vkBeginCommandBuffer(commands, &begin);
}

// Ends the recording and submits it with the fence, which wait_commands then watches. The earlier
// submission must be finished before this is called, because a fence still in use by a queue may
// not be reset.
VkResult VolumeRenderer::Impl::submit_commands() {
  if (VkResult r = vkEndCommandBuffer(commands); r != VK_SUCCESS) return r;
  // The fence must be unsignalled when it is handed to the submit; left signalled from the last
  // frame, it would make the next wait return before the work was done.
  if (VkResult r = vkResetFences(device->device, 1, &fence); r != VK_SUCCESS) return r;
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  // Vulkan requires access to a queue to be externally synchronised, and a lent queue may be used
  // by its owner too. The lock is taken only if a mutex was supplied, and is held just for the
  // submit, not for recording or waiting.
  std::unique_lock<std::mutex> lock;
  if (device->queue_mutex) lock = std::unique_lock(*device->queue_mutex);
  return vkQueueSubmit(device->queue, 1, &submit, fence);
}

// Returns VK_TIMEOUT when the time runs out, in which case the work is still in flight and neither
// its buffers nor the command buffer may be touched. A timeout of 0 only polls.
VkResult VolumeRenderer::Impl::wait_commands(std::uint64_t timeout_ns) {
  return vkWaitForFences(device->device, 1, &fence, VK_TRUE, timeout_ns);
}

// Returns the unspecialised pipeline, compiling it now if build left it out for host casting. A
// failed compile gives VK_NULL_HANDLE and is tried again on the next call, so callers must check
// the result.
VkPipeline VolumeRenderer::Impl::general_raycast() {
  if (raycast != VK_NULL_HANDLE) return raycast;
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = raycast_module;
  info.stage.pName = "raycast";
  info.layout = raycast_pipeline_layout;
  info.flags = raycast_flags();
  if (vkCreateComputePipelines(device->device, VK_NULL_HANDLE, 1, &info, nullptr, &raycast) != VK_SUCCESS)
    raycast = VK_NULL_HANDLE;
  return raycast;
}

// Returns a pipeline specialised for this storage and mode, compiled on first use. Storage values
// above 2, or modes with bits beyond surface and full quality, have no slot in the table and take
// the general pipeline. So does a variant that fails to compile, so the result is null only if the
// general pipeline is unavailable too.
VkPipeline VolumeRenderer::Impl::raycast_for(std::uint32_t storage, std::uint32_t mode) {
  constexpr std::uint32_t variant_bits = mode_surface | mode_full_quality;
  if (storage > 2 || (mode & ~variant_bits) != 0) return general_raycast();
  // Each storage has a block of four slots and the mode bits choose within it: storage 2 with mode
  // 0 is slot 8. Being a reference, the create call below fills the cache directly.
  VkPipeline& variant =
      raycast_variants[storage * 4 + (mode & mode_surface) + (mode & mode_full_quality) / 2];
  if (variant != VK_NULL_HANDLE) return variant;
  const std::array<std::int32_t, 2> values{static_cast<std::int32_t>(storage),
                                           static_cast<std::int32_t>(mode)};
  // Constant 0 is read from bytes 0 to 3 (the storage) and constant 1 from bytes 4 to 7 (the
  // mode). The ids, offsets and sizes must agree with the shader's constants and with the layout
  // of the values array.
  const std::array<VkSpecializationMapEntry, 2> entries{{{0, 0, 4}, {1, 4, 4}}};
  VkSpecializationInfo specialisation{};
  specialisation.mapEntryCount = static_cast<std::uint32_t>(entries.size());
  specialisation.pMapEntries = entries.data();
  specialisation.dataSize = sizeof(values);
  specialisation.pData = values.data();
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = raycast_module;
  info.stage.pName = "raycast";
  info.stage.pSpecializationInfo = &specialisation;
  info.layout = raycast_pipeline_layout;
  info.flags = raycast_flags();
  if (vkCreateComputePipelines(device->device, VK_NULL_HANDLE, 1, &info, nullptr, &variant) != VK_SUCCESS) {
    // Clearing the slot means a later call tries this variant again instead of returning a bad
    // handle.
    variant = VK_NULL_HANDLE;
    return general_raycast();
  }
  return variant;
}

// Allocates and fills a ray-casting descriptor set that reads the current volume and binds the
// given pixel buffer. The volume and the camera buffer must exist. The set records raw handles and
// keeps none of these objects alive, so a new one is needed when the volume or the pixel buffer is
// replaced.
std::expected<std::unique_ptr<detail::BindGroup>, VkResult> VolumeRenderer::Impl::source_bind_group(
    const detail::Buffer& pixels) {
  auto group = std::make_unique<detail::BindGroup>();
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &raycast_layout;
  if (VkResult r = vkAllocateDescriptorSets(device->device, &alloc, &group->set); r != VK_SUCCESS)
    return std::unexpected(r);
  // Set only once the allocation has succeeded, since ~BindGroup uses device to decide whether
  // there is a set to free.
  group->device = device;
  group->pool = pool;
  const detail::Volume& v = *volume;
  // The order matches the first five rows of kinds, not the binding numbers: entry 4, the brick
  // maxima, goes to binding 6.
  const std::array<VkDescriptorBufferInfo, 5> buffers{{{camera->buffer, 0, VK_WHOLE_SIZE},
                                                       {v.raw_samples->buffer, 0, VK_WHOLE_SIZE},
                                                       {v.styles_buffer->buffer, 0, VK_WHOLE_SIZE},
                                                       {pixels.buffer, 0, VK_WHOLE_SIZE},
                                                       {v.brick_maxima->buffer, 0, VK_WHOLE_SIZE}}};
  // The descriptor promises this layout, so the texture must already have been moved to it by the
  // time the dispatch runs.
  const VkDescriptorImageInfo scalar{VK_NULL_HANDLE, v.scalar_texture->view_handle,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo atlas{VK_NULL_HANDLE, v.byte_atlas->view_handle,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo linear{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  std::array<VkWriteDescriptorSet, 8> writes{};
  // Buffers are listed first, which puts binding 6 ahead of 4 and 5, so that the loop can pair
  // rows 0 to 4 with the buffers array. Numbers and types must match raycast_bindings in build.
  const std::array<std::pair<std::uint32_t, VkDescriptorType>, 8> kinds{{
      {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
      {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
      {6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
      {4, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
      {5, VK_DESCRIPTOR_TYPE_SAMPLER},
      {7, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
  }};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    VkWriteDescriptorSet& w = writes[i];
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = group->set;
    w.dstBinding = kinds[i].first;
    w.descriptorCount = 1;
    w.descriptorType = kinds[i].second;
    if (i < 5) w.pBufferInfo = &buffers[i];
  }
  // Rows 5, 6 and 7 are bindings 4, 5 and 7. A new row in kinds shifts these indices and the
  // loop's limit of 5.
  writes[5].pImageInfo = &scalar;
  writes[6].pImageInfo = &linear;
  writes[7].pImageInfo = &atlas;
  vkUpdateDescriptorSets(device->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                         nullptr);
  return group;
}

namespace {

// Combines what the hardware allows with the caller's own caps. Vulkan 1.1 is needed for the
// properties query and the maintenance structure chained to it.
DeviceLimits read_limits(VkPhysicalDevice physical, std::uint64_t max_buffer, std::uint64_t max_binding) {
  VkPhysicalDeviceMaintenance3Properties maintenance{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &maintenance;
  vkGetPhysicalDeviceProperties2(physical, &properties);
  const VkPhysicalDeviceLimits& l = properties.properties.limits;
  // The largest buffer is bounded by one allocation and by the largest heap.
  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(physical, &memory);
  std::uint64_t heap = 0;
  for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i)
    heap = std::max<std::uint64_t>(heap, memory.memoryHeaps[i].size);
  DeviceLimits limits;
  limits.max_texture_2d = l.maxImageDimension2D;
  limits.max_texture_3d = l.maxImageDimension3D;
  // The smallest bound wins. With a 4 GiB allocation limit, an 8 GiB largest heap and a 2 GiB cap,
  // a buffer may have 2 GiB; if the storage range is then 128 MiB, a binding may have 128 MiB.
  limits.max_buffer_bytes =
      std::min({static_cast<std::uint64_t>(maintenance.maxMemoryAllocationSize), heap, max_buffer});
  limits.max_storage_binding_bytes =
      std::min({static_cast<std::uint64_t>(l.maxStorageBufferRange), limits.max_buffer_bytes, max_binding});
  // One figure serves both X and Y, so the lower of the two is taken; Z is not considered.
  limits.max_dispatch = std::min(l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1]);
  return limits;
}

// The outcome is passed back through result and the handle stays null on failure, so callers test
// result rather than the handle.
VkDescriptorSetLayout make_layout(VkDevice device, std::span<const VkDescriptorSetLayoutBinding> bindings,
                                  VkResult& result) {
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  result = vkCreateDescriptorSetLayout(device, &info, nullptr, &layout);
  return layout;
}

// The module, the layout and, when `compile` is set, the pipeline.
VkResult make_pipeline(VkDevice device, std::span<const std::uint32_t> words,
                       VkDescriptorSetLayout set_layout, const char* entry, VkShaderModule& module,
                       VkPipelineLayout& layout, VkPipeline& pipeline, VkPipelineCreateFlags flags = 0,
                       bool compile = true) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants the code size in bytes, not in words.
  info.codeSize = words.size_bytes();
  info.pCode = words.data();
  // The module and the layout are written straight into the caller's variables, so after a later
  // failure the caller still owns those already made. For build they are Impl members, which ~Impl
  // destroys.
  if (VkResult r = vkCreateShaderModule(device, &info, nullptr, &module); r != VK_SUCCESS) return r;
  VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  if (VkResult r = vkCreatePipelineLayout(device, &layout_info, nullptr, &layout); r != VK_SUCCESS) return r;
  // Module and layout are still made when compiling is skipped, because general_raycast and
  // raycast_for need both to build a pipeline later.
  if (!compile) return VK_SUCCESS;
  VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = module;
  pipeline_info.stage.pName = entry;
  pipeline_info.layout = layout;
  pipeline_info.flags = flags;
  return vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
}

// The programs, the pools, the camera buffer and the sampler; every failure is reported as the
// programs' validation, the one way construction fails.
std::expected<void, RenderError> build(VolumeRenderer::Impl& r) {
  VkDevice d = r.device->device;
  auto binding = [](std::uint32_t n, VkDescriptorType type) {
    return VkDescriptorSetLayoutBinding{n, type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  };
  // These numbers and types are a contract with the ray-casting shader and with the writes in
  // source_bind_group; all three have to change together.
  const std::array<VkDescriptorSetLayoutBinding, 8> raycast_bindings{
      binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER), binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER),
      binding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER), binding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER),
      binding(4, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE),  binding(5, VK_DESCRIPTOR_TYPE_SAMPLER),
      binding(6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER), binding(7, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)};
  const std::array<VkDescriptorSetLayoutBinding, 3> present_bindings{
      binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER), binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER),
      binding(2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE)};
  VkResult result = VK_SUCCESS;
  auto fail = [&](VkResult failed) { return std::unexpected(RenderError::shader(describe(failed))); };
  r.raycast_layout = make_layout(d, raycast_bindings, result);
  if (result != VK_SUCCESS) return fail(result);
  r.present_layout = make_layout(d, present_bindings, result);
  if (result != VK_SUCCESS) return fail(result);
  // Where frames are cast on the host (the device is the CPU itself), the ray-casting pipeline would
  // only be compiled, by the software driver, beside the first volume's sampling: it is made when a
  // frame first needs it instead.
  result = make_pipeline(d, raycast_spv, r.raycast_layout, "raycast", r.raycast_module,
                         r.raycast_pipeline_layout, r.raycast, r.raycast_flags(), !r.host_casting);
  if (result != VK_SUCCESS) return fail(result);
  result = make_pipeline(d, present_spv, r.present_layout, "present", r.present_module,
                         r.present_pipeline_layout, r.present);
  if (result != VK_SUCCESS) return fail(result);

  // At most three sets live at once: the readback source and the shared target's source and publication.
  constexpr std::uint32_t sets = 6;
  // The sizes follow the larger need of the two layouts per set: a ray-casting set takes 1 uniform
  // buffer, 4 storage buffers, 2 sampled images and 1 sampler, a present set 1 storage image. Six
  // sets therefore reserve 24 storage buffers and 12 sampled images.
  const std::array<VkDescriptorPoolSize, 5> sizes{{{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sets},
                                                   {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4 * sets},
                                                   {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2 * sets},
                                                   {VK_DESCRIPTOR_TYPE_SAMPLER, sets},
                                                   {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, sets}}};
  VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Without this flag ~BindGroup could not free sets one at a time.
  pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pool.maxSets = sets;
  pool.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  pool.pPoolSizes = sizes.data();
  if (result = vkCreateDescriptorPool(d, &pool, nullptr, &r.pool); result != VK_SUCCESS) return fail(result);

  VkCommandPoolCreateInfo commands{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Allows begin_commands to reset the one command buffer by itself, without resetting the whole
  // pool.
  commands.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  commands.queueFamilyIndex = r.device->queue_family;
  if (result = vkCreateCommandPool(d, &commands, nullptr, &r.command_pool); result != VK_SUCCESS)
    return fail(result);
  VkCommandBufferAllocateInfo buffer{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer.commandPool = r.command_pool;
  buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer.commandBufferCount = 1;
  if (result = vkAllocateCommandBuffers(d, &buffer, &r.commands); result != VK_SUCCESS) return fail(result);
  VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  // Created signalled so that a wait before the first submission, such as the one in ~Impl for a
  // renderer that never drew, returns at once.
  fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (result = vkCreateFence(d, &fence, nullptr, &r.fence); result != VK_SUCCESS) return fail(result);

  auto camera = detail::make_buffer(r.device, sizeof(Params),
                                    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                    detail::MemoryUse::HostWrite);
  if (!camera) return std::unexpected(RenderError::shader(camera.error()));
  r.camera = std::move(*camera);

  VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sampler.magFilter = VK_FILTER_LINEAR;
  sampler.minFilter = VK_FILTER_LINEAR;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  // Clamping makes samples at or just past the border repeat the edge texel instead of wrapping
  // round to the opposite side of the volume.
  sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler.minLod = 0.0f;
  sampler.maxLod = 32.0f;
  sampler.maxAnisotropy = 1.0f;
  if (result = vkCreateSampler(d, &sampler, nullptr, &r.sampler); result != VK_SUCCESS) return fail(result);
  return {};
}

// Prefers a discrete GPU, then an integrated one, a virtual one and the CPU device last; only devices with
// a compute queue count.
struct Choice {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  std::uint32_t family = 0;
};

// Walks the devices once and keeps the best rank seen. Because the comparison is strict, the first
// of two equally ranked devices wins. No usable device, or a failed enumeration, gives nullopt.
std::optional<Choice> choose_device(VkInstance instance) {
  std::uint32_t count = 0;
  if (vkEnumeratePhysicalDevices(instance, &count, nullptr) != VK_SUCCESS || count == 0) return std::nullopt;
  std::vector<VkPhysicalDevice> devices(count);
  // Only negative codes are errors. VK_INCOMPLETE is positive and still leaves valid entries, and
  // the resize below drops any that were not filled.
  if (vkEnumeratePhysicalDevices(instance, &count, devices.data()) < 0) return std::nullopt;
  devices.resize(count);
  auto rank = [](VkPhysicalDeviceType type) {
    switch (type) {
      case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 0;
      case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 1;
      case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
      case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 3;
      default:
        return 4;
    }
  };
  std::optional<Choice> best;
  int best_rank = 99;
  for (VkPhysicalDevice physical : devices) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);
    // The version is the device's own, which can be lower than the instance's; read_limits calls
    // functions that are core from 1.1 on.
    if (properties.apiVersion < VK_API_VERSION_1_1) continue;
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family_properties(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, family_properties.data());
    for (std::uint32_t f = 0; f < families; ++f) {
      if ((family_properties[f].queueFlags & VK_QUEUE_COMPUTE_BIT) == 0 ||
          family_properties[f].queueCount == 0)
        continue;
      if (rank(properties.deviceType) < best_rank) {
        best_rank = rank(properties.deviceType);
        best = Choice{physical, f};
      }
      // Only the first compute-capable family of a device is considered, whether or not the device
      // was chosen.
      break;
    }
  }
  return best;
}

bool is_cpu_device(VkPhysicalDevice physical) {
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(physical, &properties);
  return properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
}

}  // namespace

// The special members are defined here, where Impl is a complete type, as unique_ptr needs that to
// destroy it. A moved-from renderer has no Impl, so it may only be destroyed or assigned to.
VolumeRenderer::VolumeRenderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VolumeRenderer::VolumeRenderer(VolumeRenderer&&) noexcept = default;
VolumeRenderer& VolumeRenderer::operator=(VolumeRenderer&&) noexcept = default;
VolumeRenderer::~VolumeRenderer() = default;

// Builds a renderer on a device that belongs to someone else. The handles are copied as given, the
// caller's size caps narrow the limits, and the queue mutex is kept for submit_commands.
std::expected<VolumeRenderer, RenderError> VolumeRenderer::create(const SharedDevice& shared) {
  auto device = std::make_shared<detail::Device>();
  device->instance = shared.instance;
  device->physical = shared.physical_device;
  device->device = shared.device;
  device->queue = shared.queue;
  device->queue_family = shared.queue_family;
  device->keep_alive = shared.keep_alive;
  device->queue_mutex = shared.queue_mutex;
  vkGetPhysicalDeviceMemoryProperties(device->physical, &device->memory);
  device->limits = read_limits(device->physical, shared.max_buffer_bytes, shared.max_storage_binding_bytes);
  auto impl = std::make_unique<Impl>();
  // Has to be set before build, which reads it to decide whether to compile the ray-casting
  // pipeline, and before the device pointer is moved away on the next line.
  impl->host_casting = is_cpu_device(device->physical);
  impl->device = std::move(device);
  if (auto built = build(*impl); !built) return std::unexpected(std::move(built).error());
  return VolumeRenderer(std::move(impl));
}

// Builds a renderer with its own instance, device and single compute queue. Errors say which stage
// failed: no_gpu for the instance or device search, device_creation for the logical device, and a
// shader error for anything in build.
std::expected<VolumeRenderer, RenderError> create_native_renderer() {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Quellvista";
  app.pEngineName = "Quellvista native 3D";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instance_info.pApplicationInfo = &app;
  auto device = std::make_shared<detail::Device>();
  // Marked as owned before anything is created, so that each early return below lets ~Device
  // destroy the instance and, once it exists, the device.
  device->owned = true;
  if (VkResult r = vkCreateInstance(&instance_info, nullptr, &device->instance); r != VK_SUCCESS) {
    // The handle is not meaningful after a failed create; clearing it keeps ~Device from
    // destroying it.
    device->instance = VK_NULL_HANDLE;
    return std::unexpected(RenderError::no_gpu(describe(r)));
  }
  const auto choice = choose_device(device->instance);
  if (!choice)
    return std::unexpected(RenderError::no_gpu("no Vulkan 1.1 device with compute queues was found"));
  device->physical = choice->physical;
  device->queue_family = choice->family;

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = choice->family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue;
  if (VkResult r = vkCreateDevice(choice->physical, &device_info, nullptr, &device->device);
      r != VK_SUCCESS) {
    device->device = VK_NULL_HANDLE;
    return std::unexpected(RenderError::device_creation(describe(r)));
  }
  // Index 0 is the only valid one, since a single queue was requested from this family.
  vkGetDeviceQueue(device->device, choice->family, 0, &device->queue);
  vkGetPhysicalDeviceMemoryProperties(device->physical, &device->memory);
  // The same cap is used for buffers and for storage bindings; read_limits lowers either further
  // where the hardware demands it.
  device->limits = read_limits(device->physical, max_native_buffer_bytes, max_native_buffer_bytes);
  auto impl = std::make_unique<VolumeRenderer::Impl>();
  impl->host_casting = is_cpu_device(device->physical);
  impl->device = std::move(device);
  impl->banded = true;
  if (auto built = build(*impl); !built) return std::unexpected(std::move(built).error());
  return VolumeRenderer(std::move(impl));
}

// Drops the volume and the targets but keeps pipelines, pools and the device, so another volume
// can follow cheaply. The targets go first because their source bind groups refer to the volume's
// buffers and textures. Afterwards uploaded_storage is empty, readback_capacity_bytes is 0 and
// casts_on_host is false.
void VolumeRenderer::release_volume() {
  impl_->shared.reset();
  impl_->readback.reset();
  impl_->volume.reset();
}

const DeviceLimits& VolumeRenderer::limits() const noexcept { return impl_->device->limits; }
std::uint64_t VolumeRenderer::upload_count() const noexcept { return impl_->upload_count; }
std::optional<SampleStorage> VolumeRenderer::uploaded_storage() const noexcept {
  if (!impl_->volume) return std::nullopt;
  return impl_->volume->storage;
}
std::uint64_t VolumeRenderer::readback_capacity_bytes() const noexcept {
  return impl_->readback ? impl_->readback->capacity : 0;
}
// Relaxed order is enough for a plain counter that publishes no other data. The count is per
// Device and covers the allocations of make_buffer and make_image.
std::uint64_t VolumeRenderer::device_allocation_count() const noexcept {
  return impl_->device->allocations.load(std::memory_order_relaxed);
}
void VolumeRenderer::set_frame_deadline(std::chrono::nanoseconds deadline) noexcept {
  impl_->frame_deadline = deadline;
}

std::chrono::nanoseconds VolumeRenderer::frame_deadline() const noexcept { return impl_->frame_deadline; }
std::uint64_t VolumeRenderer::rows_cast() const noexcept { return impl_->rows_cast; }
// Changes only the setting; a volume already loaded keeps its own host flag. If build skipped the
// ray-casting pipeline, turning this off needs no rebuild, as general_raycast compiles it on
// demand.
void VolumeRenderer::set_host_casting(bool host) noexcept { impl_->host_casting = host; }
bool VolumeRenderer::host_casting() const noexcept { return impl_->host_casting; }
// Tells what the loaded volume does, whereas host_casting reports the setting, so the two can
// differ. Without a volume it is false.
bool VolumeRenderer::casts_on_host() const noexcept { return impl_->volume && impl_->volume->host; }

}  // namespace zuzora
