import QtQuick
import Quillora.Look

// A check box drawn in the dark look; `toggled` asks for the new state, `checked` follows the model. It
// takes the keyboard focus with Tab and toggles on Space and Return.
HostControl {
    id: root
    focusRadius: 3
    onActivated: root.toggled(!root.checked)
    property alias text: label.text
    property bool checked: false
    signal toggled(bool on)

    implicitWidth: box.width + 8 + label.implicitWidth
    implicitHeight: 18
    Accessible.role: Accessible.CheckBox
    Accessible.name: label.text
    Accessible.checkable: true
    Accessible.checked: root.checked
    Accessible.onPressAction: root.toggled(!root.checked)
    Accessible.onToggleAction: root.toggled(!root.checked)

    Rectangle {
        id: box
        objectName: root.objectName + "Box"
        width: 14
        height: 14
        y: 2
        radius: 3
        color: root.checked ? HostDeck.accentFill : HostDeck.well
        border.color: root.checked ? HostDeck.accentFill : HostDeck.hairline
        HostSymbol { anchors.fill: parent; anchors.margins: 2; visible: root.checked; name: "checkmark"; color: HostDeck.legend }
    }
    Text {
        id: label
        x: box.width + 8
        anchors.verticalCenter: parent.verticalCenter
        color: HostDeck.legend
        font.pixelSize: 12
    }
    MouseArea { anchors.fill: parent; onClicked: root.toggled(!root.checked) }
}
