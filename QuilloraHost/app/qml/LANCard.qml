import QtQuick
import Quillora.Look

// The trust card: the product works on the local network only. `compact` leaves out the paragraph.
Rectangle {
    id: root
    property bool compact: false
    readonly property string title: "Works entirely on your Wi-Fi"

    implicitHeight: row.implicitHeight + 24
    radius: 10
    color: Qt.rgba(HostDeck.statusGreen.r, HostDeck.statusGreen.g, HostDeck.statusGreen.b, 0.06)
    border.width: 1
    border.color: Qt.rgba(HostDeck.statusGreen.r, HostDeck.statusGreen.g, HostDeck.statusGreen.b, 0.22)
    Accessible.role: Accessible.StaticText
    Accessible.ignored: !visible
    Accessible.name: title + ". " + HostDeck.lanFootnote + (compact ? "" : ". " + paragraph.text)

    Row {
        id: row
        x: 12
        y: 12
        width: root.width - 24
        spacing: 12
        Rectangle {
            id: icon
            width: 34
            height: 34
            radius: 8
            color: Qt.rgba(HostDeck.statusGreen.r, HostDeck.statusGreen.g, HostDeck.statusGreen.b, 0.15)
            WifiSymbol { anchors.centerIn: parent; width: 17; height: 13; color: HostDeck.statusGreen }
        }
        Column {
            width: row.width - icon.width - row.spacing
            spacing: 3
            Row {
                spacing: 6
                Text {
                    objectName: "lanCardTitle"
                    text: root.title
                    color: HostDeck.legend
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    Accessible.ignored: true
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2714"
                    color: HostDeck.statusGreen
                    font.pixelSize: 11
                    Accessible.ignored: true
                }
            }
            Text {
                id: paragraph
                objectName: "lanCardParagraph"
                visible: !root.compact
                width: parent.width
                text: "Quillora Host talks only to the phones and TVs on your network. Nothing you do with it needs the internet, and nothing you type or show ever leaves your network."
                color: HostDeck.sublegend
                font.pixelSize: 12
                lineHeight: 1.15
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
    }
}
