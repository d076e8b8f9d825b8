// A window with one focused line edit at a known place, for the caret tests: caret_text_field <text>
#include <QApplication>
#include <QLineEdit>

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
  return app.exec();
}
