import QtQuick
import Quillora.Look

// A small explanation under a line or button of the menu.
HostText {
    color: HostDeck.sublegend
    font.pixelSize: 11
    wrapMode: Text.Wrap
}
