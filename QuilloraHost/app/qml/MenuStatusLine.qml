import QtQuick
import Quillora.Look

// One status line of the menu: a tinted symbol in a 16-point column, then the text, which wraps.
// `line` is {text, symbol, tint}; an empty text leaves the line out.
Row {
    id: root
    property var line: ({})
    readonly property string text: line.text || ""
    visible: text !== ""
    spacing: 8

    HostSymbol {
        objectName: root.objectName + "Symbol"
        width: 16
        height: 14
        y: 1
        name: root.line.symbol || ""
        color: HostDeck[root.line.tint || "sublegend"]
    }
    HostText {
        width: root.width - 24
        text: root.text
        color: HostDeck.legend
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
}
