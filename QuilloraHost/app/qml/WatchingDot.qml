import QtQuick
import Quillora.Look

// The pulsing "waiting" dot: a ring grows from the dot to 2.4 times its size and fades, again and again.
// `ring` (0 to 1) comes from the clock-driven animation object, so the pulse follows the host's clock.
Item {
    id: root
    property real ring: 0
    width: 9
    height: 9
    Accessible.ignored: true

    Rectangle { anchors.fill: parent; radius: width / 2; color: HostDeck.accent }
    Rectangle {
        objectName: "watchingRing"
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: HostDeck.accent
        opacity: 0.55 * (1 - root.ring)
        scale: 1 + 1.4 * root.ring
    }
}
