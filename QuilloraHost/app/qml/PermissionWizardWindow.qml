import QtQuick
import QtQuick.Window
import Quillora.Look

// "Set up Quillora Host": one page per grant with the settings picture and a live status strip, then a
// summary. Everything it shows and does comes from `wizard` (PermissionWizardModel), also the page change's
// fade, which runs on the host's clock rather than a QML animation; this file lays it out.
Window {
    id: win
    required property QtObject wizard

    title: "Set up Quillora Host"
    color: HostDeck.deck
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    // 712 where the screen has room; a lower screen gets a lower window (set before it shows), whose step page
    // then scrolls. Each limit is bound to this one value, never to the window's own size.
    property int fitHeight: 712
    width: 560
    height: fitHeight
    minimumWidth: 560
    maximumWidth: 560
    minimumHeight: fitHeight
    maximumHeight: fitHeight

    HostFlowBackground { width: win.width; height: win.height }
    onActiveFocusItemChanged: if (!win.wizard.onSummary) stepPage.reveal(activeFocusItem)
    WindowKeys { escapeAction: () => win.wizard.close() }

    Item {
        id: header
        width: win.width
        height: 99
        Row {
            x: 32
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            HostBrandMark { size: 34; anchors.verticalCenter: parent.verticalCenter }
            Column {
                objectName: "headerTexts"
                spacing: 3
                anchors.verticalCenter: parent.verticalCenter
                opacity: win.wizard.pageOpacity
                HostText {
                    objectName: "titleText"
                    text: win.wizard.title
                    Accessible.role: Accessible.Heading
                    color: HostDeck.legend
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                }
                HostText {
                    objectName: "subtitleText"
                    // Up to the progress dots, wrapping there: the summary's subtitle is a sentence.
                    width: header.width - 32 - 34 - 14 - progress.width - 32 - 16
                    wrapMode: Text.WordWrap
                    text: win.wizard.subtitle
                    color: HostDeck.sublegend
                    font.pixelSize: 13
                }
            }
        }
        Row {
            id: progress
            objectName: "progressDots"
            anchors.right: parent.right
            anchors.rightMargin: 32
            anchors.verticalCenter: parent.verticalCenter
            spacing: 7
            Accessible.ignored: true
            Repeater {
                model: win.wizard.dotColors
                Rectangle { objectName: "dot" + index; width: 8; height: 8; radius: 4; color: modelData }
            }
        }
    }
    Rectangle { id: divider; y: header.height; width: win.width; height: 1; color: HostDeck.hairline }

    // Step page: its controls at the foot; where the window is too low for both parts, it scrolls.
    Flickable {
        id: stepPage
        objectName: "stepPage"
        visible: !win.wizard.onSummary
        opacity: win.wizard.pageOpacity
        // The whole width, so that the focus rings just outside the controls are never clipped.
        y: divider.y + 1 + 20
        width: win.width
        height: win.height - y - 26
        contentWidth: width
        contentHeight: Math.max(height, stepTop.height + 16 + stepFoot.height)
        interactive: contentHeight > height
        clip: interactive
        boundsBehavior: Flickable.StopAtBounds

        // A control the keyboard focus moves to scrolls into sight.
        function reveal(item) {
            if (!interactive || !item) return;
            const top = item.mapToItem(contentItem, 0, 0).y - 8;
            const bottom = top + item.height + 16;
            if (top < contentY) contentY = Math.max(0, top);
            else if (bottom > contentY + height) contentY = Math.min(contentHeight - height, bottom - height);
        }

        Item {
            x: 32
            width: win.width - 64
            height: stepPage.contentHeight

            Column {
                id: stepTop
                width: parent.width
                spacing: 16
                SettingsToggleIllustration {
                    objectName: "illustration"
                    anim: win.wizard.illustration
                    paneTitle: win.wizard.paneTitle
                    width: parent.width
                    height: 188
                }
                Column {
                    width: parent.width
                    spacing: 8
                    HostText {
                        objectName: "whyText"
                        width: parent.width
                        text: win.wizard.why
                        wrapMode: Text.WordWrap
                        lineHeight: 1.2
                        color: HostDeck.legend
                        font.pixelSize: 14
                        font.weight: Font.Medium
                    }
                    HostText {
                        width: parent.width
                        text: win.wizard.detail
                        wrapMode: Text.WordWrap
                        lineHeight: 1.2
                        color: HostDeck.sublegend
                        font.pixelSize: 13
                    }
                    HostText {
                        objectName: "noteText"
                        width: parent.width
                        text: win.wizard.note
                        wrapMode: Text.WordWrap
                        color: HostDeck.sublegend
                        opacity: 0.85
                        font.pixelSize: 12
                    }
                    HostText {
                        text: "\u2699  " + win.wizard.paneName
                        color: HostDeck.sublegend
                        font.pixelSize: 12
                    }
                }
            }

            Column {
                id: stepFoot
                width: parent.width
                y: stepPage.contentHeight - height
                spacing: 16

                HostText {
                    objectName: "howToText"
                    visible: text.length > 0
                    width: parent.width
                    text: win.wizard.howTo
                    wrapMode: Text.WordWrap
                    color: HostDeck.legend
                    font.pixelSize: 12
                }
                Rectangle {
                    objectName: "statusStrip"
                    width: parent.width
                    height: Math.max(statusLine.implicitHeight, 16) + 28
                    radius: 10
                    color: HostDeck.well
                    Row {
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        HostText {
                            objectName: "seal"
                            visible: win.wizard.stepGranted
                            text: "\u2714"
                            Accessible.ignored: true
                            color: HostDeck.statusGreen
                            font.pixelSize: 13
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        WatchingDot {
                            objectName: "watchingDot"
                            visible: !win.wizard.stepGranted
                            ring: win.wizard.illustration.ring
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        HostText {
                            id: statusLine
                            objectName: "statusText"
                            text: win.wizard.statusText
                            color: win.wizard.stepGranted ? HostDeck.legend : HostDeck.sublegend
                            font.pixelSize: 13
                        }
                    }
                }
                LANFootnote {}
                Item {
                    width: parent.width
                    height: 28
                    Row {
                        spacing: 10
                        anchors.verticalCenter: parent.verticalCenter
                        HostPrimaryButton {
                            objectName: "primaryButton"
                            width: 200
                            text: win.wizard.primaryText
                            onClicked: win.wizard.primary()
                        }
                        HostSecondaryButton {
                            objectName: "skipButton"
                            visible: win.wizard.showSkip
                            text: "Skip for now"
                            anchors.verticalCenter: parent.verticalCenter
                            onClicked: win.wizard.skip()
                        }
                    }
                    HostSecondaryButton {
                        objectName: "closeButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Close"
                        onClicked: win.wizard.close()
                    }
                }
                AboutLink {
                    objectName: "restartLink"
                    visible: win.wizard.showRestartLink
                    text: "Works for other programs but not here? Restart Quillora Host"
                    color: HostDeck.accent
                    font.pixelSize: 12
                    font.underline: false
                    onActivated: win.wizard.restartNow()
                }
            }
        }
    }

    // Summary page.
    Item {
        objectName: "summaryPage"
        visible: win.wizard.onSummary
        opacity: win.wizard.pageOpacity
        x: 32
        y: divider.y + 1 + 24
        width: win.width - 64
        height: win.height - y - 26

        Column {
            width: parent.width
            spacing: 18
            Repeater {
                model: win.wizard.summaryRows
                Item {
                    objectName: "summaryRow" + index
                    width: parent.width
                    height: Math.max(rowText.height, 26)
                    HostText {
                        id: rowSymbol
                        text: modelData.granted ? "\u2714" : "\u25CC"
                        Accessible.ignored: true
                        color: modelData.granted ? HostDeck.statusGreen : HostDeck.statusAmber
                        font.pixelSize: 16
                    }
                    Column {
                        id: rowText
                        x: 28
                        width: parent.width - x - (setUpButton.visible ? setUpButton.width + 8 : 0)
                        spacing: 3
                        HostText {
                            text: modelData.title
                            color: HostDeck.legend
                            font.pixelSize: 15
                            font.weight: Font.Medium
                        }
                        HostText {
                            objectName: "summaryLine"
                            width: parent.width
                            text: modelData.line
                            wrapMode: Text.WordWrap
                            color: HostDeck.sublegend
                            font.pixelSize: 13
                        }
                    }
                    HostSecondaryButton {
                        id: setUpButton
                        objectName: "setUpButton"
                        anchors.right: parent.right
                        visible: modelData.setUp
                        text: "Set up"
                        onClicked: win.wizard.setUp(modelData.id)
                    }
                }
            }
            Rectangle {
                width: parent.width
                height: tip.implicitHeight + 32
                radius: 10
                color: HostDeck.well
                HostText {
                    x: 16
                    y: 16
                    text: "\u2197"
                    Accessible.ignored: true
                    color: HostDeck.accent
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
                HostText {
                    id: tip
                    x: 42
                    y: 16
                    width: parent.width - 58
                    objectName: "menuTip"
                    text: win.wizard.menuTip
                    wrapMode: Text.WordWrap
                    lineHeight: 1.15
                    color: HostDeck.legend
                    font.pixelSize: 13
                }
            }
        }
        HostPrimaryButton {
            objectName: "summaryButton"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            width: win.wizard.summaryButton === "Done" ? 160 : 200
            text: win.wizard.summaryButton
            onClicked: win.wizard.summaryPrimary()
        }
    }
}
