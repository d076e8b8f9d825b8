#include "platform/linux/x11_connection.h"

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

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onError);
    XSetIOErrorHandler(onIoError);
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
