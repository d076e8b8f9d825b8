#pragma once
// The two pages a browser sees of a browser cast: the viewer (the screen as a stream of JPEG parts, the
// sound from the audio socket, the end of the cast noticed through the liveness ping) and the code page.
// Both are self-contained documents compiled into the binary, so they work on a LAN without internet.
// No state; callable from any thread.
#include <QByteArray>
#include <QString>

namespace BrowserReceiver {

// The viewer page of one cast. `computer` is shown only through textContent, after jsLiteral.
QByteArray page(const QString& computer, const QString& token, bool audio);
// The page at "/": asking for the code (with the error line when `wrong`), or saying the cast has ended.
QString codeEntryPage(bool wrong, bool ended);
// A JSON string literal that is also safe inside an inline script: "/", "<", ">" and "&" are escaped, so a
// value can close neither the script element nor open a comment, and U+2028/U+2029, which end a line in
// older script engines, are escaped too.
QString jsLiteral(const QString& text);

}  // namespace BrowserReceiver
