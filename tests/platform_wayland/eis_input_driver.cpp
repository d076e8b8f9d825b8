// The host's EIS input (platform::eis::Input) on an EIS connection it is handed, driven by lines on standard
// input, so that a test can put it on a desktop whose portal session it opened itself:
//   eis_input_driver <fd>
//   key <keysym hex> 1|0 · motion <dx> <dy> · button <evdev code> 1|0 · scroll <steps x> <steps y>
//   keysym? <keysym hex> (answers "has 1|0") · sync (answers "synced" once every earlier line was handled)
// Standard input's end closes the connection and the program.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "platform/linux/eis_event_sink.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: eis_input_driver <fd>\n");
    return 2;
  }
  std::unique_ptr<platform::eis::Input> input = platform::eis::Input::make();
  if (!input) {
    std::printf("no libei\n");
    return 3;
  }
  input->open(std::atoi(argv[1]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string pending;
  QSocketNotifier in(0, QSocketNotifier::Read);
  QObject::connect(&in, &QSocketNotifier::activated, &app, [&] {
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      input->close();
      // Let the connection's last messages go out before leaving.
      QTimer::singleShot(200, &app, &QCoreApplication::quit);
      in.setEnabled(false);
      return;
    }
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::istringstream line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string cmd;
      line >> cmd;
      if (cmd == "key") {
        std::string sym;
        int down = 0;
        line >> sym >> down;
        input->key(platform::Keysym(std::stoul(sym, nullptr, 16)), down != 0);
      } else if (cmd == "keysym?") {
        std::string sym;
        line >> sym;
        std::printf("has %d\n", input->hasKeysym(platform::Keysym(std::stoul(sym, nullptr, 16))) ? 1 : 0);
      } else if (cmd == "motion") {
        double dx = 0, dy = 0;
        line >> dx >> dy;
        input->motion(dx, dy);
      } else if (cmd == "button") {
        int code = 0, down = 0;
        line >> code >> down;
        input->button(code, down != 0);
      } else if (cmd == "scroll") {
        int sx = 0, sy = 0;
        line >> sx >> sy;
        input->scroll(sx, sy);
      } else if (cmd == "sync") {
        std::printf("synced\n");
      }
    }
  });
  return app.exec();
}
