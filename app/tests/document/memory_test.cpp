#include "app/document/memory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tbb/task_arena.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <atomic>
#include <thread>

#include "app/core/image_summary.hpp"
#include "app/display/navigation.hpp"
#include "app/tests/test_application.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// A plane read on demand: value `value` everywhere, or the error "disk gone".
class LazyPlane final : public ij::core::PlaneProvider {
 public:
  LazyPlane(std::uint8_t value, bool fails) : value_(value), fails_(fails) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    if (fails_) return std::unexpected(std::string("disk gone"));
    return ij::core::testing::shared_plane_of<std::uint8_t>(2, 2, std::vector<std::uint8_t>(4, value_));
  }
  [[nodiscard]] std::string describe() const override { return "test plane"; }

 private:
  std::uint8_t value_;
  bool fails_;
};

ij::core::SharedStack lazy_stack(std::uint64_t slices, std::optional<std::uint64_t> failing = std::nullopt) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < slices; ++z)
    slots.push_back(
        ij::core::PlaneSlot::lazy(std::make_shared<LazyPlane>(std::uint8_t(10 * z), failing == z)));
  return *ij::core::Hyperstack::create(std::move(slots), {2, 2, 1, slices, 1}, ij::core::PixelType::U8);
}

TEST(LoadIntoMemory, ByteSizesAndElapsedTexts) {
  EXPECT_EQ(image_byte_size(*lazy_stack(3)), 12u);
  const auto rgb = ij::core::Hyperstack::from_plane(
      std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::Rgb, 5, 3)).share());
  EXPECT_EQ(image_byte_size(*rgb), 45u) << "3 bytes per RGB pixel";
  EXPECT_EQ(elapsed_text(1250ms), "1.25s");
  EXPECT_EQ(elapsed_text(std::chrono::microseconds(850'000)), "850.00ms");
  EXPECT_EQ(elapsed_text(std::chrono::nanoseconds(12'500)), "12.50µs");
}

TEST(LoadIntoMemory, EveryPlaneInMemoryUnderANewIdentityOrTheFirstError) {
  const auto source = lazy_stack(3);
  const LoadIntoMemoryResult result = load_stack_into_memory(source, true);
  ASSERT_TRUE(result.loaded) << result.loaded.error().message();
  const auto& loaded = **result.loaded;
  EXPECT_FALSE(loaded.is_lazy());
  EXPECT_NE(loaded.id(), source->id());
  EXPECT_EQ(loaded.dims(), source->dims());
  for (std::uint64_t z = 0; z < 3; ++z) {
    const auto plane = loaded.resident_plane_at(0, z, 0);
    ASSERT_TRUE(plane);
    EXPECT_EQ(ij::core::testing::samples<std::uint8_t>(*plane),
              std::vector<std::uint8_t>(4, std::uint8_t(10 * z)));
  }
  EXPECT_EQ(result.source, source);
  EXPECT_TRUE(result.report);

  const LoadIntoMemoryResult failed = load_stack_into_memory(lazy_stack(3, 1), false);
  ASSERT_FALSE(failed.loaded);
  EXPECT_NE(failed.loaded.error().message().find("disk gone"), std::string::npos)
      << failed.loaded.error().message();
}

class LoadIntoMemoryWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created);
    window_ = std::move(*created);
    context_ = std::make_shared<AppContext>(create_model_and_engine(window_, engine_, {}));
  }
  void TearDown() override {
    window_.reset();
    context_.reset();
    engine_.join();
    ::app::testing::finish_test_events();
  }
  // Adds a tab over `stack` and makes it the active one.
  std::uint64_t add_tab(ij::core::SharedStack stack) {
    auto state = context_->state->lock();
    state->documents.push_back(
        ImageEntry::create(*ij::core::ImageDocument::from_stack(std::move(stack), std::nullopt), 1));
    state->active_index = state->documents.size() - 1;
    return state->documents.back().identity;
  }

  Engine engine_;
  std::shared_ptr<ui::AppWindow> window_;
  std::shared_ptr<AppContext> context_;
};

TEST_F(LoadIntoMemoryWindow, TheLoadedStackReplacesTheOldOneInEveryTabThatHoldsIt) {
  const auto source = lazy_stack(2);
  const auto other = lazy_stack(2);
  add_tab(other);
  add_tab(source);
  add_tab(source);  // the same stack in two tabs; this one is active
  LoadIntoMemoryResult result = load_stack_into_memory(source, true);
  const auto loaded = *result.loaded;
  result.elapsed = 1250ms;
  EXPECT_EQ(finish_load_into_memory(*window_, *context_, std::move(result)), Refresh::Redraw);
  std::string summary;
  {
    auto state = context_->state->lock();
    EXPECT_EQ(state->documents[0].document.stack, other);
    EXPECT_EQ(state->documents[1].document.stack, loaded);
    EXPECT_EQ(state->documents[2].document.stack, loaded);
    summary = image_summary_text(state->documents[2]);
  }
  EXPECT_EQ(window_->status_message().toStdString(), summary + "    loaded in 1.25s");
}

// A slice asked for while the planes were loading is not lost with the old stack: the request is made again
// on the in-memory one, towards the same slice.
TEST_F(LoadIntoMemoryWindow, AViewOnItsWayToAnotherSliceGoesOnToItOnTheLoadedStack) {
  const auto source = lazy_stack(3);
  add_tab(source);
  navigate_to_position(*window_, *context_, {0, 2, 0});
  ASSERT_TRUE(context_->state->lock()->pending_plane_request);
  LoadIntoMemoryResult result = load_stack_into_memory(source, false);
  const auto loaded = *result.loaded;
  EXPECT_EQ(finish_load_into_memory(*window_, *context_, std::move(result)), Refresh::None)
      << "the plane comes with the navigation, not a redraw of the shown one";
  auto state = context_->state->lock();
  const ImageEntry& entry = state->documents[0];
  EXPECT_EQ(entry.document.stack, loaded);
  ASSERT_TRUE(state->pending_plane_request);
  EXPECT_TRUE(request_matches_entry(*state->pending_plane_request, entry));
  EXPECT_EQ(state->pending_plane_request->target_z, 2u);
  EXPECT_EQ(target_position(*state, entry.identity), (std::array<std::uint64_t, 3>{0, 2, 0}));
}

TEST_F(LoadIntoMemoryWindow, AFailureIsReportedOnlyWhenAskedAndChangesNothing) {
  const auto source = lazy_stack(2, 1);
  add_tab(source);
  window_->set_status_message(QStringLiteral("before"));
  EXPECT_EQ(finish_load_into_memory(*window_, *context_, load_stack_into_memory(source, false)),
            Refresh::None);
  EXPECT_EQ(window_->status_message(), QStringLiteral("before"));
  LoadIntoMemoryResult reported = load_stack_into_memory(source, true);
  const std::string error = reported.loaded.error().message();
  EXPECT_EQ(finish_load_into_memory(*window_, *context_, std::move(reported)), Refresh::None);
  EXPECT_EQ(window_->status_message().toStdString(), "Load into Memory failed: " + error);
  EXPECT_EQ(context_->state->lock()->documents[0].document.stack, source);
}

// The Load into Memory command through its callback: the status line announces the size, the command
// thread loads the planes and the completion swaps the stack on the event loop; a stack already in memory
// is left as it is, and the status line says so.
TEST_F(LoadIntoMemoryWindow, TheCallbackLoadsTheActiveImageOnACommandThread) {
  WiringHandles handles;
  handles.window = window_;
  handles.context = *context_;
  for (const HandlerRow& connector : memory_command_rows()) connector.connect(*window_, handles);
  window_->load_into_memory();
  EXPECT_EQ(window_->status_message(), QString()) << "nothing without an image";

  add_tab(lazy_stack(3));
  window_->load_into_memory();
  EXPECT_EQ(window_->status_message(), QStringLiteral("Loading 0 MB into memory…"));
  QElapsedTimer waited;
  waited.start();
  while (!window_->status_message().contains(QStringLiteral("loaded in")) && waited.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(window_->status_message().contains(QStringLiteral("    loaded in ")))
      << window_->status_message().toStdString();
  EXPECT_FALSE(context_->state->lock()->documents[0].document.stack->is_lazy());

  // Again, now that every plane is in memory: the status line says so and the stack stays as it is.
  ij::core::SharedStack held;
  std::string summary;
  {
    auto state = context_->state->lock();
    held = state->documents[0].document.stack;
    summary = image_summary_text(state->documents[0]);
  }
  window_->load_into_memory();
  EXPECT_EQ(window_->status_message().toStdString(), summary + "    already in memory");
  QCoreApplication::processEvents();
  EXPECT_EQ(context_->state->lock()->documents[0].document.stack, held);
}

// A plane that holds its load until `open` is false (or long enough for a load that goes on regardless),
// counting the loads that started after that.
class HeldPlane final : public ij::core::PlaneProvider {
 public:
  HeldPlane(const std::atomic<bool>& open, std::atomic<int>& started, std::atomic<int>& late)
      : open_(open), started_(started), late_(late) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    if (!open_) ++late_;
    ++started_;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return ij::core::testing::shared_plane_of<std::uint8_t>(2, 2, {1, 2, 3, 4});
  }
  [[nodiscard]] std::string describe() const override { return "held plane"; }

 private:
  const std::atomic<bool>& open_;
  std::atomic<int>& started_;
  std::atomic<int>& late_;
};

// Closing the image, or an undo that shows the stack before the command, stops the load into memory: the
// planes under way end, no further plane starts (but for one per thread that had already asked), and the
// thread lets the stack go without handing anything back.
TEST_F(LoadIntoMemoryWindow, ALoadStopsOnceNoImageShowsItsStack) {
  const int threads = tbb::this_task_arena::max_concurrency();
  const auto planes = std::uint64_t(4 * threads + 8);
  const auto before = lazy_stack(1);
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "undone");
    std::atomic<bool> open{true};
    std::atomic<int> started{0}, late{0};
    std::vector<ij::core::PlaneSlot> slots;
    for (std::uint64_t z = 0; z < planes; ++z)
      slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<HeldPlane>(open, started, late)));
    auto stack =
        *ij::core::Hyperstack::create(std::move(slots), {2, 2, 1, planes, 1}, ij::core::PixelType::U8);
    const std::weak_ptr<const ij::core::Hyperstack> weak = stack;
    add_tab(stack);
    start_load_into_memory(*window_, context_, std::move(stack), false);
    QElapsedTimer waited;
    waited.start();
    while (started == 0 && waited.elapsed() < 20000) std::this_thread::sleep_for(1ms);
    ASSERT_GT(started.load(), 0);
    {
      auto state = context_->state->lock();
      if (closed)
        state->documents.clear();
      else
        state->documents.back().document.stack = before;
    }
    open = false;
    while (!weak.expired() && waited.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(weak.expired());
    EXPECT_LE(late.load(), threads);
    EXPECT_LE(started.load(), 2 * threads);
    QCoreApplication::processEvents();
    EXPECT_EQ(context_->state->lock()->documents.size(), closed ? 0u : 1u);
    EXPECT_EQ(window_->status_message(), QString());
  }
}

}  // namespace
}  // namespace app
