#include "ij-core/buffer.hpp"

#include <fmt/format.h>

namespace ij::core {

std::string_view display_name(PixelType t) noexcept {
  switch (t) {
    case PixelType::U8: return "8-bit";
    case PixelType::U16: return "16-bit";
    case PixelType::F32: return "32-bit float";
    case PixelType::Rgb: return "RGB";
  }
  return "RGB";
}

std::string layout_text(std::uint64_t width, std::uint64_t height, PixelType type) {
  return fmt::format("{}\u00D7{} {}", width, height, display_name(type));
}

namespace {

// Builds an array of w × h samples of the type's sample type, zeroed or left for the producer to fill.
template <Sample T>
Samples<T> allocate(std::uint64_t count, bool zeroed) {
  Samples<T> s;
  if (zeroed)
    s.resize(count, T{});
  else
    s.resize(count);
  return s;
}

std::expected<PlaneBuffer, StackError> allocate_plane(PixelType type, std::uint64_t width, std::uint64_t height,
                                                      bool zeroed) {
  std::uint64_t count = 0, bytes = 0;
  if (__builtin_mul_overflow(width, height, &count) ||
      __builtin_mul_overflow(count, bytes_per_pixel(type), &bytes))
    return std::unexpected(
        StackError::mismatch(0, layout_text(width, height, type), "a byte size beyond 64 bits"));
  switch (type) {
    case PixelType::U8:
      return PlaneBuffer::from_samples<std::uint8_t>(width, height, allocate<std::uint8_t>(count, zeroed));
    case PixelType::U16:
      return PlaneBuffer::from_samples<std::uint16_t>(width, height, allocate<std::uint16_t>(count, zeroed));
    case PixelType::F32:
      return PlaneBuffer::from_samples<float>(width, height, allocate<float>(count, zeroed));
    case PixelType::Rgb:
      return PlaneBuffer::from_samples<Rgb8>(width, height, allocate<Rgb8>(count, zeroed));
  }
  return PlaneBuffer::from_samples<Rgb8>(width, height, allocate<Rgb8>(count, zeroed));
}

}  // namespace

std::expected<PlaneBuffer, StackError> PlaneBuffer::zeros(PixelType type, std::uint64_t width,
                                                          std::uint64_t height) {
  return allocate_plane(type, width, height, true);
}

std::expected<PlaneBuffer, StackError> PlaneBuffer::for_overwrite(PixelType type, std::uint64_t width,
                                                                  std::uint64_t height) {
  return allocate_plane(type, width, height, false);
}

std::uint64_t PlaneBuffer::width() const noexcept {
  return std::visit([](const auto& a) { return a.width(); }, v_);
}

std::uint64_t PlaneBuffer::height() const noexcept {
  return std::visit([](const auto& a) { return a.height(); }, v_);
}

std::string PlaneBuffer::layout_text() const { return core::layout_text(width(), height(), pixel_type()); }

PixelValue PlaneBuffer::pixel_value(std::uint64_t x, std::uint64_t y) const noexcept {
  return std::visit(
      [&](const auto& a) -> PixelValue {
        if (x >= a.width() || y >= a.height()) return {PixelValue::OutOfBounds{}};
        const auto s = a.at(x, y);
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Rgb8>)
          return {PixelValue::Rgb{s.r, s.g, s.b}};
        else
          return {PixelValue::Gray{static_cast<double>(s)}};
      },
      v_);
}

std::span<const std::byte> PlaneBuffer::bytes() const noexcept {
  return std::visit([](const auto& a) { return std::as_bytes(a.samples()); }, v_);
}

std::span<std::byte> PlaneBuffer::bytes() noexcept {
  return std::visit([](auto& a) { return std::as_writable_bytes(a.samples()); }, v_);
}

}  // namespace ij::core
