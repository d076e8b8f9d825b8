import QtQuick
import QtQuick.Window

// "Quillora — Activity": the newest lines of the host log in the desktop's own window colours, following
// each new line, also once the tail is full and its length no longer changes.
Window {
    id: win
    required property QtObject live
    required property string maker
    required property string wordmark

    title: "Quillora — Activity"
    width: 560
    height: 380
    minimumWidth: 460
    minimumHeight: 300
    color: palette.window

    SystemPalette { id: palette; colorGroup: SystemPalette.Active }

    Column {
        width: win.width
        height: win.height

        Row {
            id: header
            padding: 12
            spacing: 8
            Image {
                visible: win.wordmark !== ""
                source: win.wordmark
                height: 16
                fillMode: Image.PreserveAspectFit
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "headline"
                text: "Quillora \u2014 by " + win.maker
                color: palette.windowText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Rectangle { width: parent.width; height: 1; color: palette.mid }

        ListView {
            id: list
            objectName: "logList"
            width: parent.width
            height: parent.height - header.height - 1
            clip: true
            topMargin: 10
            bottomMargin: 10
            leftMargin: 10
            rightMargin: 10
            spacing: 2
            model: win.live.lines
            boundsBehavior: Flickable.StopAtBounds
            delegate: TextEdit {
                required property string modelData
                width: list.width - 20
                text: modelData
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.NoWrap
                color: palette.text
                selectionColor: palette.highlight
                selectedTextColor: palette.highlightedText
                font.family: "monospace"
                font.pixelSize: 11
            }
            Rectangle {  // the scroll indicator, always shown while there is more than fits
                visible: list.contentHeight > list.height
                anchors.right: parent.right
                width: 4
                radius: 2
                color: palette.mid
                y: list.visibleArea.yPosition * list.height
                height: list.visibleArea.heightRatio * list.height
            }
            // The tail is handed over whole on every append, so this follows each new line, also once the
            // tail is full and its length no longer changes.
            onModelChanged: if (count > 0) positionViewAtEnd()
        }
    }
}
