#include "ui/items/rgba_image_item.hpp"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "ui/models/list_model.hpp"

namespace ui {

RgbaImageItem::RgbaImageItem(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setSmooth(false);
  connect(this, &QQuickItem::smoothChanged, this, &QQuickItem::update);
}

void RgbaImageItem::set_image(const QImage& image) {
  if (image.cacheKey() == image_.cacheKey()) return;
  image_ = image;
  image_dirty_ = true;
  Q_EMIT image_changed();
  update();
}

void RgbaImageItem::set_rows(ListModel* rows) {
  if (rows == rows_) return;
  if (rows_) disconnect(rows_, nullptr, this, nullptr);
  rows_ = rows;
  if (rows_) {
    // Any edit of the list may move or change the row shown.
    connect(rows_, &QAbstractItemModel::modelReset, this, &RgbaImageItem::show_row);
    connect(rows_, &QAbstractItemModel::dataChanged, this, &RgbaImageItem::show_row);
    connect(rows_, &QAbstractItemModel::rowsInserted, this, &RgbaImageItem::show_row);
    connect(rows_, &QAbstractItemModel::rowsRemoved, this, &RgbaImageItem::show_row);
  }
  Q_EMIT rows_changed();
  show_row();
}

void RgbaImageItem::set_row(int row) {
  if (row == row_) return;
  row_ = row;
  Q_EMIT row_changed();
  show_row();
}

void RgbaImageItem::show_row() {
  if (!rows_) return;
  set_image(rows_->at(row_).toMap().value(QStringLiteral("image")).value<QImage>());
}

namespace {

// The picture's node: one texture, drawn by up to nine pieces; the texture lives and dies with the node,
// on the scene graph's thread.
class PictureNode : public QSGNode {
 public:
  std::unique_ptr<QSGTexture> texture;
};

// The cuts of one axis, in item pixels: the picture's edges on the pixel grid (`snapped_*`, each the pixel
// boundary nearest to the item's edge) and the whole pixels inside the item (`inner_*`). Between the inner
// cuts the pieces show the image as placed; outside them lies at most one pixel on each side, covered by
// the item past its centre, which shows the edge texels under its covered part.
std::array<qreal, 4> axis_cuts(qreal snapped_low, qreal snapped_high, qreal inner_low, qreal inner_high) {
  const qreal low = std::clamp(inner_low, snapped_low, snapped_high);
  return {snapped_low, low, std::clamp(inner_high, low, snapped_high), snapped_high};
}

}  // namespace

QSGNode* RgbaImageItem::updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*) {
  auto* node = static_cast<PictureNode*>(old_node);
  if (image_.isNull() || width() <= 0 || height() <= 0) {
    delete node;
    image_dirty_ = true;
    return nullptr;
  }
  if (!node) {
    node = new PictureNode;
    for (int i = 0; i < 9; ++i) node->appendChildNode(new QSGSimpleTextureNode);
    image_dirty_ = true;
  }
  if (image_dirty_) {
    node->texture.reset(window()->createTextureFromImage(image_));
    for (QSGNode* child = node->firstChild(); child; child = child->nextSibling())
      static_cast<QSGSimpleTextureNode*>(child)->setTexture(node->texture.get());
    image_dirty_ = false;
  }
  drawn_rect_ = pixel_rect();
  // Whole device pixels in item coordinates: the pixel boundaries just inside the item's edges.
  const QQuickWindow* shown_in = window();
  const qreal ratio = shown_in ? shown_in->effectiveDevicePixelRatio() : 1.0;
  const QPointF origin = mapToScene(QPointF(0, 0)), far = mapToScene(QPointF(width(), height()));
  const QPointF inner_origin =
      mapFromScene(QPointF(std::ceil(origin.x() * ratio) / ratio, std::ceil(origin.y() * ratio) / ratio));
  const QPointF inner_far =
      mapFromScene(QPointF(std::floor(far.x() * ratio) / ratio, std::floor(far.y() * ratio) / ratio));
  const auto xs = axis_cuts(drawn_rect_.left(), drawn_rect_.right(), inner_origin.x(), inner_far.x());
  const auto ys = axis_cuts(drawn_rect_.top(), drawn_rect_.bottom(), inner_origin.y(), inner_far.y());
  // The texels keep their places: each piece shows the part of the image under it, clamped to the image.
  const qreal texels_x = image_.width() / width(), texels_y = image_.height() / height();
  const QSGTexture::Filtering filtering = smooth() ? QSGTexture::Linear : QSGTexture::Nearest;
  auto* part = static_cast<QSGSimpleTextureNode*>(node->firstChild());
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3;
         ++column, part = static_cast<QSGSimpleTextureNode*>(part->nextSibling())) {
      const QRectF piece(QPointF(xs[column], ys[row]), QPointF(xs[column + 1], ys[row + 1]));
      const QRectF under = piece.intersected(QRectF(0, 0, width(), height()));
      part->setFiltering(filtering);
      if (piece.width() <= 0 || piece.height() <= 0 || under.width() <= 0 || under.height() <= 0) {
        part->setRect(QRectF());
        continue;
      }
      part->setRect(piece);
      part->setSourceRect(QRectF(under.x() * texels_x, under.y() * texels_y, under.width() * texels_x,
                                 under.height() * texels_y));
    }
  return node;
}

QRectF RgbaImageItem::pixel_rect() const {
  const QQuickWindow* shown_in = window();
  const qreal ratio = shown_in ? shown_in->effectiveDevicePixelRatio() : 1.0;
  const auto snap = [ratio](QPointF p) {
    return QPointF(std::round(p.x() * ratio) / ratio, std::round(p.y() * ratio) / ratio);
  };
  const QPointF top_left = mapFromScene(snap(mapToScene(QPointF(0, 0))));
  const QPointF bottom_right = mapFromScene(snap(mapToScene(QPointF(width(), height()))));
  return QRectF(top_left, bottom_right);
}

void RgbaImageItem::follow_pixel_grid() {
  if (!image_.isNull() && isVisible() && pixel_rect() != drawn_rect_) update();
}

void RgbaImageItem::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemSceneChange) {
    disconnect(frame_connection_);
    // Emitted on the UI thread before the frame's items are synchronised, so the redraw lands in that frame.
    if (value.window)
      frame_connection_ =
          connect(value.window, &QQuickWindow::afterAnimating, this, &RgbaImageItem::follow_pixel_grid);
  }
  QQuickItem::itemChange(change, value);
}

}  // namespace ui
