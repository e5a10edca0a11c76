// The binding storage filled at construction, for objects of every size up to two growths of the table.
#include "ui/binding_storage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace ui {
namespace {

// Bindable members that are no Qt properties: `follower` is bound to `source`, and its change callback
// runs inside the walk of the source's change.
class Members : public QObject {
 public:
  void followed() {
    ++follows;
    if (on_follow) on_follow();
  }
  int follows = 0;
  std::function<void()> on_follow;
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Members, int, source, 0)
  Q_OBJECT_BINDABLE_PROPERTY(Members, int, follower, &Members::followed)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Members, int, m0, 0)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Members, int, m1, 0)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Members, int, m2, 0)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Members, int, m3, 0)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Members, int, m4, 0)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Members, int, m5, 0)
};

// With 2 to 8 members (3 to 9 entries with the object's name; 4 and 8 of them leave the table exactly half
// full), the follower's callback observes every member for the first time; the source still notifies every
// later change and the follower follows each.
TEST(BindingStorage, AMemberKeepsNotifyingAfterItsWalkFirstObservesTheOthers) {
  for (std::size_t count = 2; count <= 8; ++count) {
    SCOPED_TRACE(count);
    Members o;
    o.follower.setBinding([&o] { return o.source.value(); });
    const QUntypedBindable all[] = {&o.source, &o.follower, &o.m0, &o.m1, &o.m2, &o.m3, &o.m4, &o.m5};
    const std::span<const QUntypedBindable> members(all, count);
    reserve_binding_storage(o, members);
    std::vector<QPropertyNotifier> observers;
    o.on_follow = [&] {
      if (!observers.empty()) return;
      for (QUntypedBindable member : members) observers.push_back(member.addNotifier([] {}));
      observers.push_back(o.bindableObjectName().addNotifier([] {}));
    };
    // One update of the source, as an update of several members at once makes it: its own observers are
    // notified after the bound members' callbacks.
    for (const int value : {1, 2, 3, 4}) {
      Qt::beginPropertyUpdateGroup();
      o.source = value;
      Qt::endPropertyUpdateGroup();
      EXPECT_EQ(o.follower.value(), value);
    }
    EXPECT_EQ(o.follows, 4);
  }
}

}  // namespace
}  // namespace ui
