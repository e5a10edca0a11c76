/*
 * Hands closures from any thread to the Qt application object's event loop, with a false result
 * for callers that can cope with refusal and a program stop for those that cannot.
 */
#include "app/core/ui_post.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include "ij-core/invariant.hpp"

namespace app {

bool post_to_ui(std::function<void()> task) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application || QCoreApplication::closingDown()) return false;
  // The queued connection defers the task to the event loop even when the caller is already on the
  // UI thread, so it never runs inside this call.
  return QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

void post_to_ui_or_stop(std::function<void()> task) {
  if (post_to_ui(std::move(task))) return;
  ij::core::invariant_failure("a task for the UI thread was posted with no event loop running");
}

}  // namespace app
