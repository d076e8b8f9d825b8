import QtQuick

// What every control of the host's windows shares for the keyboard: it takes the focus with Tab and
// Shift+Tab in the order of the window's item tree (its reading order), shows the focus ring while it has
// the focus, and emits `activated` on Space, Return or Enter, as a click would.
Item {
    id: control
    property real focusRadius: 4
    signal activated()

    activeFocusOnTab: true
    Accessible.focusable: true
    Accessible.ignored: !control.visible
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            control.activated()
            event.accepted = true
        }
    }
    FocusRing { cornerRadius: control.focusRadius; z: 1 }
}
