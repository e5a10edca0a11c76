/*
 * Rasterises discs into row-major byte masks and counts the separate blobs in such a mask, so a
 * test can compare the number of particles before and after an operation. Neither function keeps
 * state between calls.
 */
#pragma once
// Mask builders and checks shared by the morphology and watershed tests.

#include <cstdint>
#include <vector>

namespace ij::ops::test {

/// A width × height mask (0/255) holding filled discs of the given radius at the given centres.
inline std::vector<std::uint8_t> disc_mask(std::uint64_t width, std::uint64_t height,
                                           const std::vector<std::pair<double, double>>& centres,
                                           double radius) {
  std::vector<std::uint8_t> m(width * height, 0);
  for (std::uint64_t y = 0; y < height; ++y)
    for (std::uint64_t x = 0; x < width; ++x)
      for (const auto& [cx, cy] : centres) {
        const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
        // The rim counts as inside: radius 9 around (20, 20) sets x 11 to 29 on row 20.
        // Overlapping discs simply merge.
        if (dx * dx + dy * dy <= radius * radius) m[y * width + x] = 255;
      }
  return m;
}

/// The number of 8-connected foreground components.
inline int component_count(const std::vector<std::uint8_t>& m, std::uint64_t width, std::uint64_t height) {
  std::vector<std::uint8_t> seen(m.size(), 0);
  std::vector<std::uint64_t> stack;
  int count = 0;
  for (std::uint64_t i = 0; i < m.size(); ++i) {
    if (!m[i] || seen[i]) continue;
    ++count;
    seen[i] = 1;
    stack.assign(1, i);
    while (!stack.empty()) {
      const std::uint64_t p = stack.back();
      stack.pop_back();
      const auto x = static_cast<std::int64_t>(p % width), y = static_cast<std::int64_t>(p / width);
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          // Signed arithmetic turns a step left of column 0 into -1, which the test below rejects;
          // unsigned it would wrap.
          const std::int64_t nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= static_cast<std::int64_t>(width) ||
              ny >= static_cast<std::int64_t>(height))
            continue;
          const auto q = static_cast<std::uint64_t>(ny) * width + static_cast<std::uint64_t>(nx);
          if (m[q] && !seen[q]) {
            // Marked on push rather than on pop, so a pixel reached from several neighbours is
            // stacked once.
            seen[q] = 1;
            stack.push_back(q);
          }
        }
    }
  }
  return count;
}

}  // namespace ij::ops::test
