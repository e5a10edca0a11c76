// NGFF scales and units of one resolution level.

#include "ij-io/zarr/ngff/coordinate_transformations.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ij::io {
namespace {

using json = nlohmann::json;

// Checks how the scale and translation entries of one resolution level become pixel sizes, a z
// spacing and per-axis scales, and which malformed or unsupported entries are turned down. Small
// builders assemble the JSON for axes and scales, and the tests pass it by pointer to the reader,
// where null stands for an absent part. A result has two layers: an error, or a success that may
// still hold no scales. The first test follows accepted inputs through multiplication and unit
// conversion, and the second runs a table of refusals and compares the exact messages.
json axes(std::initializer_list<std::pair<const char*, const char*>> names_units) {
  json out = json::array();
  for (const auto& [name, unit] : names_units) {
    json a = {{"name", name}};
    // A null unit leaves the key out altogether, which is how the "mixed" refusal gets an axis
    // without a unit.
    if (unit) a["unit"] = unit;
    out.push_back(a);
  }
  return out;
}

json scale(json values) {
  // The explicit array keeps the single transform wrapped in a list, the form the reader expects.
  return {{"coordinateTransformations", json::array({{{"type", "scale"}, {"scale", values}}})}};
}

const std::vector<std::string> zyx{"z", "y", "x"};

TEST(ZarrCoordinateTransformations, ScalesUnitsAndSpacing) {
  const json um = axes({{"z", "micrometer"}, {"y", "micrometer"}, {"x", "micrometer"}});
  const json ds = scale({1, 0.5, 0.5});
  // The first pointer is the multiscale's JSON, absent here, and the last argument marks an RGB
  // level.
  auto r = read_coordinate_transformations(nullptr, &ds, &um, zyx, 3, false);
  ASSERT_TRUE(r && *r);
  // The order is unit, pixel width (x), pixel height (y), z spacing, then the scales in axis
  // order. The spelled-out "micrometer" comes back as the micro sign form.
  EXPECT_EQ(**r, (CoordinateScales{"\u00b5m", 0.5, 0.5, 1.0, {1, 0.5, 0.5}}));

  // Multiscale and dataset scales multiply.
  const json ms = scale({1, 2, 2});
  // Per axis the products are 1 × 1, 2 × 0.5 and 2 × 0.5, so all three come out as 1.
  r = read_coordinate_transformations(&ms, &ds, &um, zyx, 3, false);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->axis_scales, (std::vector<double>{1, 1, 1}));

  const json mm = axes({{"z", "millimeter"}, {"y", "nm"}, {"x", "nm"}});
  const json mixed = scale({0.001, 250, 250});
  // Each axis is converted from its own unit to micrometers: 0.001 mm is 1 and 250 nm is 0.25. The
  // conversion may round, hence the tolerant comparisons below.
  r = read_coordinate_transformations(nullptr, &mixed, &mm, zyx, 3, false);
  ASSERT_TRUE(r && *r);
  EXPECT_DOUBLE_EQ((*r)->z_spacing, 1.0);
  EXPECT_DOUBLE_EQ((*r)->pixel_width, 0.25);

  // Without units everything is in pixels, at the scale values; integers equal floats.
  const json plain = json::array({"z", "y", "x"});
  const json ints = scale({2, 3, 4});
  r = read_coordinate_transformations(nullptr, &ints, &plain, zyx, 3, false);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (CoordinateScales{"pixel", 4, 3, 2, {2, 3, 4}}));
  const json floats = scale({2.0, 3.0, 4.0});
  // Null axes must give the same result as axes listed as bare names.
  EXPECT_EQ(**read_coordinate_transformations(nullptr, &floats, nullptr, zyx, 3, false), **r);

  // A 2-D level keeps z spacing 1; an RGB level takes three values for its four dimensions.
  const json yx_scale = scale({0.5, 0.25});
  r = read_coordinate_transformations(nullptr, &yx_scale, nullptr, std::vector<std::string>{"y", "x"}, 2,
                                      false);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->z_spacing, 1.0);
  const json rgb_scale = scale({3, 0.5, 0.25});
  r = read_coordinate_transformations(nullptr, &rgb_scale, nullptr,
                                      std::vector<std::string>{"z", "y", "x", "c"}, 4, true);
  ASSERT_TRUE(r && *r);
  // The color axis has no value in the file and is filled in with 1.
  EXPECT_EQ((*r)->axis_scales, (std::vector<double>{3, 0.5, 0.25, 1}));

  // Zero translations only: no scales at all.
  const json only_translation = {{"coordinateTransformations",
                                  json::array({{{"type", "translation"}, {"translation", {0.0, 0, -0.0}}}})}};
  // The list mixes integers, floats and negative zero, and all of them count as zero.
  r = read_coordinate_transformations(nullptr, &only_translation, &um, zyx, 3, false);
  ASSERT_TRUE(r);
  // Success with an empty optional: the caller learns that there is no calibration, not that
  // reading failed.
  EXPECT_FALSE(r->has_value());
}

