import QtQuick
import QtQuick.Window

// "About Quillora Host": follows the desktop's light or dark palette with colours of its own.
Window {
    id: win
    required property QtObject about

    readonly property bool dark: about.dark
    readonly property color ink: dark ? Qt.rgba(0.91, 0.90, 0.87, 1) : Qt.rgba(0.09, 0.11, 0.10, 1)
    readonly property color muted: Qt.rgba(ink.r, ink.g, ink.b, 0.72)
    readonly property color rule: Qt.rgba(ink.r, ink.g, ink.b, 0.12)
    readonly property color link: dark ? Qt.rgba(0.66, 0.81, 0.74, 1) : Qt.rgba(0.18, 0.33, 0.28, 1)

    title: "About Quillora Host"
    color: dark ? Qt.rgba(0.075, 0.071, 0.055, 1) : Qt.rgba(0.929, 0.929, 0.914, 1)
    width: 340
    height: 320
    minimumWidth: 340
    maximumWidth: 340
    minimumHeight: 320
    maximumHeight: 320

    WindowKeys {}

    Column {
        x: 30
        y: (win.height - height) / 2
        width: win.width - 60
        spacing: 18

        Item {
            width: parent.width
            height: mark.visible ? 48 : name.implicitHeight
            Image {
                id: mark
                visible: win.about.wordmark !== ""
                source: win.about.wordmark
                anchors.horizontalCenter: parent.horizontalCenter
                height: 48
                fillMode: Image.PreserveAspectFit
                Accessible.role: Accessible.Graphic
                Accessible.name: win.about.maker
                Accessible.ignored: !visible
            }
            HostText {
                id: name
                objectName: "makerText"
                visible: !mark.visible
                anchors.horizontalCenter: parent.horizontalCenter
                text: win.about.maker
                color: win.ink
                font.family: "serif"
                font.pixelSize: 24
                font.weight: Font.DemiBold
            }
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 3
            HostText {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Quillora Host"
                Accessible.role: Accessible.Heading
                color: win.ink
                font.pixelSize: 17
                font.weight: Font.DemiBold
            }
            AboutLine { objectName: "versionText"; text: win.about.version; color: win.muted }
            AboutLine { objectName: "releasedText"; text: win.about.released; color: win.muted }
            AboutLine { objectName: "architectureText"; text: win.about.architecture; color: win.muted }
        }

        Rectangle {
            objectName: "rule"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 210
            height: 1
            color: win.rule
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 7
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 4
                HostText {
                    text: "Developed by"
                    color: win.ink
                    font.pixelSize: 13
                    font.weight: Font.Medium
                }
                AboutLink {
                    objectName: "productLink"
                    text: win.about.maker
                    url: win.about.productUrl
                    color: win.link
                    font.pixelSize: 13
                    onActivated: win.about.open(url)
                }
            }
            HostText {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Contact us at:"
                color: win.muted
                font.pixelSize: 12
            }
            AboutLink {
                objectName: "mailLink"
                anchors.horizontalCenter: parent.horizontalCenter
                text: win.about.supportEmail
                url: win.about.mailUrl
                color: win.link
                font.pixelSize: 12
                onActivated: win.about.open(url)
            }
        }
    }
}
