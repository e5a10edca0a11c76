// The background of a menu row: the menu's highlight colour behind the row that the pointer or the keys
// rest on, the colour its highlighted text is meant for. The style's own row only lightens, which left the
// highlighted text white on near-white.
import QtQuick
import QtQuick.Controls

Rectangle {
    required property MenuItem row

    implicitWidth: 200
    color: row.highlighted || row.down ? row.palette.highlight : "transparent"
}
