#include "ui/binding_storage.hpp"

#include <QMetaProperty>
#include <vector>

namespace ui {

void reserve_binding_storage(QObject& object, std::span<const QUntypedBindable> members) {
  std::vector<QUntypedBindable> all(members.begin(), members.end());
  const QMetaObject* meta = object.metaObject();
  for (int i = 0; i < meta->propertyCount(); ++i)
    if (const QMetaProperty property = meta->property(i); property.isBindable())
      all.push_back(property.bindable(&object));
  // A first observer creates the member's entry, which stays when the observer goes.
  for (QUntypedBindable& member : all) (void)member.addNotifier([] {});
  // The table grows on the first look-up that finds it half full, also of an entry it holds: one look-up
  // more takes that growth now, and then no look-up of these entries grows it again.
  if (!all.empty()) (void)all.front().addNotifier([] {});
}

}  // namespace ui
