import QtQuick
import QtQuick.Window
import Quillora.Look

// Where the desktop has no system tray, this small window offers what the tray menu would.
Window {
    id: win
    required property QtObject shell

    title: "Quillora Host"
    color: HostDeck.deck
    flags: Qt.Tool | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    width: 340
    height: content.implicitHeight + 28
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    // Sized from the window itself: the content item follows the window only once a resize event arrives.
    HostFlowBackground { width: win.width; height: win.height }

    Column {
        id: content
        x: 14
        y: 14
        width: win.width - 28
        spacing: 10

        Row {
            spacing: 8
            HostBrandMark { size: 22; anchors.verticalCenter: parent.verticalCenter }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "QUILLORA HOST"
                color: HostDeck.legend
                font.pixelSize: 12
                font.weight: Font.DemiBold
                font.letterSpacing: 1.4
            }
        }
        HostPrimaryButton {
            objectName: "pairButton"
            width: parent.width
            text: "Pair a phone…"
            onClicked: win.shell.pair()
        }
        Rectangle { width: parent.width; height: 1; color: HostDeck.hairline }
        Row {
            spacing: 6
            HostSecondaryButton { objectName: "activityButton"; text: "Show activity"; onClicked: win.shell.showActivity() }
            HostSecondaryButton { objectName: "aboutButton"; text: "About"; onClicked: win.shell.showAbout() }
            HostSecondaryButton { objectName: "quitButton"; text: "Quit"; onClicked: win.shell.quit() }
        }
        LANFootnote { width: parent.width }
    }
}
