// Why the canvas shows no image: "Could not load this image." and the reason on the next line, centred
// in the overlay area.
import QtQuick
import Quellvista

Text {
    required property string reason
    text: "Could not load this image.\n" + reason
    textFormat: Text.PlainText
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    font.pixelSize: Theme.status_font_size
    color: Theme.failure_text
    Accessible.role: Accessible.StaticText
    Accessible.name: "Image loading failed"
}
