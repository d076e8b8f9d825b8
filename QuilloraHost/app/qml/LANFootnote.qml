import QtQuick
import Quillora.Look

// The one-line trust footnote under a window's content.
Row {
    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: HostDeck.lanFootnote
    Accessible.ignored: !visible
    WifiSymbol { anchors.verticalCenter: parent.verticalCenter; width: 12; height: 9; color: HostDeck.statusGreen }
    Text {
        objectName: "lanFootnoteText"
        text: HostDeck.lanFootnote
        color: HostDeck.sublegend
        font.pixelSize: 11
        font.weight: Font.Medium
        Accessible.ignored: true
    }
}
