#include "ij-ops/binary.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <array>
#include <cstring>

#include "ij-core/parallel_chunks.hpp"
#include "ij-ops/watershed.hpp"

namespace ij::ops {
namespace {

using core::PlaneBuffer;

constexpr std::array<std::uint8_t, 256> make_table(std::initializer_list<int> ones,
                                                   std::initializer_list<int> twos,
                                                   std::initializer_list<int> threes) {
  std::array<std::uint8_t, 256> t{};
  for (int i : ones) t[static_cast<std::size_t>(i)] = 1;
  for (int i : twos) t[static_cast<std::size_t>(i)] = 2;
  for (int i : threes) t[static_cast<std::size_t>(i)] = 3;
  return t;
}

constexpr std::array<std::uint8_t, 256> skeleton =
    make_table({6, 11, 12, 14, 131, 134, 143, 159, 161, 194, 198, 207, 227, 231, 243},
               {26, 56, 62, 63, 96, 104, 108, 126, 176, 192, 224, 248, 249, 252},
               {7, 10, 15, 28, 30, 31, 40, 60, 112, 120, 124, 130, 135, 160, 193, 195, 199, 225, 240, 241});
constexpr std::array<std::uint8_t, 256> skeleton_final =
    make_table({3, 129, 226}, {24, 26, 27, 46, 48, 58, 154, 184}, {});

template <class Body>
void parallel_rows(std::uint64_t first, std::uint64_t last, Body&& body) {
  core::for_ranges(first, last, 1, [&](core::IndexRange r) {
    for (std::uint64_t y = r.begin(); y != r.end(); ++y) body(y);
  });
}

// Which kind of neighbour-count pass: erosion and dilation change a pixel by the number of its
// foreground neighbours F (outside the plane is background, so an erosion's background count is 8 − F);
// the outline clears foreground pixels with F = 8.
enum class PassKind : std::uint8_t { Erode, Dilate, Outline };

// One pass from `in` (any non-zero byte is foreground) into `out` (0/255), rows on the pool. Each row
// reads only `in`, so the result equals a pass over a snapshot. Returns whether `out` differs from the
// normalised `in`.
bool count_pass(const std::uint8_t* in, std::uint8_t* out, std::uint64_t width, std::uint64_t height,
                std::uint64_t count, PassKind kind) {
  if (width == 0 || height == 0) return false;
  // A threshold above 8 never fires; 9 stands for all of them in byte arithmetic.
  const auto threshold = static_cast<std::uint8_t>(std::min<std::uint64_t>(count, 9));
  return tbb::parallel_reduce(
      tbb::blocked_range<std::uint64_t>(0, height), false,
      [&](const auto& rows, bool changed) {
        // Column sums of three rows' foreground flags, with a zero column on either side.
        std::vector<std::uint8_t> col(width + 2, 0);
        std::uint8_t any = 0;
        for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
          const std::uint8_t* b = in + y * width;
          const std::uint8_t* a = y > 0 ? b - width : nullptr;
          const std::uint8_t* c = y + 1 < height ? b + width : nullptr;
          std::uint8_t* s = col.data() + 1;
          for (std::uint64_t x = 0; x < width; ++x) s[x] = b[x] != 0;
          if (a)
            for (std::uint64_t x = 0; x < width; ++x) s[x] = static_cast<std::uint8_t>(s[x] + (a[x] != 0));
          if (c)
            for (std::uint64_t x = 0; x < width; ++x) s[x] = static_cast<std::uint8_t>(s[x] + (c[x] != 0));
          std::uint8_t* o = out + y * width;
          for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint8_t fg = b[x] != 0;
            const auto f = static_cast<std::uint8_t>(s[x - 1] + s[x] + s[x + 1] - fg);
            std::uint8_t keep = fg;
            if (kind == PassKind::Erode) keep = fg && static_cast<std::uint8_t>(8 - f) < threshold;
            if (kind == PassKind::Dilate) keep = fg || f >= threshold;
            if (kind == PassKind::Outline) keep = fg && f != 8;
            const auto v = static_cast<std::uint8_t>(keep ? 255 : 0);
            any |= static_cast<std::uint8_t>(keep ^ fg);
            o[x] = v;
          }
        }
        return changed || any != 0;
      },
      [](bool a, bool b) { return a || b; });
}

void fill_holes(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t height) {
  std::vector<std::uint8_t> visited(width * height, 0);
  std::vector<std::uint64_t> queue;
  auto seed = [&](std::uint64_t i) {
    if (mask[i] == 0 && !visited[i]) {
      visited[i] = 1;
      queue.push_back(i);
    }
  };
  for (std::uint64_t y = 0; y < height; ++y) {
    seed(y * width);
    seed(y * width + width - 1);
  }
  for (std::uint64_t x = 0; x < width; ++x) {
    seed(x);
    seed((height - 1) * width + x);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t i = queue[head], x = i % width, y = i / width;
    if (x > 0) seed(i - 1);
    if (x + 1 < width) seed(i + 1);
    if (y > 0) seed(i - width);
    if (y + 1 < height) seed(i + width);
  }
  for (std::uint64_t i = 0; i < width * height; ++i) mask[i] = visited[i] ? 0 : 255;
}

