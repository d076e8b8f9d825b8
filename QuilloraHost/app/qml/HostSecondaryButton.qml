import QtQuick
import Quillora.Look

// The secondary button: legend-coloured medium label on the surface fill with a hairline outline, the well
// colour while pressed; as wide as its label plus 20 points, and the whole rounded rectangle takes the click.
// It takes the keyboard focus with Tab and acts on Space and Return.
HostControl {
    id: root
    focusRadius: 7
    onActivated: root.clicked()
    property alias text: label.text
    readonly property bool pressed: area.pressed
    // What assistive technology reads; the label unless the button needs to say what it acts on.
    property string accessibleName: label.text
    signal clicked()

    implicitWidth: label.implicitWidth + 20
    width: implicitWidth
    height: 26
    Accessible.role: Accessible.Button
    Accessible.name: root.accessibleName
    Accessible.onPressAction: root.clicked()

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: 7
        color: area.pressed ? HostDeck.well : HostDeck.surface
        border.width: 1
        border.color: HostDeck.hairline
    }
    Text {
        id: label
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        color: HostDeck.legend
        font.pixelSize: 12
        font.weight: Font.Medium
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
