import QtQuick
import QtQuick.Shapes
import Quillora.Look

// A miniature settings window with the app's own switch: while `anim.granted` is false a pointer glides onto
// the switch, the switch flips on and the card dims, in a loop; once granted the switch just shows on.
// Every moving value comes from `anim` (SettingsToggleAnimation), which runs on the host's clock.
Item {
    id: root
    required property QtObject anim
    property string appName: "Quillora Host"
    property string paneTitle: ""
    implicitHeight: 188
    // One picture to a screen reader: what it shows, in words.
    Accessible.role: Accessible.Graphic
    Accessible.name: "Picture: the " + root.paneTitle + " settings with the switch for " + root.appName +
                     (root.anim.granted ? ", turned on" : ", being turned on")
    Accessible.ignored: !visible

    component Switch: Item {
        id: sw
        property bool on: false
        property real knob: on ? 1 : 0
        property bool dim: false
        width: 34
        height: 20
        opacity: dim ? 0.45 : 1
        Rectangle {
            objectName: "track"
            anchors.fill: parent
            radius: height / 2
            color: sw.on ? HostDeck.statusGreen : HostDeck.hairline
        }
        Rectangle {
            objectName: "knob"
            width: 16
            height: 16
            radius: 8
            y: 2
            x: 2 + (sw.width - 20) * sw.knob
            color: "white"
        }
    }

    component PlaceholderRow: Rectangle {
        width: parent ? parent.width : 0
        height: 38
        radius: 8
        color: Qt.rgba(HostDeck.well.r, HostDeck.well.g, HostDeck.well.b, 0.6)
        Rectangle { x: 12; anchors.verticalCenter: parent.verticalCenter; width: 20; height: 20; radius: 5; color: HostDeck.hairline }
        Rectangle { x: 42; anchors.verticalCenter: parent.verticalCenter; width: 78; height: 8; radius: 3; color: HostDeck.hairline }
        Switch { anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter; dim: true }
    }

    Rectangle {
        id: card
        objectName: "card"
        x: 40
        width: root.width - 80
        height: column.height
        anchors.verticalCenter: parent.verticalCenter
        radius: 14
        color: HostDeck.surface
        border.width: 1
        border.color: HostDeck.hairline

        Column {
            id: column
            objectName: "cardContent"
            width: parent.width
            opacity: root.anim.cardOpacity

            Rectangle {
                width: parent.width
                height: 30
                color: HostDeck.capTop
                radius: 14
                // Square the lower corners: only the card's top is rounded.
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 14; color: HostDeck.capTop }
                // A title bar as this desktop draws one: the title centred, a close button at the right.
                Item {
                    objectName: "closeGlyph"
                    width: 10
                    height: 10
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    Repeater {
                        model: [45, -45]
                        Rectangle {
                            anchors.centerIn: parent
                            width: 12
                            height: 1.6
                            radius: 0.8
                            rotation: modelData
                            color: HostDeck.sublegend
                        }
                    }
                }
                Text {
                    objectName: "paneTitleText"
                    x: 12 + 36 + 6
                    width: parent.width - 2 * x
                    anchors.verticalCenter: parent.verticalCenter
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: root.paneTitle
                    color: HostDeck.sublegend
                    font.pixelSize: 11
                    font.weight: Font.Medium
                }
            }

            Item {
                width: parent.width
                height: list.height + 32
                Column {
                    id: list
                    x: 18
                    y: 16
                    width: parent.width - 36
                    spacing: 10
                    PlaceholderRow {}
                    Rectangle {
                        objectName: "ourRow"
                        z: 1  // the pointer starts below the row and glides over the next one
                        width: parent.width
                        height: 38
                        radius: 8
                        color: Qt.rgba(HostDeck.accent.r, HostDeck.accent.g, HostDeck.accent.b, 0.14)
                        border.width: 1
                        border.color: Qt.rgba(HostDeck.accent.r, HostDeck.accent.g, HostDeck.accent.b, 0.45)
                        HostBrandMark { x: 12; size: 20; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            x: 42
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.appName
                            color: HostDeck.legend
                            font.pixelSize: 12
                            font.weight: Font.Medium
                        }
                        Switch {
                            id: ourSwitch
                            objectName: "ourSwitch"
                            anchors.right: parent.right
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            on: root.anim.granted || root.anim.on
                            knob: root.anim.granted ? 1 : root.anim.knob
                        }
                        Shape {
                            id: pointer
                            objectName: "pointer"
                            visible: !root.anim.granted
                            readonly property real p: root.anim.pointer
                            width: 13
                            height: 19
                            // At the switch's trailing edge, centred on it, then shifted towards its rest.
                            x: ourSwitch.x + ourSwitch.width - width + (-78 + 80 * p)
                            y: ourSwitch.y + (ourSwitch.height - height) / 2 + (24 - 13 * p)
                            opacity: 0.5 + 0.5 * p
                            // A path, not a canvas: it is there in the very first frame, also in a one-shot grab.
                            ShapePath {
                                // The shadow: the same arrow one point lower, half-transparent black.
                                strokeWidth: -1
                                fillColor: Qt.rgba(0, 0, 0, 0.5)
                                startX: 1; startY: 1
                                PathPolyline { path: [Qt.point(1, 1), Qt.point(1, 16), Qt.point(4.5, 12.5), Qt.point(7, 18.5), Qt.point(9.5, 17.5), Qt.point(7, 12), Qt.point(12, 12), Qt.point(1, 1)] }
                            }
                            ShapePath {
                                strokeWidth: -1
                                fillColor: "white"
                                startX: 1; startY: 0
                                PathPolyline { path: [Qt.point(1, 0), Qt.point(1, 15), Qt.point(4.5, 11.5), Qt.point(7, 17.5), Qt.point(9.5, 16.5), Qt.point(7, 11), Qt.point(12, 11), Qt.point(1, 0)] }
                            }
                        }
                    }
                    PlaceholderRow {}
                }
            }
        }
    }
}
