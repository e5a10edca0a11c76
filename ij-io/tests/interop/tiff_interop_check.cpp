// Reads the files that tiff_interop.py wrote with tifffile and compares what the project makes of them with
// the manifest: dimensions, pixel type, calibration, ranges, LUT names, composite flag and sample values.

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ij-io/tiff/document.hpp"

namespace {

// Counts mismatches, not files: one file can add several.
int failures = 0;

void fail(const std::string& path, const std::string& what) {
  std::cout << "FAIL " << path << ": " << what << "\n";
  ++failures;
}

// The tolerance is relative with a floor: 1e-9 while |b| is at most 1, and 2e-6 for b = 2000. A
// NaN on either side compares false and so counts as a mismatch.
bool near(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); }

// An unreadable file, wrong dimensions or a wrong pixel type ends the check of that file, since
// the later steps index by channel and plane and would only repeat the same mismatch. The metadata
// and sample checks record a failure and go on. Keys tested with `contains` are optional in the
// manifest.
void check(const nlohmann::json& c) {
  const std::string path = c["path"];
  auto doc = ij::io::read_tiff_document(path);
  if (!doc) return fail(path, doc.error().text());
  const auto& s = *doc->stack;
  const std::vector<std::uint64_t> dims = {s.width(), s.height(), s.channels(), s.slices(), s.frames()};
  if (dims != c["dims"].get<std::vector<std::uint64_t>>())
    return fail(path, "dimensions " + nlohmann::json(dims).dump());
  if (std::string(ij::core::display_name(s.pixel_type())) != c["type"].get<std::string>())
    return fail(path, "pixel type");
  if (c.contains("lazy") && s.is_lazy() != c["lazy"].get<bool>()) fail(path, "lazy flag");
  if (c.contains("calibration")) {
    // Four entries in this order: unit, pixel width, pixel height, z spacing. The unit has to
    // match exactly, the numbers within `near`.
    const auto& k = c["calibration"];
    if (!doc->calibration) {
      fail(path, "no calibration");
    } else if (doc->calibration->unit != k[0].get<std::string>() ||
               !near(doc->calibration->pixel_width, k[1]) || !near(doc->calibration->pixel_height, k[2]) ||
               !near(doc->calibration->z_spacing, k[3])) {
      fail(path, "calibration " + doc->calibration->unit + " " +
                     std::to_string(doc->calibration->pixel_width) + " " +
                     std::to_string(doc->calibration->pixel_height) + " " +
                     std::to_string(doc->calibration->z_spacing));
    }
  }
  // Ranges are compared exactly, without `near`. Displays beyond the manifest's list are not
  // looked at.
  if (c.contains("ranges"))
    for (std::size_t i = 0; i < c["ranges"].size(); ++i)
      if (doc->displays.at(i).min != c["ranges"][i][0].get<double>() ||
          doc->displays.at(i).max != c["ranges"][i][1].get<double>())
        fail(path, "range of channel " + std::to_string(i));
  if (c.contains("composite") && doc->composite != c["composite"].get<bool>()) fail(path, "composite flag");
  if (c.contains("luts"))
    for (std::size_t i = 0; i < c["luts"].size(); ++i)
      if (doc->displays.at(i).lut.name != c["luts"][i].get<std::string>())
        fail(path, "LUT of channel " + std::to_string(i) + " is " + doc->displays.at(i).lut.name);
  // A sample is [c, z, t, two in-plane coordinates, value]; the value is a number for grey and an
  // array of three for RGB.
  for (const auto& p : c["samples"]) {
    auto plane = s.plane_at_czt(p[0], p[1], p[2]);
    if (!plane) {
      fail(path, plane.error().message());
      continue;
    }
    const ij::core::PixelValue v = (*plane)->pixel_value(p[3], p[4]);
    // Starts false, so a pixel that is neither Gray nor Rgb fails, as does a manifest value of the
    // other shape, such as a number for an RGB pixel.
    bool ok = false;
    if (const auto* g = std::get_if<ij::core::PixelValue::Gray>(&v.value))
      ok = p[5].is_number() && g->value == p[5].get<double>();
    if (const auto* rgb = std::get_if<ij::core::PixelValue::Rgb>(&v.value))
      ok = p[5].is_array() && rgb->r == p[5][0] && rgb->g == p[5][1] && rgb->b == p[5][2];
    if (!ok) fail(path, "sample " + p.dump());
  }
  // Every plane's samples in stored order, as the peer read them (host byte order).
  if (c.contains("raw")) {
    std::ifstream raw(c["raw"].get<std::string>(), std::ios::binary);
    std::vector<char> expected((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    std::uint64_t at = 0;
    for (std::uint64_t k = 0; k < s.plane_count(); ++k) {
      auto plane = s.plane_at(k);
      if (!plane) return fail(path, plane.error().message());
      const auto bytes = (*plane)->bytes();
      // The length test has to come before memcmp, which would otherwise read past the end of
      // `expected`. A raw file that cannot be opened leaves `expected` empty and fails here at the
      // first plane that has bytes.
      if (at + bytes.size() > expected.size() ||
          std::memcmp(bytes.data(), expected.data() + at, bytes.size()))
        return fail(path, "samples of plane " + std::to_string(k));
      at += bytes.size();
    }
    // The loop notices a raw file that is too short; this notices one with bytes left over.
    if (at != expected.size()) fail(path, "fewer samples than the peer read");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1]);
  // With exceptions turned off, a missing or malformed manifest comes back as a discarded value
  // and ends in exit code 2, apart from the 1 that mismatches give.
  const nlohmann::json cases = nlohmann::json::parse(in, nullptr, false);
  if (cases.is_discarded() || !cases.is_array() || cases.empty()) return 2;
  for (const auto& c : cases) check(c);
  // The subtraction is unsigned, so the count is capped first: 7 mismatches in 5 files give 0 and
  // not a huge wrapped number.
  std::cout << (cases.size() - std::min<std::size_t>(failures, cases.size())) << " files read back, "
            << failures << " mismatches\n";
  return failures == 0 ? 0 : 1;
}
