import QtQuick
import QtQuick.Window
import Quillora.Look

// "Pair a phone": the code to type on the phone with its countdown, or the outcome of the last attempt.
// Everything it shows comes from `pairing` (PairingViewModel); this file only lays it out.
Window {
    id: win
    required property QtObject pairing

    title: "Pair a phone"
    color: HostDeck.deck
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    // Each bound to one value, never to the window's own size: setting a limit resizes the window.
    readonly property int fitHeight: Math.max(460, content.implicitHeight + 64)
    width: 460
    height: fitHeight
    minimumWidth: 460
    maximumWidth: 460
    minimumHeight: fitHeight
    maximumHeight: fitHeight

    readonly property bool showsCode: pairing.card === "code"
    readonly property color tint: pairing.card === "paired" ? HostDeck.statusGreen : HostDeck.statusAmber
    readonly property string symbol: pairing.card === "paired" ? "\u2714" : pairing.card === "failed" ? "\u2297" : "\u21bb"

    // Sized from the window itself: the content item follows the window only once a resize event arrives.
    HostFlowBackground { width: win.width; height: win.height }
    WindowKeys { escapeAction: () => win.pairing.close() }

    Column {
        id: content
        x: 32
        y: 32
        width: win.width - 64
        spacing: 22

        Row {
            spacing: 14
            HostBrandMark { objectName: "mark"; size: 34; anchors.verticalCenter: parent.verticalCenter }
            Column {
                spacing: 3
                anchors.verticalCenter: parent.verticalCenter
                HostText {
                    text: "Pair a phone"
                    Accessible.role: Accessible.Heading
                    color: HostDeck.legend
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                }
                HostText {
                    objectName: "subtitleText"
                    text: win.pairing.subtitle
                    color: win.pairing.phoneConnected ? HostDeck.statusGreen : HostDeck.sublegend
                    font.pixelSize: 14
                }
            }
        }

        Rectangle {
            visible: win.showsCode
            width: parent.width
            height: codeColumn.implicitHeight + 44
            radius: 12
            color: HostDeck.well
            border.width: 1
            border.color: Qt.rgba(HostDeck.accent.r, HostDeck.accent.g, HostDeck.accent.b, 0.35)

            Column {
                id: codeColumn
                anchors.centerIn: parent
                spacing: 10
                TextEdit {
                    objectName: "codeText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: win.pairing.groupedCode
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    readOnly: true
                    selectByMouse: true
                    color: HostDeck.legend
                    selectionColor: HostDeck.accent
                    font.family: "monospace"
                    font.pixelSize: 30
                    font.weight: Font.DemiBold
                    font.letterSpacing: 3
                }
                HostText {
                    objectName: "countdownText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: win.pairing.countdown
                    color: HostDeck.sublegend
                    font.pixelSize: 12
                }
            }
        }

        Rectangle {
            visible: !win.showsCode
            width: parent.width
            height: bannerRow.implicitHeight + 32
            radius: 10
            color: HostDeck.well

            Row {
                id: bannerRow
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 12
                HostText {
                    id: bannerSymbol
                    text: win.symbol
                    Accessible.ignored: true
                    color: win.tint
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Column {
                    width: bannerRow.width - bannerSymbol.width - bannerRow.spacing
                    spacing: 4
                    HostText {
                        objectName: "bannerTitleText"
                        width: parent.width
                        text: win.pairing.bannerTitle
                        color: HostDeck.legend
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    HostText {
                        width: parent.width
                        text: win.pairing.bannerBody
                        color: HostDeck.sublegend
                        font.pixelSize: 13
                        lineHeight: 1.15
                        wrapMode: Text.Wrap
                    }
                }
            }
        }

        Rectangle {
            width: parent.width
            height: reassurance.implicitHeight + 32
            radius: 10
            color: HostDeck.well

            Column {
                id: reassurance
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 8
                Repeater {
                    model: [
                        "Only someone who can see this screen can pair a phone.",
                        "After pairing, everything between phone and computer is encrypted.",
                        "A phone that is not paired cannot type, click, or read your clipboard."
                    ]
                    Row {
                        required property string modelData
                        width: reassurance.width
                        spacing: 9
                        HostText {
                            id: check
                            topPadding: 2
                            text: "\u2713"
                            Accessible.ignored: true
                            color: HostDeck.accent
                            font.pixelSize: 11
                            font.bold: true
                        }
                        HostText {
                            width: parent.width - check.width - parent.spacing
                            text: parent.modelData
                            color: HostDeck.legend
                            font.pixelSize: 13
                            lineHeight: 1.15
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }

        Row {
            spacing: 10
            HostPrimaryButton {
                objectName: "newCodeButton"
                width: 210
                text: win.pairing.newCodeTitle
                onClicked: win.pairing.showNewCode()
            }
            HostPrimaryButton {
                objectName: "closeButton"
                width: 120
                text: "Close"
                onClicked: win.pairing.close()
            }
        }
    }
}
