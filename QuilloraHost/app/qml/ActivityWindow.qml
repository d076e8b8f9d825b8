import QtQuick
import QtQuick.Window

// "Quillora — Activity": the newest lines of the host log in the desktop's own window colours, one row per
// line, following each new line, also once the tail is full and its length no longer changes. Long lines
// wrap; a row's text can be selected and copied (Control+C). A screen reader reads a list of its lines.
// Under the header, where the log file is: it moves to the user's state folder when /tmp's is not theirs.
Window {
    id: win
    required property QtObject lines
    required property QtObject log
    required property string maker
    required property string wordmark

    title: "Quillora — Activity"
    width: 560
    height: 380
    minimumWidth: 460
    minimumHeight: 300
    color: palette.window

    SystemPalette { id: palette; colorGroup: SystemPalette.Active }
    WindowKeys {}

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
                Accessible.ignored: true
            }
            HostText {
                objectName: "headline"
                text: "Quillora \u2014 by " + win.maker
                Accessible.role: Accessible.Heading
                color: palette.windowText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        TextEdit {
            id: logPath
            objectName: "logPath"
            width: parent.width
            leftPadding: 12
            rightPadding: 12
            bottomPadding: 8
            text: "Log file: " + win.log.path
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: palette.windowText
            selectionColor: palette.highlight
            selectedTextColor: palette.highlightedText
            font.family: "monospace"
            font.pixelSize: 11
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle { width: parent.width; height: 1; color: palette.mid }

        Item {
            width: parent.width
            height: parent.height - header.height - logPath.height - 1
            ListView {
                id: list
                objectName: "logList"
                anchors.fill: parent
                anchors.margins: 3
                clip: true
                topMargin: 7
                bottomMargin: 7
                leftMargin: 7
                rightMargin: 7
                spacing: 2
                model: win.lines
                boundsBehavior: Flickable.StopAtBounds
                activeFocusOnTab: true
                // No current row: the focus stays with the row the user selected in, whatever comes or goes.
                currentIndex: -1
                Accessible.role: Accessible.List
                Accessible.name: "Activity"
                Accessible.focusable: true
                // Up and Down scroll by a line, Page Up and Page Down by a page, from the keyboard.
                Keys.onUpPressed: list.contentY = Math.max(list.originY - list.topMargin, list.contentY - 16)
                Keys.onDownPressed: list.contentY = Math.min(list.contentY + 16, list.originY + list.contentHeight + list.bottomMargin - list.height)
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
                        const step = (event.key === Qt.Key_PageUp ? -1 : 1) * list.height * 0.9
                        list.contentY = Math.max(list.originY - list.topMargin,
                                                 Math.min(list.contentY + step, list.originY + list.contentHeight + list.bottomMargin - list.height))
                        event.accepted = true
                    }
                }
                delegate: TextEdit {
                    required property string line
                    width: list.width - list.leftMargin - list.rightMargin - 6
                    text: line
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    persistentSelection: true
                    wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                    color: palette.text
                    selectionColor: palette.highlight
                    selectedTextColor: palette.highlightedText
                    font.family: "monospace"
                    font.pixelSize: 11
                    Accessible.role: Accessible.ListItem
                    Accessible.name: line
                    Keys.onPressed: event => {
                        if (event.matches(StandardKey.Copy)) {
                            copy()
                            event.accepted = true
                        }
                    }
                }
                // New rows only: the rows already there, and a selection in them, stay as they are.
                Connections {
                    target: win.lines
                    function onAppended() { list.positionViewAtEnd() }
                }
                Component.onCompleted: if (count > 0) positionViewAtEnd()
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
            FocusRing { target: list; cornerRadius: 2 }
        }
    }
}
