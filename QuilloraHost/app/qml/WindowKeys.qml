import QtQuick
import QtQuick.Window

// The keyboard rules of a host window, placed once inside it: when the window shows, its first control
// takes the focus; Escape runs `escapeAction` when the window has one (its Close or Later action).
Item {
    id: keys
    property var escapeAction: null

    function focusFirst() {
        const w = keys.Window.window
        if (!w) return
        const first = w.contentItem.nextItemInFocusChain(true)
        if (first && first !== w.contentItem) first.forceActiveFocus(Qt.TabFocusReason)
    }

    Shortcut {
        sequence: "Escape"
        enabled: keys.escapeAction !== null
        onActivated: keys.escapeAction()
    }
    Connections {
        target: keys.Window.window
        function onVisibleChanged() { if (keys.Window.window.visible) keys.focusFirst() }
    }
    Component.onCompleted: if (Window.window && Window.window.visible) focusFirst()
}