TEST(ZarrCoordinateTransformations, Refusals) {
  const json um = axes({{"z", "micrometer"}, {"y", "micrometer"}, {"x", "micrometer"}});
  struct Case {
    const char* name;
    json dataset;
    json axes;
    const char* text;
  };
  const json ok_scale = json::array({{{"type", "scale"}, {"scale", {1, 1, 1}}}});
  // Appends the transform under test to a valid scale, so the refusal comes from the second entry
  // and not from a missing scale.
  auto with = [&](json t) {
    json list = ok_scale;
    list.push_back(t);
    return json{{"coordinateTransformations", list}};
  };
  // The Greek mu (U+03BC) looks like the micro sign (U+00B5) but is a different character and is
  // refused. In the overflow case 1e303 is a finite scale, but 1e303 m is 1e309 µm, beyond the
  // largest double (about 1.8e308).
  const Case cases[] = {
      {"not a list", {{"coordinateTransformations", 1}}, um, "Zarr: Invalid NGFF coordinate transformations"},
      {"identity", with({{"type", "identity"}}), um, "Zarr: Unsupported NGFF coordinate transform"},
      {"no type", with(json::object()), um, "Zarr: Unsupported NGFF coordinate transform"},
      {"scale not a list", with({{"type", "scale"}, {"scale", 2}}), um, "Zarr: Invalid NGFF scale"},
      {"scale of strings", with({{"type", "scale"}, {"scale", {"1", 1, 1}}}), um, "Zarr: Invalid NGFF scale"},
      {"wrong length", with({{"type", "scale"}, {"scale", {1, 1}}}), um,
       "Zarr: NGFF scale has 2 values for axes [z, y, x]"},
      {"zero scale", with({{"type", "scale"}, {"scale", {1, 0, 1}}}), um,
       "Zarr: NGFF scale must be positive and finite"},
      {"translation", with({{"type", "translation"}, {"translation", {0, 0, 10}}}), um,
       "Zarr: Nonzero NGFF origins are not supported yet"},
      {"short translation", with({{"type", "translation"}, {"translation", {0, 0}}}), um,
       "Zarr: Nonzero NGFF origins are not supported yet"},
      {"translation not a list", with({{"type", "translation"}}), um, "Zarr: Invalid NGFF translation"},
      {"greek mu",
       {{"coordinateTransformations", ok_scale}},
       axes({{"z", "\u03bcm"}, {"y", "um"}, {"x", "um"}}),
       "Zarr: Unsupported NGFF spatial unit: \u03bcm"},
      {"capital M",
       {{"coordinateTransformations", ok_scale}},
       axes({{"z", "microMeter"}, {"y", "um"}, {"x", "um"}}),
       "Zarr: Unsupported NGFF spatial unit: microMeter"},
      {"mixed",
       {{"coordinateTransformations", ok_scale}},
       axes({{"z", "um"}, {"y", nullptr}, {"x", "micrometer"}}),
       "Zarr: NGFF spatial axes mix physical and uncalibrated units"},
      {"spacing overflow",
       {{"coordinateTransformations", json::array({{{"type", "scale"}, {"scale", {1, 1, 1e303}}}})}},
       axes({{"z", "m"}, {"y", "m"}, {"x", "m"}}),
       "Zarr: NGFF spacing overflow"},
  };
  for (const auto& c : cases) {
    auto r = read_coordinate_transformations(nullptr, &c.dataset, &c.axes, zyx, 3, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // Two scales whose product overflows.
  const json big = scale({1, 1, 1e300});
  // Each factor is valid by itself, but 1e300 × 1e300 is not finite. Without axes no unit
  // conversion takes part, so the message must be the one for the product.
  auto r = read_coordinate_transformations(&big, &big, nullptr, zyx, 3, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Zarr: NGFF coordinate scale overflow");
}

}  // namespace
}  // namespace ij::io
