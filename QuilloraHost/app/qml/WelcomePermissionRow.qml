import QtQuick
import Quillora.Look

// One grant on the welcome window: its state as a symbol and a word, and what it is for.
Item {
    id: root
    property string title
    property string why
    property string detail
    property bool granted: false
    readonly property string statusWord: granted ? "Allowed" : "Not yet"

    implicitHeight: Math.max(texts.implicitHeight, 20)

    HostSymbol {
        objectName: root.objectName + "Symbol"
        width: 20
        height: 20
        name: root.granted ? "checkmark.seal.fill" : "circle.dashed"
        color: root.granted ? HostDeck.statusGreen : HostDeck.sublegend
    }
    Column {
        id: texts
        x: 34
        width: root.width - x - 12 - word.implicitWidth
        spacing: 3
        HostText { text: root.title; color: HostDeck.legend; font.pixelSize: 15; font.weight: Font.Medium }
        HostText { width: parent.width; text: root.why; color: HostDeck.sublegend; font.pixelSize: 13; wrapMode: Text.Wrap }
        HostText {
            width: parent.width
            text: root.detail
            color: HostDeck.sublegend
            opacity: 0.85
            font.pointSize: 8.625
            wrapMode: Text.Wrap
        }
    }
    HostText {
        id: word
        objectName: root.objectName + "Word"
        anchors.right: parent.right
        text: root.statusWord
        color: root.granted ? HostDeck.statusGreen : HostDeck.sublegend
        font.pixelSize: 13
        font.weight: Font.Medium
    }
}
