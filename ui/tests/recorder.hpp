#pragma once
// Test helpers: a recorder registered on every callback of the window, and sample values per type.

#include <QColor>
#include <QImage>
#include <QVariant>
#include <string>
#include <vector>

#include "ui/app_window.hpp"

namespace ui::testing {

/// One raised callback: its name and its arguments.
struct Raised {
  std::string name;
  QVariantList args;
};

template <class T>
QVariant as_variant(const T& value) {
  return QVariant::fromValue(value);
}
inline QVariant as_variant(const MenuEntry& entry) { return entry.title; }

/// Registers a recording handler on every callback (functions answer with their empty result).
inline std::vector<Raised>& record_all(AppWindow& window, std::vector<Raised>& log) {
#define QV_CALLBACK(name, params) \
  window.on_##name([&log](const auto&... a) { log.push_back({#name, QVariantList{as_variant(a)...}}); });
#define QV_CHANGE_CALLBACK(name, property) window.on_##name([&log] { log.push_back({#name, {}}); });
#define QV_FUNCTION(result, name, params, args)             \
  window.on_##name([&log](const auto&... a) {               \
    log.push_back({#name, QVariantList{as_variant(a)...}}); \
    return result();                                        \
  });
#include "ui/app_window.def"
  return log;
}

inline std::vector<std::string> names(const std::vector<Raised>& log) {
  std::vector<std::string> out;
  for (const Raised& r : log) out.push_back(r.name);
  return out;
}

/// A value of each property type that differs from `value`.
inline bool other_than(bool v) { return !v; }
inline int other_than(int v) { return v + 1; }
inline quint8 other_than(quint8 v) { return quint8(v + 1); }
inline float other_than(float v) { return v + 1.5f; }
inline QString other_than(const QString& v) { return v + QStringLiteral("x"); }
inline QStringList other_than(const QStringList& v) { return v + QStringList{QStringLiteral("x")}; }
inline QList<bool> other_than(const QList<bool>& v) { return v + QList<bool>{true}; }
inline QVariantList other_than(const QVariantList& v) { return v + QVariantList{1}; }
inline QColor other_than(const QColor& v) { return v == QColor(1, 2, 3) ? QColor(4, 5, 6) : QColor(1, 2, 3); }
inline QImage other_than(const QImage&) {
  QImage image(2, 2, QImage::Format_RGBA8888);
  image.fill(Qt::red);
  return image;
}

/// A sample argument of each callback parameter type.
template <class T>
T sample();
template <>
inline bool sample<bool>() {
  return true;
}
template <>
inline int sample<int>() {
  return 7;
}
template <>
inline quint8 sample<quint8>() {
  return 3;
}
template <>
inline float sample<float>() {
  return 2.5f;
}
template <>
inline QString sample<QString>() {
  return QStringLiteral("12");
}
template <>
inline MenuEntry sample<MenuEntry>() {
  MenuEntry entry;
  entry.title = QStringLiteral("File");
  return entry;
}

}  // namespace ui::testing
