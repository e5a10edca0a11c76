#include "app/core/ui_post.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>
#include <cstdlib>

namespace app {

bool post_to_ui(std::function<void()> task) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application || QCoreApplication::closingDown()) return false;
  return QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

void post_to_ui_or_stop(std::function<void()> task) {
  if (post_to_ui(std::move(task))) return;
  std::fputs("event loop running\n", stderr);
  std::abort();
}

}  // namespace app
