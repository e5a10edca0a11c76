#pragma once
// Texts crossing from the application's UTF-8 strings to the window's Qt strings, written once.

#include <QString>
#include <QStringList>
#include <string>
#include <string_view>
#include <vector>

namespace app {

/// The UTF-8 text `text` as a Qt string (invalid sequences become replacement characters).
[[nodiscard]] inline QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

/// The UTF-8 texts as a list for the window's properties, in order.
[[nodiscard]] inline QStringList to_string_list(const std::vector<std::string>& texts) {
  QStringList list;
  list.reserve(qsizetype(texts.size()));
  for (const std::string& text : texts) list.push_back(to_qstring(text));
  return list;
}

}  // namespace app
