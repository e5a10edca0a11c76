#pragma once
// The error value of every renderer operation. The display text is built once, in the factory of its kind,
// and callers show it unchanged.

#include <cstdint>
#include <string>
#include <utility>

namespace zuzora {

class RenderError {
 public:
  /// The kinds, in their fixed tag order.
  enum class Kind : std::uint8_t {
    NoGpu,
    DeviceCreation,
    Shader,
    InvalidInput,
    BufferLimit,
    NoVolume,
    ChannelOutOfBounds,
    InvalidCamera,
    OutputLimit,
    Context,
    MappingLost,
    ReadbackTimeout
  };

  /// No usable Vulkan instance or device; `detail` says why.
  [[nodiscard]] static RenderError no_gpu(const std::string& detail) {
    return {Kind::NoGpu, "No native GPU available for 3D: " + detail};
  }
  [[nodiscard]] static RenderError device_creation(const std::string& detail) {
    return {Kind::DeviceCreation, "Cannot create native 3D device: " + detail};
  }
  /// A program the device rejects; `detail` is the device's description ("Out of Memory" when it ran out).
  [[nodiscard]] static RenderError shader(const std::string& detail) {
    return {Kind::Shader, "Cannot validate 3D shader: " + detail};
  }
  /// A refused upload or style; `sentence` is the whole text.
  [[nodiscard]] static RenderError invalid_input(std::string sentence) {
    return {Kind::InvalidInput, std::move(sentence)};
  }
  [[nodiscard]] static RenderError buffer_limit() {
    return {Kind::BufferLimit, "3D volume exceeds this GPU's buffer limit; choose a smaller preview."};
  }
  [[nodiscard]] static RenderError no_volume() { return {Kind::NoVolume, "No 3D volume is loaded"}; }
  [[nodiscard]] static RenderError channel_out_of_bounds() {
    return {Kind::ChannelOutOfBounds, "3D display channel is out of bounds"};
  }
  [[nodiscard]] static RenderError invalid_camera() {
    return {Kind::InvalidCamera,
            "3D camera must have finite angles, pan and orientation and a positive zoom"};
  }
  /// A refused output size; `sentence` is the whole text.
  [[nodiscard]] static RenderError output_limit(std::string sentence) {
    return {Kind::OutputLimit, std::move(sentence)};
  }
  /// A failed GPU step: `context` names the step, `detail` is the device's description of the failure.
  [[nodiscard]] static RenderError context(const std::string& context, const std::string& detail) {
    return {Kind::Context, context + ": " + detail};
  }
  [[nodiscard]] static RenderError mapping_lost() {
    return {Kind::MappingLost, "3D GPU mapping callback was lost."};
  }
  [[nodiscard]] static RenderError readback_timeout() {
    return {Kind::ReadbackTimeout, "3D GPU did not return pixels within five seconds."};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The display text, shown to the user unchanged.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const RenderError&, const RenderError&) = default;

 private:
  RenderError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace zuzora
