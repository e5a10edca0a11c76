#pragma once
// Test helper: a plane read "from a file" (a lazy provider) that counts its loads, so that a test can tell
// how many planes a command read.

#include <atomic>
#include <memory>
#include <string>

#include "ij-core/stack.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app::testing {

/// A 2 × 2 8-bit plane 1 2 / 3 4; every load adds one to the shared count.
class CountingPlane final : public ij::core::PlaneProvider {
 public:
  explicit CountingPlane(std::shared_ptr<std::atomic<int>> loads) : loads_(std::move(loads)) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    loads_->fetch_add(1);
    return ij::core::testing::shared_plane_of<std::uint8_t>(2, 2, {1, 2, 3, 4});
  }
  [[nodiscard]] std::string describe() const override { return "counting plane"; }

 private:
  std::shared_ptr<std::atomic<int>> loads_;
};

}  // namespace app::testing
