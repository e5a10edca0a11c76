#pragma once
// Filling an object's binding storage once, at construction. Qt 6.4 keeps the observer lists of an object's
// bindable members in one table per object, which moves when it grows. A member whose notification is
// under way while the table moves (an update of several members at once ends by notifying each; something
// made in that walk observes other members of the object for the first time) loses its later
// notifications. The table grows on a look-up that finds it half full; one that holds every entry it will
// need and has taken that growth never moves.

#include <QObject>
#include <QProperty>
#include <span>

namespace ui {

/// Gives every bindable Qt property of `object`, and each of `members` (bindable data of the object that is
/// no Qt property), its entry in the object's binding storage, and lets the table take the growth that a
/// half-full table makes on its next look-up. Call it at the end of the object's constructor. UI thread.
void reserve_binding_storage(QObject& object, std::span<const QUntypedBindable> members = {});

}  // namespace ui
