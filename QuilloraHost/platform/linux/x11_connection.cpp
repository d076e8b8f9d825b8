// Qt's headers before Xlib's, whose macros (Bool, Status) would break them.
#include <QGuiApplication>

#include "protocol/host_log.h"

#include "platform/linux/x11_connection.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace platform::x11 {

namespace {

std::mutex g_mu;
// Per connection: dead flag and last error code. Keyed by Display pointer.
struct State {
  bool dead = false;
  int lastError = 0;
};
std::unordered_map<::Display*, State>& states() {
  static auto* m = new std::unordered_map<::Display*, State>();
  return *m;
}

int onError(::Display* d, XErrorEvent* e) {
  std::lock_guard lk(g_mu);
  auto it = states().find(d);
  if (it != states().end()) it->second.lastError = e->error_code;
  return 0;
}

int onIoError(::Display*) { return 0; }  // the exit handler below decides; stay quiet

void onIoExit(::Display* d, void*) {
  std::lock_guard lk(g_mu);
  auto it = states().find(d);
  if (it != states().end()) it->second.dead = true;
}

// Qt's own X connection (the windows and the tray) ends the process with exit(1) when the X server goes
// away. An exit while the application still lives and its connection has broken is that one: the log says
// so as its last line. A normal quit returns from main after the application is gone, so it logs nothing.
void onProcessExit() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c || xcb_connection_has_error(c) == 0) return;
  HostLog::write(QStringLiteral("the display connection was lost — exiting"));
  HostLog::flush();
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onError);
    XSetIOErrorHandler(onIoError);
    // After the log's own exit handler, so this one runs first, while the log still writes.
    HostLog::flush();
    std::atexit(onProcessExit);
  });
}

}  // namespace

Connection::Connection(const char* name) {
  installHandlers();
  dpy_ = XOpenDisplay(name);
  if (!dpy_) return;
  {
    std::lock_guard lk(g_mu);
    states()[dpy_] = State{};
  }
  XSetIOErrorExitHandler(dpy_, onIoExit, nullptr);
}

Connection::~Connection() {
  if (!dpy_) return;
  bool dead;
  {
    std::lock_guard lk(g_mu);
    dead = states()[dpy_].dead;
    states().erase(dpy_);
  }
  // Closing a connection whose server is gone can block inside Xlib; its memory is left behind instead
  // (this happens only when the X server itself went away).
  if (!dead) XCloseDisplay(dpy_);
}

bool Connection::ok() const {
  if (!dpy_) return false;
  std::lock_guard lk(g_mu);
  auto it = states().find(dpy_);
  return it != states().end() && !it->second.dead;
}

int Connection::takeError() {
  if (!ok()) return -1;
  XSync(dpy_, False);
  std::lock_guard lk(g_mu);
  auto& s = states()[dpy_];
  int e = s.lastError;
  s.lastError = 0;
  return e;
}

}  // namespace platform::x11
