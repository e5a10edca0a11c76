#include "ui/items/rgba_image_item.hpp"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>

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
