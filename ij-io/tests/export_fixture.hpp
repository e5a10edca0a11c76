#pragma once
// Shared by the export tests: a scratch folder per test, file helpers and small stacks and documents.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-core/tests/temp_dir.hpp"

namespace ij::io::testing {

namespace fs = std::filesystem;

/// The bytes of `s`, for the writers that take bytes.
inline std::span<const std::byte> as_bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

/// A provider whose every load fails with `text`.
class FailingProvider final : public ij::core::PlaneProvider {
 public:
  explicit FailingProvider(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    return std::unexpected(text_);
  }
  [[nodiscard]] std::string describe() const override { return "test plane"; }

 private:
  std::string text_;
};

/// A plane of `type` whose sample i is `value(i)` (RGB: (v, v+1, v+2) truncated to bytes).
template <class F>
ij::core::SharedPlane make_plane(ij::core::PixelType type, std::uint64_t width, std::uint64_t height,
                                 F value) {
  auto plane = ij::core::PlaneBuffer::zeros(type, width, height).value();
  plane.visit([&](auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    auto s = array.samples();
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double v = value(i);
      if constexpr (std::is_same_v<T, ij::core::Rgb8>)
        s[i] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v + 1),
                static_cast<std::uint8_t>(v + 2)};
      else
        s[i] = static_cast<T>(v);
    }
  });
  return std::move(plane).share();
}

/// A stack of in-memory planes (C fastest), plane k made by `make(k)`.
template <class F>
ij::core::SharedStack make_stack(ij::core::PixelType type, std::uint64_t width, std::uint64_t height,
                                 std::uint64_t c, std::uint64_t z, std::uint64_t t, F make) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t k = 0; k < c * z * t; ++k) slots.push_back(ij::core::PlaneSlot::memory(make(k)));
  return ij::core::Hyperstack::create(std::move(slots), {width, height, c, z, t}, type).value();
}

inline ij::core::ImageDocument make_document(ij::core::SharedStack stack) {
  return ij::core::ImageDocument::from_stack(std::move(stack), std::nullopt).value();
}

}  // namespace ij::io::testing
