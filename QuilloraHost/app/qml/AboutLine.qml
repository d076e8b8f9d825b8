import QtQuick

// One muted 12-point line of the About window's identity block, readable by assistive technology.
HostText {
    anchors.horizontalCenter: parent.horizontalCenter
    font.pixelSize: 12
}
