#include "app/core/ui_post.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace app {

bool post_to_ui(std::function<void()> task) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application || QCoreApplication::closingDown()) return false;
  return QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

}  // namespace app
