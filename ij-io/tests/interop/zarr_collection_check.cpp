// Scans a Zarr path as the open does and prints what was found as one JSON document on standard output:
// the images with their levels, calibrations, channel displays and names, and the channel rows; or
// {"error": text}; or {"collection": null} when the path is no Zarr dataset. The interop script compares it
// with what it wrote through zarr-python.

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ij-io/zarr/ngff/collection.hpp"

int main(int argc, char** argv) {
  using nlohmann::json;
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarr_collection_check PATH\n");
    return 2;
  }
  auto collection = ij::io::open_zarr_collection(argv[1]);
  json out;
  if (!collection) {
    out["error"] = collection.error().text();
  } else if (!collection->has_value()) {
    out["collection"] = nullptr;
  } else {
    json images = json::array();
    for (const auto& image : (*collection)->images) {
      json levels = json::array();
      for (const auto& level : image.levels) {
        json l = {{"path", level.level_path},
                  {"shape", level.shape},
                  {"axes", level.axis_names},
                  {"type", level.data_type_name},
                  {"rgb", level.rgb}};
        if (level.scales)
          l["calibration"] = {level.scales->unit, level.scales->pixel_width, level.scales->pixel_height,
                              level.scales->z_spacing};
        levels.push_back(l);
      }
      json displays = json::array();
      for (const auto& d : image.channel_displays) displays.push_back({d.lut.name, d.min, d.max, d.active});
      images.push_back({{"path", image.path.string()},
                        {"label", image.label ? json(*image.label) : json()},
                        {"name", image.name ? json(*image.name) : json()},
                        {"levels", levels},
                        {"displays", displays},
                        {"channel_names", image.channel_names ? json(*image.channel_names) : json()},
                        {"derive_display_ranges", image.derive_display_ranges}});
    }
    json rows = json::array();
    for (const auto& r : (*collection)->channel_rows) rows.push_back({r.image_label, r.channel_label});
    out["images"] = images;
    out["rows"] = rows;
  }
  std::cout << out.dump() << "\n";
  return 0;
}
