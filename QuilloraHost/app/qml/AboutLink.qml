import QtQuick

// An underlined link that opens its address with the desktop's default handler; it takes the keyboard
// focus with Tab and opens on Space and Return.
Text {
    id: root
    property string url
    signal activated()
    font.weight: Font.Medium
    font.underline: true
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.focusable: true
    Accessible.ignored: !visible
    Accessible.onPressAction: root.activated()
    activeFocusOnTab: true
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            root.activated()
            event.accepted = true
        }
    }
    FocusRing { cornerRadius: 2 }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.activated()
    }
}
