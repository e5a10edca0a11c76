#pragma once
// A Qt Quick item that shows a shared RGBA image as a texture, scaled to the item's size.

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QQuickItem>

namespace ui {

/// Shows `image` stretched over the item's rectangle: nearest-neighbour while `smooth` is false (pixels
/// stay sharp when magnified), bilinear while it is true. A null image draws nothing. The texture is
/// uploaded again only when another image is set.
class RgbaImageItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(RgbaImage)
  Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY image_changed)
  /// The picture's own size in pixels (0 for a null image), for layouts that fit it to the item.
  Q_PROPERTY(int image_width READ image_width NOTIFY image_changed)
  Q_PROPERTY(int image_height READ image_height NOTIFY image_changed)

 public:
  explicit RgbaImageItem(QQuickItem* parent = nullptr);

  [[nodiscard]] QImage image() const { return image_; }
  void set_image(const QImage& image);
  [[nodiscard]] int image_width() const { return image_.width(); }
  [[nodiscard]] int image_height() const { return image_.height(); }

 Q_SIGNALS:
  void image_changed();

 protected:
  QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData* data) override;

 private:
  QImage image_;
  bool image_dirty_ = false;
};

}  // namespace ui
