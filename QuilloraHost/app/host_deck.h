#pragma once
// The dark palette the host's own windows share, whatever the desktop's theme, and the trust line they and
// the tray's tooltip carry. Plain values: usable without a GUI.
#include <QColor>
#include <QString>

namespace HostDeck {
inline constexpr QRgb accent = qRgb(61, 91, 255);        // brand tile, background glow, accent symbols
inline constexpr QRgb accentFill = qRgb(48, 73, 224);    // primary button fill
inline constexpr QRgb deck = qRgb(11, 14, 26);           // window background
inline constexpr QRgb well = qRgb(15, 19, 34);           // inset boxes, cards, a pressed secondary button
inline constexpr QRgb surface = qRgb(22, 26, 42);        // secondary button at rest
inline constexpr QRgb capTop = qRgb(29, 34, 54);         // key caps of the settings illustration
inline constexpr QRgb legend = qRgb(238, 241, 251);      // primary text
inline constexpr QRgb sublegend = qRgb(154, 163, 194);   // secondary text
inline constexpr QRgb hairline = qRgb(35, 42, 66);       // 1-point outlines and separators
inline constexpr QRgb statusGreen = qRgb(52, 199, 89);   // good state, the trust card and footnote
inline constexpr QRgb statusAmber = qRgb(232, 145, 14);  // warning or pending state
}  // namespace HostDeck

namespace HostTrust {
// U+00B7 between the two halves.
inline const QString lanFootnote = QStringLiteral("Wi-Fi: required \u00B7 Internet: never");
}  // namespace HostTrust
