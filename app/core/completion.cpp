/*
 * Stamps jobs with a shared counter's value and runs their results on the UI thread. Both
 * post_completion overloads wrap their arguments in a closure for post_to_ui, and that closure
 * ends in run_completion. The overload without a context passes null, which rules out a redraw.
 */
#include "app/core/completion.hpp"

#include <cassert>
#include <utility>

#include "app/core/ui_post.hpp"
#include "app/display/redraw.hpp"
#include "ui/app_window.hpp"

namespace app {

RequestStamp RequestStamp::raise(const SharedCounter& counter) {
  // fetch_add returns the value before the addition, so one is added again: a counter at 4 becomes
  // 5 and the stamp holds 5.
  return {counter, counter->fetch_add(1, std::memory_order_acq_rel) + 1};
}

RequestStamp RequestStamp::of(const SharedCounter& counter) {
  return {counter, counter->load(std::memory_order_acquire)};
}

// A default-made stamp has no counter and is never current.
bool RequestStamp::current() const { return counter && counter->load(std::memory_order_acquire) == value; }

bool run_completion(const std::weak_ptr<ui::AppWindow>& window, const AppContext* context,
                    Completion completion) {
  // The strong handle keeps the window alive through both the test and the effect.
  const auto w = window.lock();
  if (!w) return false;
  if (completion.current && !completion.current(*w)) return false;
  const Refresh refresh = completion.apply ? completion.apply(*w) : Refresh::None;
  assert(context || refresh == Refresh::None);
  // Where NDEBUG removes the assertion, a refresh asked for without a context is skipped.
  if (context && refresh != Refresh::None) request_redraw(*context, refresh == Refresh::RedrawWithHistogram);
  return true;
}

bool post_completion(std::weak_ptr<ui::AppWindow> window, std::weak_ptr<const AppContext> context,
                     Completion completion) {
  // The closure is mutable because it moves the completion out when it runs, so it serves for one
  // call.
  return post_to_ui([window = std::move(window), context = std::move(context),
                     completion = std::move(completion)]() mutable {
    // The handlers' bundle is gone only at teardown: nothing is applied then.
    const auto bundle = context.lock();
    if (bundle) (void)run_completion(window, bundle.get(), std::move(completion));
  });
}

bool post_completion(std::weak_ptr<ui::AppWindow> window, Completion completion) {
  return post_to_ui([window = std::move(window), completion = std::move(completion)]() mutable {
    (void)run_completion(window, nullptr, std::move(completion));
  });
}

}  // namespace app
