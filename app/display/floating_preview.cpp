#include "app/display/floating_preview.hpp"

#include "ij-io/save/export.hpp"

namespace app {

std::string floating_outline_path(const FloatingEdit& edit, const std::optional<ij::core::RoiPoint>& live) {
  if (!edit.outline) return {};
  std::string path;
  const auto append = [&](const char* command, double x, double y) {
    path += command;
    path += ' ';
    path += ij::io::shortest_decimal(x);
    path += ' ';
    path += ij::io::shortest_decimal(y);
    path += ' ';
  };
  const auto& points = *edit.outline;
  for (std::size_t i = 0; i < points.size(); ++i) append(i == 0 ? "M" : "L", points[i].x, points[i].y);
  if (live) {
    append(points.empty() ? "M" : "L", live->x, live->y);
  } else if (points.size() == 1) {
    path += "L " + ij::io::shortest_decimal(points[0].x + 0.01) + " " + ij::io::shortest_decimal(points[0].y);
  }
  return path;
}

}  // namespace app
