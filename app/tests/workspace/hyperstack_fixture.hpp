#pragma once
// A small lazy hyperstack whose planes are computed on load and logged, and a headless main window with a
// context whose worker posters are recorders, for the navigation, overlay and playback tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "app/display/pipeline.hpp"
#include "app/tests/test_application.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ui/app_window.hpp"

namespace app::testing {

/// The planes read so far, in order (any thread).
struct LoadLog {
  std::mutex mutex;
  std::vector<PlanePosition3> loads;
  std::vector<PlanePosition3> taken() {
    std::scoped_lock lock(mutex);
    return std::exchange(loads, {});
  }
};

/// One plane of the logged hyperstack: every pixel c·1000 + z·10 + t.
class LoggedPlane final : public ij::core::PlaneProvider {
 public:
  LoggedPlane(std::uint64_t width, std::uint64_t height, PlanePosition3 position,
              std::shared_ptr<LoadLog> log)
      : width_(width), height_(height), position_(position), log_(std::move(log)) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    {
      std::scoped_lock lock(log_->mutex);
      log_->loads.push_back(position_);
    }
    auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, width_, height_);
    if (!plane) return std::unexpected(plane.error().message());
    auto& array = *plane->get_if<std::uint16_t>();
    const auto value = std::uint16_t(position_.c * 1000 + position_.z * 10 + position_.t);
    for (std::uint64_t y = 0; y < height_; ++y)
      for (auto& sample : array.row(y)) sample = value;
    return std::move(*plane).share();
  }
  [[nodiscard]] std::string describe() const override { return "logged plane"; }

 private:
  std::uint64_t width_, height_;
  PlanePosition3 position_;
  std::shared_ptr<LoadLog> log_;
};

/// A lazy 16-bit C × Z × T stack of `width` × `height` planes; channel k shows through the LUT `luts[k %
/// 3]` with the range k·100 … (k + 1)·1000.
inline ij::core::ImageDocument logged_hyperstack(std::uint64_t width, std::uint64_t height, std::uint64_t c,
                                                 std::uint64_t z, std::uint64_t t,
                                                 const std::shared_ptr<LoadLog>& log) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t tt = 0; tt < t; ++tt)
    for (std::uint64_t zz = 0; zz < z; ++zz)
      for (std::uint64_t cc = 0; cc < c; ++cc)
        slots.push_back(ij::core::PlaneSlot::lazy(
            std::make_shared<LoggedPlane>(width, height, PlanePosition3{cc, zz, tt}, log)));
  auto stack =
      ij::core::Hyperstack::create(std::move(slots), {width, height, c, z, t}, ij::core::PixelType::U16);
  std::vector<ij::core::ChannelDisplay> displays(c);
  const char* luts[] = {"Red", "Green", "Blue"};
  for (std::uint64_t k = 0; k < c; ++k) {
    displays[k].lut = *ij::core::Lut::by_name(luts[k % 3]);
    displays[k].min = double(k * 100);
    displays[k].max = double((k + 1) * 1000);
  }
  return *ij::core::ImageDocument::create(*stack, std::nullopt, std::move(displays));
}

/// A headless window over an empty context whose workers are recorders.
class HeadlessWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created);
    window_ = std::move(*created);
    window_->set_canvas_width(800);
    window_->set_canvas_height(600);
    context_ = create_model_and_engine(window_, engine_, {});
    handles_.window = window_;
  }
  void TearDown() override {
    handles_ = {};
    context_ = {};
    window_.reset();
    engine_.join();
    ::app::testing::finish_test_events();
  }

  /// Replaces the context's worker posters by recorders.
  void record_workers() {
    context_.post_plane_request = [this](PlaneJob job) { requests_.push_back(std::move(job)); };
    context_.drop_plane_request = [this] { ++dropped_; };
    context_.post_plane_render = [this](PlaneJob job) { renders_.push_back(std::move(job)); };
    context_.post_prefetch = [this](PrefetchJob job) { prefetches_.push_back(std::move(job)); };
  }

  /// Adds `document` as the active tab, its first fit already made.
  void open(ij::core::ImageDocument document) {
    auto state = context_.state->lock();
    auto entry = ImageEntry::create(std::move(document), 1);
    entry.fit_pending = false;
    state->documents.push_back(std::move(entry));
    state->active_index = state->documents.size() - 1;
  }

  /// Installs the connectors of `connectors` on the window with the current context.
  void connect(std::span<const HandlerRow> connectors) {
    handles_.context = context_;
    for (const HandlerRow& c : connectors) c.connect(*window_, handles_);
  }

  /// Records the name of every stored property of the window that changes from now on (derived ones
  /// left out).
  void watch_properties() {
#define QV_WATCHED(name)                                                         \
  QObject::connect(window_.get(), &ui::AppWindow::name##_changed, window_.get(), \
                   [this] { changed_.insert(#name); });
#define QV_PROPERTY(type, name, init) QV_WATCHED(name)
#define QV_PROPERTY_WRITE(type, name, init) QV_WATCHED(name)
#define QV_LIST(type, name, init) QV_WATCHED(name)
#define QV_TABLE(type, name, init, columns) QV_WATCHED(name)
#include "ui/app_window.def"
#undef QV_WATCHED
  }
  std::set<std::string> take_changed() { return std::exchange(changed_, {}); }

  std::shared_ptr<ui::AppWindow> window_;
  Engine engine_;
  AppContext context_;
  WiringHandles handles_;
  std::vector<PlaneJob> requests_, renders_;
  std::vector<PrefetchJob> prefetches_;
  int dropped_ = 0;
  std::set<std::string> changed_;
};

}  // namespace app::testing
