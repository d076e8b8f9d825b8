/*
 * Builds the two pages from templates in the Qt resources by replacing @@ markers with text.
 * Templates are read once and kept; each call fills in its own copy. Values that land in a script
 * go through jsLiteral first.
 */
#include "cast/browser/browser_receiver.h"

#include <QFile>

// Stands outside the namespaces because Q_INIT_RESOURCE can't be used inside one.
static void initReceiverResources() { Q_INIT_RESOURCE(browser_receiver); }

namespace BrowserReceiver {
namespace {

// A resource that can't be opened gives an empty string, and the callers' statics then keep that
// for the life of the process.
QString resource(const char* name) {
  initReceiverResources();
  QFile f(QStringLiteral(":/cast/browser/receiver/") + QLatin1String(name));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

const QString& brand() {
  static const QString b = resource("brand.html").trimmed();
  return b;
}

}  // namespace

QString jsLiteral(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  out += QLatin1Char('"');
  for (QChar c : text) {
    const char16_t u = c.unicode();
    switch (u) {
      case '"': out += QLatin1String("\\\""); break;
      case '\\': out += QLatin1String("\\\\"); break;
      case '/': out += QLatin1String("\\/"); break;
      case '\n': out += QLatin1String("\\n"); break;
      case '\r': out += QLatin1String("\\r"); break;
      case '\t': out += QLatin1String("\\t"); break;
      case '\b': out += QLatin1String("\\b"); break;
      case '\f': out += QLatin1String("\\f"); break;
      default:
        if (u < 0x20 || u == '<' || u == '>' || u == '&' || u == 0x2028 || u == 0x2029) {
          out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  out += QLatin1Char('"');
  return out;
}

QByteArray page(const QString& computer, const QString& token, bool audio) {
  static const QString tpl = resource("viewer.html");
  QString html = tpl;
  html.replace(QLatin1String("@@BRAND@@"), brand());
  html.replace(QLatin1String("@@AUDIO@@"), audio ? QLatin1String("true") : QLatin1String("false"));
  // The literal brings its own quotes, so the marker is replaced by a complete script expression.
  html.replace(QLatin1String("@@TOKEN@@"), jsLiteral(token));
  // Last, so that nothing in the name is taken for a marker.
  html.replace(QLatin1String("@@COMPUTER@@"), jsLiteral(computer));
  return html.toUtf8();
}

QString codeEntryPage(bool wrong, bool ended) {
  static const QString tpl = resource("code.html");
  static const QString form = resource("code_form.html");
  QString html = tpl;
  html.replace(QLatin1String("@@BRAND@@"), brand());
  html.replace(QLatin1String("@@HEADING@@"),
               ended ? QStringLiteral("Cast ended") : QStringLiteral("Cast to this screen"));
  html.replace(QLatin1String("@@PARAGRAPH@@"),
               ended ? QStringLiteral("This cast has stopped. Start a new one from your phone.")
                     : QStringLiteral("Enter the 4-digit code shown in Quillora on your phone, then Start Casting — "
                                      "your computer's screen appears here."));
  // Depends on wrong alone, so the error line would also appear on an ended page if both flags
  // were set.
  html.replace(QLatin1String("@@ERROR@@"),
               wrong ? QStringLiteral("<p class=\"err\">That code didn't match — check your phone and try again.</p>\n")
                     : QString());
  // An ended cast has no code to enter, so its page goes out without the form.
  html.replace(QLatin1String("@@FORM@@"), ended ? QString() : form);
  return html;
}

}  // namespace BrowserReceiver
