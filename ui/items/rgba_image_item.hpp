#pragma once
// A Qt Quick item that shows a shared RGBA image as a texture, scaled to the item's size.

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QPointer>
#include <QQuickItem>

namespace ui {

class ListModel;

/// Shows `image` stretched over the item's rectangle: nearest-neighbour while `smooth` is false (pixels
/// stay sharp when magnified), bilinear while it is true. A null image draws nothing. The texture is
/// uploaded again only when another image is set. The picture's edges are drawn on whole device pixels (each
/// edge at the pixel boundary nearest to where the item puts it), so that every screen pixel shows one image
/// pixel: the software scene graph would blend a partly covered edge pixel with what lies below.
class RgbaImageItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(RgbaImage)
  Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY image_changed)
  /// The picture's own size in pixels (0 for a null image), for layouts that fit it to the item.
  Q_PROPERTY(int image_width READ image_width NOTIFY image_changed)
  Q_PROPERTY(int image_height READ image_height NOTIFY image_changed)
  /// A list of rows (maps) and the row whose "image" field is shown; while `rows` is set, `image` follows
  /// that row as it changes. Pictures in rows go this way: a script value holding a map of them loses them.
  Q_PROPERTY(ui::ListModel* rows READ rows WRITE set_rows NOTIFY rows_changed)
  Q_PROPERTY(int row READ row WRITE set_row NOTIFY row_changed)

 public:
  explicit RgbaImageItem(QQuickItem* parent = nullptr);

  [[nodiscard]] QImage image() const { return image_; }
  void set_image(const QImage& image);
  [[nodiscard]] int image_width() const { return image_.width(); }
  [[nodiscard]] int image_height() const { return image_.height(); }
  [[nodiscard]] ListModel* rows() const { return rows_; }
  void set_rows(ListModel* rows);
  [[nodiscard]] int row() const { return row_; }
  void set_row(int row);

 Q_SIGNALS:
  void image_changed();
  void rows_changed();
  void row_changed();

 protected:
  QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void show_row();
  /// The item's rectangle with its edges moved to the nearest device-pixel boundaries of the window.
  [[nodiscard]] QRectF pixel_rect() const;
  /// Before each frame: a move of the item or of a parent that shifts its pixel edges redraws it.
  void follow_pixel_grid();

  QImage image_;
  bool image_dirty_ = false;
  QPointer<ListModel> rows_;
  int row_ = -1;
  QRectF drawn_rect_;
  QMetaObject::Connection frame_connection_;
};

}  // namespace ui
