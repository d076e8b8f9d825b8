import QtQuick

// A text that a screen reader reads too: exposed with its role (a label, unless the place makes it a
// heading or a list item) and its text as its name, and only while it is shown. A changed text is a
// changed name, which assistive technology hears of.
Text {
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible || text === ""
}
