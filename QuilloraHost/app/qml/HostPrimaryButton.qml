import QtQuick
import Quillora.Look

// The primary button: white semibold label on the accent fill, dimmed while pressed; the whole
// rounded rectangle takes the click. It takes the keyboard focus with Tab and acts on Space and Return.
HostControl {
    id: root
    focusRadius: 8
    onActivated: root.clicked()
    property alias text: label.text
    // What assistive technology reads; the label unless the button needs to say what it acts on.
    property string accessibleName: label.text
    signal clicked()

    implicitWidth: label.implicitWidth + 24
    height: 28
    Accessible.role: Accessible.Button
    Accessible.name: root.accessibleName
    Accessible.onPressAction: root.clicked()

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: HostDeck.accentFill
        opacity: area.pressed ? 0.82 : 1.0
    }
    Text {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: "white"
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
