// A window with one focused line edit at a known place, for the caret tests: caret_text_field <text>
// Commands on standard input, one a line: "pos <n>" moves the cursor to offset n, "move <x> <y>" moves the
// window. At start and after each command it prints "caret <x> <y>": the cursor's middle in global pixels.
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include <unistd.h>

namespace {
void reportCaret(QLineEdit& edit) {
  // After the event loop has applied the change, as the accessibility layer sees it.
  QTimer::singleShot(50, &edit, [&edit] {
    const QPoint c = edit.mapToGlobal(edit.inputMethodQuery(Qt::ImCursorRectangle).toRect().center());
    std::printf("caret %d %d\n", c.x(), c.y());
    std::fflush(stdout);
  });
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit edit;
  edit.setText(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString());
  edit.setWindowFlag(Qt::X11BypassWindowManagerHint);
  edit.setGeometry(300, 200, 400, 40);
  edit.show();
  edit.activateWindow();
  edit.setFocus();
  edit.setCursorPosition(edit.text().size());
  reportCaret(edit);

  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(buf, n);
    for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
      const QList<QByteArray> words = pending.left(nl).simplified().split(' ');
      pending.remove(0, nl + 1);
      if (words.size() == 2 && words[0] == "pos") edit.setCursorPosition(words[1].toInt());
      else if (words.size() == 3 && words[0] == "move") edit.move(words[1].toInt(), words[2].toInt());
      else continue;
      reportCaret(edit);
    }
  });
  return app.exec();
}
