// One window of the host (or one page of the wizard) on a real display with the accessibility bridge on,
// for the screen-reader tests: `window_showcase <name>` opens it over WindowSet's state, prints what a
// sighted user sees of it (below), then "ready", and obeys commands on standard input: "leave" (the
// connected phone goes away) and "back" (it connects again), each answered "done". Ends at the end of its input.
//
// What it prints, in the window's reading order: "element\t<role>\t<name>" for each element of Qt's
// accessibility tree of the window, "hidden\t<role>\t<name>" for one listed although not shown, and
// "uncovered\t<text>" for a visible text or control that no element names.
#include <QAccessible>
#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>

#include "protocol/host_log.h"
#include "support/temp_dir.h"
#include "window_set.h"

namespace {

QString roleName(QAccessible::Role r) {
  switch (r) {
    case QAccessible::StaticText: return QStringLiteral("label");
    case QAccessible::Heading: return QStringLiteral("heading");
    case QAccessible::Link: return QStringLiteral("link");
    case QAccessible::List: return QStringLiteral("list");
    case QAccessible::ListItem: return QStringLiteral("list item");
    case QAccessible::Button: return QStringLiteral("push button");
    case QAccessible::CheckBox: return QStringLiteral("check box");
    case QAccessible::Graphic: return QStringLiteral("image");
    default: return qEnvironmentVariableIsSet("SHOWCASE_ALL_ROLES") ? QStringLiteral("role%1").arg(int(r)) : QString();
  }
}

struct Element {
  QObject* object;
  QString role, name;
  bool shown;
};

void walkAccessible(QAccessibleInterface* a, QList<Element>& out) {
  for (int i = 0; i < a->childCount(); ++i) {
    QAccessibleInterface* c = a->child(i);
    if (!c) continue;
    const QString role = roleName(c->role());
    if (!role.isEmpty()) out.push_back({c->object(), role, c->text(QAccessible::Name), !c->state().invisible});
    walkAccessible(c, out);
  }
}

bool hasLetters(const QString& s) {
  for (QChar ch : s)
    if (ch.isLetterOrNumber()) return true;
  return false;
}

bool takesClicks(QQuickItem* item) {
  for (QQuickItem* c : item->childItems())
    if (c->inherits("QQuickMouseArea") && c->isVisible() && c->isEnabled()) return true;
  return false;
}

// A visible text is covered when it, or an item it lies in, is an element whose name holds the text; a
// control (an item that takes clicks) when it is a button, check box or link with a name.
void walkScene(QQuickItem* item, const QList<Element>& elements, QStringList& uncovered) {
  for (QQuickItem* c : item->childItems()) {
    // What is not drawn, and the decoration a screen reader is not meant to hear (the product mark).
    if (!c->isVisible() || c->opacity() == 0 || c->property("decorative").toBool()) continue;
    const bool isText = c->inherits("QQuickText") || c->inherits("QQuickTextEdit");
    const QString text = isText ? c->property("text").toString() : QString();
    const bool control = takesClicks(c);
    if ((isText && hasLetters(text)) || control) {
      bool covered = false;
      for (QQuickItem* up = c; up && !covered; up = up->parentItem()) {
        for (const Element& e : elements) {
          if (e.object != up) continue;
          covered = control
                        ? ((e.role == "push button" || e.role == "check box" || e.role == "link") && !e.name.isEmpty())
                        : e.name.simplified().contains(text.simplified(), Qt::CaseInsensitive);
        }
        if (control) break;  // a control names itself
      }
      if (!covered) uncovered << (control ? QStringLiteral("control ") + c->objectName() : text.simplified());
    }
    walkScene(c, elements, uncovered);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  TempDir dir;
  HostLog::setPathForTesting(dir.file("host.log"));
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillora Host"));
  WindowSet set(dir.path());
  const QString name = QString::fromLocal8Bit(argv[1]);
  if (name.startsWith(QLatin1String("wizard-")) && name != QLatin1String("wizard-summary")) {
    set.state.setAccessibilityTrusted(false);
    set.state.setScreenRecordingTrusted(false);
  } else {
    set.state.setAccessibilityTrusted(true);
    set.state.setAccessibilityGranted(true);
  }
  QQuickWindow* w = set.open(name);
  if (!w) return 3;
  QTextStream out(stdout);
  auto report = [&] {
    QList<Element> elements;
    walkAccessible(QAccessible::queryAccessibleInterface(w), elements);
    QStringList uncovered;
    walkScene(w->contentItem(), elements, uncovered);
    for (const Element& e : elements) out << (e.shown ? "element\t" : "hidden\t") << e.role << '\t' << e.name << '\n';
    for (const QString& u : uncovered) out << "uncovered\t" << u << '\n';
    out << "ready\n";
    out.flush();
  };
  // Once the window is laid out and drawn.
  QObject::connect(w, &QQuickWindow::frameSwapped, w, report, Qt::SingleShotConnection);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char line[64];
    const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    const QByteArray command(line, int(n));
    if (command.startsWith("leave")) set.state.setClientName(std::nullopt);
    if (command.startsWith("back")) set.state.setClientName(WindowSet::kPhone);
    out << "done\n";
    out.flush();
  });
  return app.exec();
}
