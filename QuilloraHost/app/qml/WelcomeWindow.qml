import QtQuick
import QtQuick.Window
import Quillora.Look

// Offered once, on the first run: where the host lives, the two grants as they stand, the way to the wizard.
Window {
    id: win
    required property QtObject welcome

    title: "Welcome to Quillora Host"
    color: HostDeck.deck
    // Each bound to one value, never to the window's own size: setting a limit resizes the window.
    readonly property int fitHeight: content.implicitHeight + 64
    width: 500
    height: fitHeight
    minimumWidth: 500
    maximumWidth: 500
    minimumHeight: fitHeight
    maximumHeight: fitHeight

    WindowKeys { escapeAction: () => win.welcome.later() }

    Column {
        id: content
        x: 32
        y: 32
        width: win.width - 64
        spacing: 24

        Row {
            spacing: 14
            HostBrandMark { size: 38; anchors.verticalCenter: parent.verticalCenter }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                HostText { Accessible.role: Accessible.Heading; text: qsTr("Quillora Host is running"); color: HostDeck.legend; font.pixelSize: 20; font.weight: Font.DemiBold }
                HostText { objectName: "whereItLives"; text: win.welcome.whereItLives; color: HostDeck.sublegend; font.pixelSize: 14 }
            }
        }
        Rectangle {
            width: parent.width
            height: hint.implicitHeight + 32
            radius: 10
            color: HostDeck.well
            HostSymbol { x: 16; y: 17; width: 15; height: 15; name: "arrow.up.right"; color: HostDeck.accent }
            HostText {
                id: hint
                x: 16 + 15 + 12
                y: 16
                width: parent.width - x - 16
                objectName: "menuHint"
                text: win.welcome.menuHint
                color: HostDeck.legend
                font.pixelSize: 14
                lineHeightMode: Text.FixedHeight
                lineHeight: 20
                wrapMode: Text.Wrap
            }
        }
        Column {
            width: parent.width
            spacing: 6
            HostText { Accessible.role: Accessible.Heading; text: qsTr("Two permissions to allow"); color: HostDeck.legend; font.pixelSize: 16; font.weight: Font.DemiBold }
            HostText {
                objectName: "introText"
                width: parent.width
                text: win.welcome.intro
                color: HostDeck.sublegend
                font.pixelSize: 13
                lineHeightMode: Text.FixedHeight
                lineHeight: 18
                wrapMode: Text.Wrap
            }
            HostText {
                objectName: "noteText"
                width: parent.width
                text: win.welcome.note
                color: HostDeck.sublegend
                opacity: 0.85
                font.pointSize: 8.625
                wrapMode: Text.Wrap
            }
        }
        Column {
            width: parent.width
            spacing: 12
            WelcomePermissionRow {
                objectName: "accessibilityRow"
                width: parent.width
                title: "Input control"
                why: "Lets your phone type and move the pointer."
                detail: "Only replays what your phone sends — never reads your screen or typing."
                granted: win.welcome.accessibilityAllowed
            }
            WelcomePermissionRow {
                objectName: "screenRow"
                width: parent.width
                title: "Screen capture"
                why: "Only to see this computer’s screen and hear its sound on your phone."
                detail: "Optional. Nothing is recorded or saved — skip it for just keyboard and trackpad."
                granted: win.welcome.screenAllowed
            }
        }
        LANCard { width: parent.width; compact: false }
        Item {
            width: parent.width
            height: buttons.height + 2
            Row {
                id: buttons
                y: 2
                spacing: 10
                HostPrimaryButton {
                    objectName: "setUpButton"
                    width: 190
                    text: win.welcome.primaryTitle
                    onClicked: win.welcome.setUp()
                }
                HostSecondaryButton { objectName: "laterButton"; text: qsTr("Later"); onClicked: win.welcome.later() }
            }
        }
    }
}
