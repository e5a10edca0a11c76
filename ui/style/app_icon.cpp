#include "ui/style/app_icon.hpp"

#include <QPixmap>

namespace ui {

namespace {
// Where the build places the picture among the module's resources.
constexpr const char* app_icon_resource = ":/qt/qml/Quellvista/icons/app_icon.png";
}  // namespace

QImage app_icon_image() { return QImage(QString::fromLatin1(app_icon_resource)); }

QIcon app_icon() { return QIcon(QPixmap::fromImage(app_icon_image())); }

}  // namespace ui