// The removal decisions of one thinning pass for padded rows [first, last), read before any removal,
// are marked in `kill`; returns how many.
std::uint64_t mark_thinning_row(const std::uint8_t* padded, std::uint8_t* kill, std::uint64_t pw,
                                std::uint64_t y, std::uint8_t remove_bit, const std::uint8_t* table) {
  const std::uint8_t *up = padded + (y - 1) * pw, *mid = up + pw, *down = mid + pw;
  std::uint8_t* k = kill + y * pw;
  std::uint64_t removed = 0;
  for (std::uint64_t x = 1; x + 1 < pw; ++x) {
    if (mid[x] == 0) continue;
    const unsigned code = (up[x - 1] ? 1u : 0u) | (up[x] ? 2u : 0u) | (up[x + 1] ? 4u : 0u) |
                          (mid[x + 1] ? 8u : 0u) | (down[x + 1] ? 16u : 0u) | (down[x] ? 32u : 0u) |
                          (down[x - 1] ? 64u : 0u) | (mid[x - 1] ? 128u : 0u);
    if (table[code] & remove_bit) {
      k[x] = 1;
      ++removed;
    }
  }
  return removed;
}

// One pass over the interior rows for which `active` is set (all when null): decisions first, from the
// unchanged buffer, then the removals. `removed_rows` receives each row's count.
std::uint64_t thin(std::span<std::uint8_t> padded, std::vector<std::uint8_t>& kill, std::uint64_t pw,
                   std::uint64_t ph, std::uint64_t pass, const std::uint8_t* table,
                   const std::uint8_t* active, std::uint64_t* removed_rows) {
  if (ph < 3 || pw < 3) return 0;
  const std::uint8_t remove_bit = pass % 2 == 1 ? 2 : 1;
  return tbb::parallel_reduce(
      tbb::blocked_range<std::uint64_t>(1, ph - 1), std::uint64_t{0},
      [&](const auto& r, std::uint64_t sum) {
        for (std::uint64_t y = r.begin(); y != r.end(); ++y) {
          std::uint64_t n = 0;
          if (!active || active[y])
            n = mark_thinning_row(padded.data(), kill.data(), pw, y, remove_bit, table);
          if (removed_rows) removed_rows[y] = n;
          sum += n;
        }
        return sum;
      },
      [](std::uint64_t a, std::uint64_t b) { return a + b; });
}

// Applies the marks of rows that removed something (after every decision of the pass was made).
void apply_kills(std::span<std::uint8_t> padded, std::vector<std::uint8_t>& kill, std::uint64_t pw,
                 std::uint64_t ph, const std::uint64_t* removed_rows) {
  parallel_rows(1, ph - 1, [&](std::uint64_t y) {
    if (removed_rows && removed_rows[y] == 0) return;
    std::uint8_t* p = padded.data() + y * pw;
    std::uint8_t* k = kill.data() + y * pw;
    for (std::uint64_t x = 0; x < pw; ++x) {
      if (k[x]) p[x] = 0;
      k[x] = 0;
    }
  });
}

// Thinning with rows skipped that cannot change: a row whose neighbourhood (it and the rows above and
// below) lost nothing in the previous two passes sees the same neighbourhoods as two passes ago, when the
// same parity and table removed nothing from it.
void skeletonize(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t height) {
  std::vector<std::uint8_t> padded = padded_snapshot(mask, width, height);
  const std::uint64_t pw = width + 2, ph = height + 2;
  std::vector<std::uint8_t> kill(padded.size(), 0);
  std::vector<std::uint64_t> removed_rows(ph, 0);
  constexpr std::uint64_t never = ~std::uint64_t{0};
  std::vector<std::uint64_t> last_change(ph, never);
  std::vector<std::uint8_t> active(ph, 1);
  std::uint64_t pass = 0;
  for (const std::uint8_t* table : {skeleton.data(), skeleton_final.data()}) {
    const std::uint64_t start = pass;
    for (;;) {
      std::uint64_t removed = 0;
      for (int half = 0; half < 2; ++half, ++pass) {
        if (pass >= start + 2) {
          for (std::uint64_t y = 1; y + 1 < ph; ++y) {
            bool recent = false;
            for (std::uint64_t r = y - 1; r <= y + 1; ++r)
              recent = recent || (last_change[r] != never && last_change[r] + 2 >= pass);
            active[y] = recent ? 1 : 0;
          }
        } else {
          std::fill(active.begin(), active.end(), 1);
        }
        const std::uint64_t n = thin(padded, kill, pw, ph, pass, table, active.data(), removed_rows.data());
        apply_kills(padded, kill, pw, ph, removed_rows.data());
        for (std::uint64_t y = 1; y + 1 < ph; ++y)
          if (removed_rows[y] != 0) last_change[y] = pass;
        removed += n;
      }
      if (removed == 0) break;
    }
  }
  for (std::uint64_t y = 0; y < height; ++y)
    std::memcpy(mask.data() + y * width, padded.data() + (y + 1) * pw + 1, width);
}

}  // namespace

