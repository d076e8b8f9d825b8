import QtQuick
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
    Accessible.ignored: true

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
                Row {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    Repeater {
                        model: [Qt.rgba(1.0, 0.37, 0.34, 1), Qt.rgba(1.0, 0.74, 0.18, 1), Qt.rgba(0.24, 0.78, 0.29, 1)]
                        Rectangle { width: 8; height: 8; radius: 4; color: modelData; anchors.verticalCenter: parent.verticalCenter }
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
                        Canvas {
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
                            onPaint: {
                                const c = getContext("2d")
                                c.reset()
                                c.beginPath()
                                c.moveTo(1, 0); c.lineTo(1, 15); c.lineTo(4.5, 11.5); c.lineTo(7, 17.5)
                                c.lineTo(9.5, 16.5); c.lineTo(7, 11); c.lineTo(12, 11); c.closePath()
                                c.shadowColor = Qt.rgba(0, 0, 0, 0.5)
                                c.shadowBlur = 2
                                c.shadowOffsetY = 1
                                c.fillStyle = "white"
                                c.fill()
                            }
                        }
                    }
                    PlaceholderRow {}
                }
            }
        }
    }
}
