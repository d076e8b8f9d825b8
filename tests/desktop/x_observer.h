#pragma once
// An X client that watches what synthetic input delivers: a window over the whole screen that holds the
// input focus, read on its own thread and connection the way an application would (it follows
// MappingNotify and translates keycodes with the mapping it fetched).
#include <QPoint>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Before Xlib, whose macros (None, Bool) would break the Qt headers.
#include "support/wait_for.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <poll.h>

struct ObservedKey {
  unsigned long keysym = 0;  // as the client translates it, Shift applied
  bool press = false;
  unsigned state = 0;  // X modifier and button mask at the event
};
struct ObservedButton {
  unsigned button = 0;
  bool press = false;
  unsigned state = 0;
};
struct ObservedMotion {
  QPoint at;
  unsigned state = 0;
  std::chrono::steady_clock::time_point when;  // when the client read it
};

// The text a keysym types, as a text field would insert it; empty for other keys.
inline QString textOfKeysym(unsigned long ks) {
  if (ks == XK_Return || ks == XK_KP_Enter) return QStringLiteral("\n");
  if (ks == XK_Tab) return QStringLiteral("\t");
  if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return QString(QChar(char16_t(ks)));
  if (ks >= 0x01000100 && ks <= 0x0110ffff) {
    char32_t cp = char32_t(ks - 0x01000000);
    return QString::fromUcs4(&cp, 1);
  }
  return {};
}

class XObserver {
 public:
  XObserver() {
    XInitThreads();
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    int scr = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, scr), 0, 0, DisplayWidth(dpy_, scr), DisplayHeight(dpy_, scr), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    wake_ = XInternAtom(dpy_, "QUILLORA_TEST_WAKE", False);
    // Load the keymap now, as applications do at start-up: Xlib loads it (and starts following keymap
    // changes) only at the first lookup, and a change made just before that would be missed.
    XKeysymToKeycode(dpy_, XK_a);
    XSync(dpy_, False);
    ok_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~XObserver() {
    if (!dpy_) return;
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }

  QString typed() {
    std::lock_guard lk(mu_);
    return typed_;
  }
  std::vector<ObservedKey> keys() {
    std::lock_guard lk(mu_);
    return keys_;
  }
  std::vector<ObservedButton> buttons() {
    std::lock_guard lk(mu_);
    return buttons_;
  }
  std::vector<ObservedMotion> motions() {
    std::lock_guard lk(mu_);
    return motions_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    typed_.clear();
    keys_.clear();
    buttons_.clear();
    motions_.clear();
  }
  // Waits until pred holds or the timeout passes; returns pred(). The events arrive on the observer's thread.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return ::waitFor(pred, {timeout, WaitBetween::Sleep, std::chrono::milliseconds(10)});
  }
  // Everything the server delivered before this call has been read: a round trip through the server on a
  // second connection, answered by an event to our window.
  void drain() {
    ::Display* other = XOpenDisplay(nullptr);
    if (!other) return;
    XSync(other, False);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win_;
    ev.xclient.message_type = wake_;
    ev.xclient.format = 32;
    uint64_t want = ++drains_;
    ev.xclient.data.l[0] = long(want);
    XSendEvent(other, win_, False, NoEventMask, &ev);
    XSync(other, False);
    XCloseDisplay(other);
    waitFor([&] { return drained_.load() >= want; });
  }

 private:
  void run() {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
      if (XPending(dpy_) == 0) {
        poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      std::lock_guard lk(mu_);
      switch (ev.type) {
        case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
        case KeyPress:
        case KeyRelease: {
          char buf[16];
          KeySym ks = NoSymbol;
          XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
          keys_.push_back({ks, ev.type == KeyPress, ev.xkey.state});
          if (ev.type == KeyPress && !(ev.xkey.state & (ControlMask | Mod1Mask))) typed_ += textOfKeysym(ks);
          break;
        }
        case ButtonPress:
        case ButtonRelease: buttons_.push_back({ev.xbutton.button, ev.type == ButtonPress, ev.xbutton.state}); break;
        case MotionNotify:
          motions_.push_back(
              {QPoint(ev.xmotion.x_root, ev.xmotion.y_root), ev.xmotion.state, std::chrono::steady_clock::now()});
          break;
        case ClientMessage:
          if (ev.xclient.message_type == wake_) drained_ = uint64_t(ev.xclient.data.l[0]);
          break;
      }
    }
  }

  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom wake_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> drained_{0};
  uint64_t drains_ = 0;
  std::mutex mu_;
  QString typed_;
  std::vector<ObservedKey> keys_;
  std::vector<ObservedButton> buttons_;
  std::vector<ObservedMotion> motions_;
  std::thread thread_;
};
