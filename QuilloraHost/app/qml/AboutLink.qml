import QtQuick

// An underlined link that opens its address with the desktop's default handler.
Text {
    id: root
    property string url
    signal activated()
    font.weight: Font.Medium
    font.underline: true
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: root.activated()
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.activated()
    }
}
