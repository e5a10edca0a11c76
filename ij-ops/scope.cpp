#include "ij-ops/scope.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <type_traits>

namespace ij::ops {
namespace {

constexpr std::uint64_t rows_per_task = 32;

std::string not_binary_text(std::uint64_t index) {
  return fmt::format("Plane {} is not an 8-bit binary mask", index + 1);
}

}  // namespace

std::string scoped_plane_description(std::uint64_t index) {
  return fmt::format("scoped processing of plane {}", index + 1);
}

std::expected<void, std::string> check_binary_plane(const core::PlaneBuffer& plane, std::uint64_t index) {
  const auto* a = plane.get_if<std::uint8_t>();
  if (!a) return std::unexpected(not_binary_text(index));
  const auto s = a->samples();
  if (!std::all_of(s.begin(), s.end(), [](std::uint8_t v) { return v == 0 || v == 255; }))
    return std::unexpected(not_binary_text(index));
  return {};
}

std::expected<core::PlaneBuffer, std::string> restore_outside_mask(core::PlaneBuffer processed,
                                                                   const core::PlaneBuffer& source,
                                                                   const core::RoiMask& mask) {
  if (processed.pixel_type() != source.pixel_type())
    return std::unexpected(std::string("Selection processing must preserve pixel type"));
  // The scope checks refuse size changes with a selection; a plane of another size here would be read
  // out of bounds, so it is refused as well.
  if (processed.width() != source.width() || processed.height() != source.height())
    return std::unexpected(std::string("Selection processing must preserve plane size"));
  processed.visit([&](auto& out) {
    using T = typename std::decay_t<decltype(out)>::value_type;
    const auto& in = *source.get_if<T>();
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, out.height(), rows_per_task),
                      [&](const auto& rows) {
                        for (std::uint64_t j = rows.begin(); j != rows.end(); ++j) {
                          const auto src = in.row(j);
                          const auto dst = out.row(j);
                          for (std::uint64_t i = 0; i < out.width(); ++i)
                            if (!mask.covers(i, j)) dst[i] = src[i];
                        }
                      });
  });
  return processed;
}

std::expected<core::SharedPlane, std::string> load_scoped_plane(const core::Hyperstack& source,
                                                                std::uint64_t index, const ScopedStep* step,
                                                                const core::RoiMask* mask) {
  auto plane = source.plane_at(index);
  if (!plane) return std::unexpected(plane.error().message());
  if (!step) return *plane;
  if (step->needs_binary_plane) {
    if (auto ok = check_binary_plane(**plane, index); !ok) return std::unexpected(std::move(ok).error());
  }
  auto processed = step->apply(**plane, index);
  if (!processed) return std::unexpected(std::move(processed).error());
  if (!mask) return std::move(*processed).share();
  auto restored = restore_outside_mask(std::move(*processed), **plane, *mask);
  if (!restored) return std::unexpected(std::move(restored).error());
  return std::move(*restored).share();
}

}  // namespace ij::ops
