// Whether the window's first frame is on screen. Each window has an engine of its own, and so an instance
// of its own; the window's root sets the flag at its first swapped frame. The parts that the first frame
// does not show are made after it (DeferredLoader), so that the window appears sooner.
pragma Singleton
import QtQuick

QtObject {
    property bool first_frame_shown: false
}
