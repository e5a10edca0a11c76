// Writes a fixed ROI set, or lists the regions of one, for the interoperability check with Python's
// zipfile. Usage: roi_set_tool write PATH | roi_set_tool read PATH
#include <cstdio>
#include <string_view>

#include "ij-io/roi/roi.hpp"

using ij::core::RoiShape;

// Exit codes: 2 for a wrong argument count or an unknown mode, 1 for a set that could not be
// saved. A set that cannot be read still exits 0, so a caller has to look at the printed text, not
// at the status.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  if (mode == "write") {
    // Two records share the name "poly" and differ in their first vertex, (1, 1) against (0.5,
    // 1.25), and in the flag, so the set holds a duplicate name and fractional coordinates. The
    // inner square of "ring" runs the opposite way round to the outer one.
    const std::vector<ij::io::RoiRecord> records = {
        {std::nullopt, "rect", {RoiShape::Rect{{3, 4, 10, 5}}}},
        {ij::core::PlanePosition{0, 2, 1}, "oval", {RoiShape::Oval{{1, 1, 6, 4}}}},
        {std::nullopt, "poly", {RoiShape::Polygon{{{1, 1}, {8, 2}, {4, 9}}, false}}},
        {std::nullopt, "poly", {RoiShape::Polygon{{{0.5, 1.25}, {8, 2}, {4, 9}}, true}}},
        {std::nullopt,
         "ring",
         {RoiShape::Compound{{{{0, 0}, {6, 0}, {6, 6}, {0, 6}}, {{2, 2}, {2, 4}, {4, 4}, {4, 2}}}}}},
        {std::nullopt, "line", {RoiShape::Line{1, 2, 30.5, 4}}},
        {std::nullopt, "Zelle \u00B5", {RoiShape::Points{{{5, 6}, {7, 8}}}}},
    };
    const auto saved = ij::io::save_roi_set(argv[2], records);
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "read") {
    ij::io::RoiSetLimits limits = ij::io::default_roi_set_limits();
    const auto set = ij::io::read_roi_set(argv[2], limits);
    if (!set) {
      std::printf("error %s\n", set.error().text().c_str());
      return 0;
    }
    std::printf("skipped %llu\n", static_cast<unsigned long long>(set->skipped));
    for (const auto& r : set->records) {
      // A record without a position prints "-", which cannot be mistaken for the "c,z,t" form of
      // one that has it.
      std::string position = "-";
      if (r.position)
        position = std::to_string(r.position->c) + "," + std::to_string(r.position->z) + "," +
                   std::to_string(r.position->t);
      std::printf("%s|%s|%s\n", r.name.c_str(), position.c_str(), r.shape.debug_text().c_str());
    }
    return 0;
  }
  return 2;
}
