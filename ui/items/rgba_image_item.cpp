#include "ui/items/rgba_image_item.hpp"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>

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

QSGNode* RgbaImageItem::updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGSimpleTextureNode*>(old_node);
  if (image_.isNull() || width() <= 0 || height() <= 0) {
    delete node;
    image_dirty_ = true;
    return nullptr;
  }
  if (!node) {
    node = new QSGSimpleTextureNode;
    node->setOwnsTexture(true);
    image_dirty_ = true;
  }
  if (image_dirty_) {
    node->setTexture(window()->createTextureFromImage(image_));
    image_dirty_ = false;
  }
  node->setFiltering(smooth() ? QSGTexture::Linear : QSGTexture::Nearest);
  node->setRect(boundingRect());
  return node;
}

}  // namespace ui
