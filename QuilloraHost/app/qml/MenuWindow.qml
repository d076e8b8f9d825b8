import QtQuick
import QtQuick.Window
import Quillora.Look

// The host's status and actions in one narrow column. Opened from the tray icon it goes away when it
// loses focus, as a menu does; without a tray it is the host's only surface and stays.
Window {
    id: win
    required property QtObject menu
    property bool dismissOnDeactivate: false

    title: "Quillora Host"
    color: HostDeck.deck
    flags: Qt.Tool | Qt.FramelessWindowHint
    // Each bound to one value, never to the window's own size: setting a limit resizes the window.
    readonly property int fitHeight: content.implicitHeight + 28
    width: 340
    height: fitHeight
    minimumWidth: 340
    maximumWidth: 340
    minimumHeight: fitHeight
    maximumHeight: fitHeight

    onActiveChanged: if (!active && visible && dismissOnDeactivate) win.close()
    WindowKeys { escapeAction: () => win.close() }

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
            HostText {
                anchors.verticalCenter: parent.verticalCenter
                text: "QUILLORA HOST"
                Accessible.role: Accessible.Heading
                Accessible.name: "Quillora Host"
                color: HostDeck.legend
                font.pixelSize: 12
                font.weight: Font.DemiBold
                font.letterSpacing: 1.4
            }
        }
        MenuStatusLine { objectName: "listeningLine"; width: parent.width; line: win.menu.listeningLine }
        MenuStatusLine { objectName: "busyPortLine"; width: parent.width; line: win.menu.busyPortLine }
        MenuStatusLine { objectName: "legacyPhoneLine"; width: parent.width; line: win.menu.legacyPhoneLine }
        MenuHint {
            objectName: "legacyPhoneHint"
            width: parent.width
            visible: (win.menu.legacyPhoneLine.text || "") !== ""
            text: "This computer now requires a paired phone. Until that phone updates, nothing it sends will be accepted."
        }
        MenuStatusLine { objectName: "phoneLine"; width: parent.width; line: win.menu.phoneLine }
        LANCard { width: parent.width; compact: true }
        Rectangle { width: parent.width; height: 1; color: HostDeck.hairline }

        MenuStatusLine { objectName: "accessibilityLine"; width: parent.width; line: win.menu.accessibilityLine }
        MenuStatusLine { objectName: "screenLine"; width: parent.width; line: win.menu.screenLine }
        HostPrimaryButton {
            objectName: "permissionsPrimary"
            visible: win.menu.permissionsPrimary
            text: win.menu.permissionsLabel
            onClicked: win.menu.openPermissions()
        }
        HostSecondaryButton {
            objectName: "permissionsSecondary"
            visible: !win.menu.permissionsPrimary
            text: win.menu.permissionsLabel
            onClicked: win.menu.openPermissions()
        }
        HostSecondaryButton { objectName: "resetButton"; text: "Reset permissions…"; onClicked: win.menu.resetPermissions() }
        MenuHint {
            objectName: "resetHint"
            width: parent.width
            text: win.menu.resetHint
        }
        HostSecondaryButton { objectName: "recheckButton"; text: "Recheck permissions"; onClicked: win.menu.recheckPermissions() }
        Rectangle { width: parent.width; height: 1; color: HostDeck.hairline }

        MenuStatusLine {
            objectName: "noPhonesLine"
            width: parent.width
            visible: win.menu.phones.length === 0
            line: ({ text: "No phones paired yet", symbol: "iphone.badge.play", tint: "sublegend" })
        }
        Repeater {
            model: win.menu.phones
            Row {
                objectName: "phoneRow"
                required property var modelData
                width: content.width
                spacing: 6
                HostSymbol {
                    objectName: "phoneSymbol"
                    width: 14
                    height: 14
                    anchors.verticalCenter: parent.verticalCenter
                    name: modelData.symbol
                    color: HostDeck.statusGreen
                }
                HostText {
                    objectName: "phoneName"
                    width: content.width - 14 - removeButton.width - 18
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.name
                    color: HostDeck.legend
                    font.pixelSize: 12
                    elide: Text.ElideMiddle
                }
                HostSecondaryButton {
                    id: removeButton
                    objectName: "removeButton"
                    text: "Remove"
                    accessibleName: "Remove " + modelData.name
                    onClicked: win.menu.remove(modelData.dev)
                }
            }
        }
        Row {
            width: parent.width
            spacing: 6
            HostPrimaryButton {
                objectName: "pairButton"
                width: parent.width - (removeAll.visible ? removeAll.width + 6 : 0)
                text: "Pair a phone…"
                onClicked: win.menu.pair()
            }
            HostSecondaryButton {
                id: removeAll
                objectName: "removeAllButton"
                visible: win.menu.phones.length > 0
                text: "Remove all"
                accessibleName: "Remove all phones"
                onClicked: win.menu.removeAll()
            }
        }
        Rectangle { width: parent.width; height: 1; color: HostDeck.hairline }

        MenuStatusLine { objectName: "walkAwayLine"; width: parent.width; line: win.menu.walkAwayLine }
        Row {
            visible: win.menu.castLabel !== ""
            spacing: 6
            HostSymbol { width: 16; height: 14; anchors.verticalCenter: parent.verticalCenter; name: "tv.fill"; color: HostDeck.legend }
            HostSecondaryButton { objectName: "castButton"; text: win.menu.castLabel; onClicked: win.menu.stopCast() }
        }
        HostText {
            objectName: "lastLine"
            width: parent.width
            text: win.menu.lastLine
            color: HostDeck.sublegend
            font.pixelSize: 11
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
        Rectangle { width: parent.width; height: 1; color: HostDeck.hairline }

        Row {
            spacing: 6
            HostSecondaryButton { objectName: "activityButton"; text: "Show activity"; onClicked: win.menu.showActivity() }
            HostSecondaryButton { objectName: "aboutButton"; text: "About"; onClicked: win.menu.showAbout() }
            HostSecondaryButton { objectName: "updatesButton"; text: "Check for updates…"; onClicked: win.menu.checkForUpdates() }
        }
        MenuHint {
            objectName: "updatesNote"
            visible: text.length > 0
            width: parent.width
            text: win.menu.updatesNote
        }
        MenuToggle {
            objectName: "loginToggle"
            text: "Start at login"
            checked: win.menu.startsAtLogin
            onToggled: on => win.menu.setStartsAtLogin(on)
        }
        Row {
            spacing: 6
            HostSecondaryButton { objectName: "quitButton"; text: "Quit"; onClicked: win.menu.quit() }
            HostSecondaryButton { objectName: "uninstallButton"; text: "Uninstall…"; onClicked: win.menu.uninstall() }
            // Standing in for a tray, the window stays until it is closed; as a drop-down it closes itself.
            HostSecondaryButton { objectName: "closeButton"; visible: !win.dismissOnDeactivate; text: "Close"; onClicked: win.close() }
        }
        LANFootnote { width: parent.width }
    }
}
