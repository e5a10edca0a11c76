#include "ij-io/paths.hpp"

#include <gtest/gtest.h>

namespace ij::io {
namespace {

TEST(Paths, LowercaseExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Scan.TIF", "tif"}, {"a.nii.gz", "gz"}, {".zattrs", ""},     {"dir/.zattrs", ""},      {"noext", ""},
      {"dir/..", ""},      {"/", ""},          {"dir/", ""},        {"x/.hidden.PNG", "png"}, {"a.", ""},
      {"Ünï.JPG", "jpg"},  {"a.ÄB", "Äb"},     {"bad\xff.tif", ""}, {"over\xc0\xaf.tif", ""},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(lowercase_extension(path), ext) << path;
}

}  // namespace
}  // namespace ij::io
