import QtQuick

// One muted 12-point line of the About window's identity block, readable by assistive technology.
Text {
    anchors.horizontalCenter: parent.horizontalCenter
    font.pixelSize: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
