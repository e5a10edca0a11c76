// The message over the canvas when the picture of an open image could not be made.
import QtQuick
import Quellvista

Text {
    required property ViewGroup view
    text: "Could not load this image.\n" + view.canvas_error_text
    textFormat: Text.PlainText
    font.pixelSize: Theme.status_font_size
    color: Theme.canvas_message_text
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.role: Accessible.StaticText
    Accessible.name: "Image loading failed"
}
