import QtQuick
import Quillora.Look

// The keyboard focus shown around a control: a 2-point ring in the accent colour, just outside its edge.
// Placed as the control's child (or beside it, naming it as `target`); shown while the control has the
// active focus.
Rectangle {
    property real cornerRadius: 4
    property Item target: parent
    anchors.fill: target
    anchors.margins: -3
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: HostDeck.accent
    visible: target !== null && target.activeFocus
}
