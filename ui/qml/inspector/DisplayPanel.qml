// Stands in for the Display tab's panel until it is built; it reads the window itself through `app`.
import QtQuick
import Quellvista

Item {
    required property AppWindowHandle app
}
