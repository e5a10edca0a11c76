// The Rotate dialog's preview worker: the preview size of a plane, one reduction per source plane reused
// for every angle, a new reduction for another slice, the picture through the current channel's table, and
// a plane that cannot be read reported without losing the cached preview.
#include "app/commands/image/rotation_preview.hpp"

#include <gtest/gtest.h>

#include "app/tests/commands/process_window.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;

TEST(RotationPreview, PreviewSizeFitsIn480By320) {
  struct Case {
    std::uint64_t w, h, pw, ph;
  };
  for (const Case c : {Case{1000, 500, 480, 240}, Case{640, 480, 427, 320}, Case{4096, 4096, 320, 320},
                       Case{100, 50, 100, 50}, Case{10000, 10, 480, 1}, Case{481, 321, 480, 320}}) {
    SCOPED_TRACE(c.w);
    EXPECT_EQ(rotation_preview_size(c.w, c.h), (ij::ops::PlaneSize{c.pw, c.ph}));
  }
}

RotationPreviewJob job_for(const ImageDocument& document, double angle, bool enlarge = false) {
  RotationPreviewJob job;
  job.snapshot.document = document;
  job.angle = angle;
  job.enlarge = enlarge;
  return job;
}

TEST(RotationPreview, ReducesOncePerPlaneAndRendersThroughTheChannelTable) {
  // Two slices of 960 × 640: slice 0 holds 0, slice 1 holds 1000, shown 0–1000 through the red table.
  ImageDocument doc =
      testing::u16_document(960, 640, 1, 2, 1, [](auto, auto z, auto, auto) { return 1000 * z; });
  doc.displays[0].lut = ij::core::Lut::for_channel(0);
  doc.displays[0].max = 1000;
  RotationPreviewer previewer;
  const auto first = previewer.render(job_for(doc, 0));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), QSize(480, 320));
  EXPECT_EQ(first->pixelColor(240, 160), QColor(0, 0, 0));
  for (const double angle : {10.0, 45.0, -170.0}) ASSERT_TRUE(previewer.render(job_for(doc, angle)));
  EXPECT_EQ(previewer.reductions(), 1u) << "changing only the angle reuses the reduced plane";
  const auto enlarged = previewer.render(job_for(doc, 90, true));
  ASSERT_TRUE(enlarged);
  EXPECT_EQ(enlarged->size(), QSize(480, 480));

  doc.z = 1;
  const auto second = previewer.render(job_for(doc, 0));
  ASSERT_TRUE(second);
  EXPECT_EQ(previewer.reductions(), 2u) << "another slice is reduced first";
  EXPECT_EQ(second->pixelColor(240, 160), QColor(255, 0, 0));
}

// A plane that fails to load is reported as the load's text; the cached preview stays for its own plane.
class FailingPlane final : public ij::core::PlaneProvider {
 public:
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    return std::unexpected(std::string("disk gone"));
  }
  [[nodiscard]] std::string describe() const override { return "failing"; }
  [[nodiscard]] bool is_lazy() const override { return true; }
};

TEST(RotationPreview, AFailedLoadKeepsTheCachedPreview) {
  const ImageDocument good =
      testing::u16_document(64, 32, 1, 1, 1, [](auto, auto, auto, auto i) { return i; });
  RotationPreviewer previewer;
  ASSERT_TRUE(previewer.render(job_for(good, 5)));
  std::vector<ij::core::PlaneSlot> slots;
  slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<FailingPlane>()));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {64, 32, 1, 1, 1}, ij::core::PixelType::U16);
  ASSERT_TRUE(stack);
  ImageDocument bad = good;
  bad.stack = *stack;
  const auto failed = previewer.render(job_for(bad, 5));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("disk gone"), std::string::npos) << failed.error();
  ASSERT_TRUE(previewer.render(job_for(good, 6)));
  EXPECT_EQ(previewer.reductions(), 1u);
}

}  // namespace
}  // namespace app
