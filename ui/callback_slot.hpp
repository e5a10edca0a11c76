#pragma once
// The handler slot behind each callback of the main window.

#include <functional>
#include <utility>

namespace ui::detail {

template <class Signature>
class CallbackSlot;

/// Holds the one registered handler of a callback. Without a handler, invoking yields `R()`: nothing, an
/// empty text, false or 0. While the handler runs it cannot be replaced (a registration from inside it is
/// refused), so a running handler never destroys itself.
template <class R, class... A>
class CallbackSlot<R(A...)> {
 public:
  /// Registers `handler`, replacing any earlier one; false (and nothing changes) while the handler runs.
  bool set(std::function<R(A...)> handler) {
    if (running_ > 0) return false;
    handler_ = std::move(handler);
    return true;
  }

  [[nodiscard]] bool has_handler() const { return static_cast<bool>(handler_); }

  template <class... Args>
  R invoke(Args&&... args) {
    if (!handler_) return R();
    ++running_;
    struct Done {
      int& running;
      ~Done() { --running; }
    } done{running_};
    return handler_(std::forward<Args>(args)...);
  }

 private:
  std::function<R(A...)> handler_;
  int running_ = 0;
};

}  // namespace ui::detail