OpError not_binary_error(core::PixelType type) {
  return OpError::not_binary(fmt::format("binary ops need an 8-bit mask, not {}", core::display_name(type)));
}

std::span<const std::uint8_t, 256> skeleton_table() noexcept { return skeleton; }
std::span<const std::uint8_t, 256> skeleton_table_final() noexcept { return skeleton_final; }

std::vector<std::uint8_t> padded_snapshot(std::span<const std::uint8_t> mask, std::uint64_t width,
                                          std::uint64_t height) {
  const std::uint64_t pw = width + 2;
  std::vector<std::uint8_t> padded(pw * (height + 2), 0);
  for (std::uint64_t y = 0; y < height; ++y)
    if (width != 0) std::memcpy(padded.data() + (y + 1) * pw + 1, mask.data() + y * width, width);
  return padded;
}

void neighbour_count_pass(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t height,
                          std::uint64_t count, std::uint8_t value) {
  const std::vector<std::uint8_t> snapshot(mask.begin(), mask.end());
  (void)count_pass(snapshot.data(), mask.data(), width, height, count,
                   value == 0 ? PassKind::Erode : PassKind::Dilate);
}

std::uint64_t thinning_pass(std::span<std::uint8_t> padded, std::uint64_t padded_width,
                            std::uint64_t padded_height, std::uint64_t pass,
                            std::span<const std::uint8_t, 256> table) {
  if (padded_width < 3 || padded_height < 3) return 0;
  std::vector<std::uint8_t> kill(padded.size(), 0);
  const std::uint64_t n =
      thin(padded, kill, padded_width, padded_height, pass, table.data(), nullptr, nullptr);
  apply_kills(padded, kill, padded_width, padded_height, nullptr);
  return n;
}

std::expected<PlaneBuffer, OpError> binary_plane(const PlaneBuffer& plane, const BinaryOp& operation) {
  const auto* src = plane.get_if<std::uint8_t>();
  if (!src) return std::unexpected(not_binary_error(plane.pixel_type()));
  const std::uint64_t w = src->width(), h = src->height(), n = w * h;
  core::Samples<std::uint8_t> mask(n);  // every byte is written before it is read
  const std::uint8_t* in = src->samples().data();

  // Erosion and dilation phases: each pass reads the previous result (the input plane for the first,
  // which normalises at the same time) and writes the other buffer.
  const std::uint8_t* current = in;
  core::Samples<std::uint8_t> spare;
  auto phase = [&](std::uint64_t iterations, std::uint64_t count, PassKind kind) {
    for (std::uint64_t i = 0; i < iterations; ++i) {
      std::uint8_t* target = current == mask.data() ? (spare.resize(n), spare.data()) : mask.data();
      const bool changed = count_pass(current, target, w, h, count, kind);
      current = target;
      if (!changed) break;  // every further pass of this phase would be the same no-op
    }
  };
  auto normalised = [&] {
    if (current == spare.data() && current != mask.data()) mask.swap(spare);
    if (current == in) {
      core::for_ranges(0, n, 1 << 16, [&](core::IndexRange r) {
        for (std::uint64_t i = r.begin(); i != r.end(); ++i) mask[i] = in[i] != 0 ? 255 : 0;
      });
    }
    current = mask.data();
  };

  if (n != 0) {
    const std::span<std::uint8_t> m(mask);
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, BinaryOp::Erode>) {
            phase(op.iterations, op.count, PassKind::Erode);
          } else if constexpr (std::is_same_v<Op, BinaryOp::Dilate>) {
            phase(op.iterations, op.count, PassKind::Dilate);
          } else if constexpr (std::is_same_v<Op, BinaryOp::Open>) {
            phase(op.iterations, op.count, PassKind::Erode);
            phase(op.iterations, op.count, PassKind::Dilate);
          } else if constexpr (std::is_same_v<Op, BinaryOp::Close>) {
            phase(op.iterations, op.count, PassKind::Dilate);
            phase(op.iterations, op.count, PassKind::Erode);
          } else if constexpr (std::is_same_v<Op, BinaryOp::Outline>) {
            phase(1, 8, PassKind::Outline);
          } else if constexpr (std::is_same_v<Op, BinaryOp::FillHoles>) {
            normalised();
            fill_holes(m, w, h);
          } else if constexpr (std::is_same_v<Op, BinaryOp::Skeletonize>) {
            normalised();
            skeletonize(m, w, h);
          } else {
            normalised();
            watershed_split(m, w, h);
          }
        },
        operation.value);
    normalised();
  }
  auto result = PlaneBuffer::from_samples<std::uint8_t>(w, h, std::move(mask));
  if (!result) return std::unexpected(OpError::stack(result.error()));
  return std::move(*result);
}

}  // namespace ij::ops
