// The Tool tab's page while the plane viewer is shown: for now only the members that its host wires
// (the hint's texts and its "Return to XY" button come with the plane viewer's commands).
import QtQuick
import Quellvista

Item {
    // One plane axis is chosen for the plane view.
    property bool plane_view: false
    signal return_to_xy()
}
