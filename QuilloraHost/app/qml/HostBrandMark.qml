import QtQuick
import Quillora.Look

// The product mark: a white heavy "Q" on an accent tile with rounded corners.
Rectangle {
    property real size: 34
    width: size
    height: size
    radius: size * 9 / 34
    color: HostDeck.accent
    Accessible.ignored: true
    // Decoration: a screen reader is not meant to hear the letter.
    readonly property bool decorative: true

    Text {
        anchors.centerIn: parent
        text: "Q"
        color: "white"
        font.pixelSize: parent.size * 17 / 34
        font.weight: Font.Black
    }
}
