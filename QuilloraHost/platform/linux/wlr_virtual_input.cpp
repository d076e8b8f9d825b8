/*
 * Types keys and moves a pointer on a wlroots compositor through one virtual keyboard and one
 * virtual pointer. connect() builds a WlrVirtualInput and start() makes its devices; input calls
 * then become steps that run() sends at once, or queues until the warm-up or a pause ends. Keysyms
 * the layout lacks are given keycodes it leaves empty, by rewriting the keymap text and uploading
 * it again. Keys, keysyms and buttons held down are recorded, so that releaseAll(), which the
 * destructor also calls, can let them go. Once a flush fails, later steps are dropped.
 */
#include "platform/linux/wlr_virtual_input.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/linux/wlr_connection.h"
#include "platform/linux/wlr_outputs.h"
#include "platform/linux/xkb_keys.h"
#include "protocol/host_log.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace platform::wlr {

namespace {

// How long a new device's events wait: sway drops what comes before it has set the device up.
constexpr int kWarmUpMs = 150;
// Keycodes an X client can get: extra keys go at or below it, where the layout has none.
constexpr xkb_keycode_t kLastXKeycode = 255;
// Sub-pixel steps of an absolute move: the compositor takes x / x_extent of the layout.
constexpr uint32_t kAbsoluteSteps = 256;
// wl_pointer's length of one wheel click.
constexpr double kWheelStep = 15.0;

// Milliseconds on the monotonic clock, so setting the wall clock does not disturb event times: 5 s
// and 250000000 ns give 5250. The cast to 32 bits wraps after about 49.7 days of uptime, so only
// differences between close stamps mean anything.
uint32_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// One deleter for the three libxkbcommon types; the overload is picked by pointer type, and each
// drops a single reference.
struct XkbFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
using ContextPtr = std::unique_ptr<xkb_context, XkbFree>;
using KeymapPtr = std::unique_ptr<xkb_keymap, XkbFree>;
using StatePtr = std::unique_ptr<xkb_state, XkbFree>;

// The layout's keymap and the keys it leaves empty, from which extended keymaps are written.
struct BaseKeymap {
  std::string text;
  struct Spare {
    xkb_keycode_t code;
    std::string name;  // the keycode's name in the keymap, or empty when it has none
  };
  // Filled in ascending keycode order; extend() takes the first free one, so low codes are used up
  // first.
  std::vector<Spare> spare;
};

// Compiles the named layout, keeps it as text and lists the keycodes from 9 to 255 that carry no
// symbols. Keycodes are evdev codes plus 8, so 9 stands for evdev code 1. Returns nullopt when the
// keymap does not compile or cannot be written out.
std::optional<BaseKeymap> baseKeymap(xkb_context* ctx, const KeymapNames& n) {
  const QByteArray layout = n.layout.toUtf8(), variant = n.variant.toUtf8(), options = n.options.toUtf8();
  // A null field makes libxkbcommon use its default, so an empty layout, variant or options string
  // is passed as null. Rules and model are left to the defaults in every case.
  const xkb_rule_names names{nullptr, nullptr, layout.isEmpty() ? nullptr : layout.constData(),
                             variant.isEmpty() ? nullptr : variant.constData(),
                             options.isEmpty() ? nullptr : options.constData()};
  KeymapPtr km(xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!km) return std::nullopt;
  char* s = xkb_keymap_get_as_string(km.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!s) return std::nullopt;
  BaseKeymap b;
  b.text = s;
  std::free(s);
  for (xkb_keycode_t kc = 9; kc <= kLastXKeycode; ++kc) {
    if (xkb_keymap_num_layouts_for_key(km.get(), kc) != 0) continue;
    // Codes above the keymap's highest one are still spare but have no name to ask for;
    // extendedKeymap() makes one up for them.
    const char* name = kc <= xkb_keymap_max_keycode(km.get()) ? xkb_keymap_key_get_name(km.get(), kc) : nullptr;
    b.spare.push_back({kc, name ? name : ""});
  }
  return b;
}

// The layout's keymap with one single-level key for each extra keysym; empty when the text has not the
// sections it should.
std::string extendedKeymap(const BaseKeymap& base, const std::vector<std::pair<Keysym, xkb_keycode_t>>& extra) {
  std::string text = base.text;
  if (extra.empty()) return text;
  std::string names, keys;
  for (const auto& [sym, code] : extra) {
    const xkb_keycode_t wanted = code;  // clang 14 cannot capture a structured binding
    auto spare = std::find_if(base.spare.begin(), base.spare.end(), [&](const auto& s) { return s.code == wanted; });
    if (spare == base.spare.end()) continue;
    std::string name = spare->name;
    // A key can only be given symbols by name, so an unnamed code is declared first: code 200 adds
    // <Q200> = 200; to the keycodes section.
    if (name.empty()) {
      name = "Q" + std::to_string(code);
      names += "\t<" + name + "> = " + std::to_string(code) + ";\n";
    }
    char sname[64];
    // A keysym without a name cannot be written in the text; it is left out and the others are
    // still added.
    if (xkb_keysym_get_name(sym, sname, sizeof sname) <= 0) continue;
    keys += "\tkey <" + name + "> { [ " + sname + " ] };\n";
  }
  const size_t codes = text.find("xkb_keycodes");
  const size_t symbols = text.find("xkb_symbols");
  if (codes == std::string::npos || symbols == std::string::npos) return {};
  // Symbols first: inserting the names shifts what follows.
  const size_t symOpen = text.find('\n', text.find('{', symbols));
  // Both offsets point at the end of the line with the section's opening brace, so insertion at +1
  // starts on the section's first inner line.
  const size_t codesOpen = text.find('\n', text.find('{', codes));
  if (symOpen == std::string::npos || codesOpen == std::string::npos) return {};
  text.insert(symOpen + 1, keys);
  text.insert(codesOpen + 1, names);
  return text;
}

class WlrVirtualInput final : public VirtualInput {
 public:
  explicit WlrVirtualInput(std::shared_ptr<Connection> c)
      : conn_(std::move(c)),
        outputs_(&conn_->outputs()),
        display_(conn_->display()),
        seat_(conn_->seat()),
        keyboardManager_(conn_->keyboardManager()),
        pointerManager_(conn_->pointerManager()) {}

  // The output listener goes first because its callback holds this. The keys and buttons are
  // released while the devices still exist, and the last flush pushes the destroy requests out.
  ~WlrVirtualInput() override {
    if (listening_) conn_->forgetOutputs(listening_);
    releaseAll();
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    conn_->flush();
  }

  // Makes whichever devices the compositor has a manager for and succeeds if at least one exists;
  // a keymap that fails costs the keyboard but not the pointer. On success the object is still
  // cold: input waits in waiting_ until the timer fires.
  bool start(const KeymapNames& names, QString* error) {
    if (!seat_) return fail(error, QStringLiteral("the compositor offers no seat"));
    if (!keyboardManager_ && !pointerManager_)
      return fail(error, QStringLiteral("the compositor offers neither zwp_virtual_keyboard_manager_v1 nor "
                                        "zwlr_virtual_pointer_manager_v1"));
    if (keyboardManager_) {
      ctx_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
      if (auto b = ctx_ ? baseKeymap(ctx_.get(), names) : std::nullopt) {
        base_ = std::move(*b);
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, seat_);
        // extra_ is empty here, so this uploads the plain layout. A virtual keyboard needs a
        // keymap before it may send keys, so without one it is destroyed and keyboard_ goes back
        // to null, which the key methods test.
        if (!upload()) {
          zwp_virtual_keyboard_v1_destroy(keyboard_);
          keyboard_ = nullptr;
        }
      }
      if (!keyboard_) HostLog::write(QStringLiteral("input: the keyboard layout's keymap could not be made"));
    }
    if (pointerManager_)
      // Not bound to one output: a device mapped to an output is kept on it, and relative moves must reach all.
      pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointerManager_, seat_);
    if (!keyboard_ && !pointer_) return fail(error, QStringLiteral("no virtual device could be made"));
    // Something harmless first: the compositor sets the devices up as they first speak.
    if (keyboard_) zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    if (pointer_) zwlr_virtual_pointer_v1_frame(pointer_);
    // The round trip returns once the compositor has handled the requests above, so the warm-up is
    // counted from a point where it knows the devices.
    if (wl_display_roundtrip(display_) < 0) return fail(error, QStringLiteral("the Wayland connection failed"));
    listening_ = conn_->listenOutputs([this] { outputsChanged(); });
    conn_->watch();
    warmTimer_.setSingleShot(true);
    QObject::connect(&warmTimer_, &QTimer::timeout, [this] { warmUp(); });
    warmTimer_.start(kWarmUpMs);
    return true;
  }

  bool hasKeyboard() const override { return keyboard_ != nullptr; }
  bool hasPointer() const override { return pointer_ != nullptr; }
  bool warm() const override { return warm_; }
  bool connected() const override { return !broken_ && conn_->connected(); }

  void key(uint32_t evdev, bool down) override {
    if (!keyboard_) return;
    run([this, evdev, down] { sendKey(evdev, down); });
  }

  void keysym(Keysym sym, bool down) override {
    if (!keyboard_ || sym == 0) return;
    // Queues any keymap extension ahead of the press, so the keysym has a key by the time
    // sendKeysym() looks it up. A release needs none: it uses the key stored at the press.
    if (down) prepare({sym});
    run([this, sym, down] { sendKeysym(sym, down); });
  }

  // Collects the keysyms that have no key yet, without zeros or repeats, and adds them in one
  // step. One batch means one keymap upload however many are missing, so callers with a whole text
  // do better to pass it here before typing.
  void prepare(const std::vector<Keysym>& syms) override {
    if (!keyboard_) return;
    std::vector<Keysym> missing;
    for (Keysym s : syms)
      if (s != 0 && !hasKeysym(s) && std::find(missing.begin(), missing.end(), s) == missing.end())
        missing.push_back(s);
    if (missing.empty()) return;
    planned_.insert(planned_.end(), missing.begin(), missing.end());
    run([this, missing] { extend(missing); });
  }

  // Also true for a keysym that is only planned, so a second prepare() during the warm-up does not
  // queue it again.
  bool hasKeysym(Keysym sym) const override {
    return (keys_ && keys_->find(sym)) ||
           std::any_of(extra_.begin(), extra_.end(), [&](const auto& e) { return e.first == sym; }) ||
           std::find(planned_.begin(), planned_.end(), sym) != planned_.end();
  }

  void motion(double dx, double dy) override {
    if (!pointer_ || (dx == 0 && dy == 0)) return;
    // Tracked at the time of the call, even if the event itself waits, and only once moveTo() has
    // set a known starting point.
    if (position_) position_ = clampToOutputs(*position_ + QPointF(dx, dy));
    run([this, dx, dy] {
      zwlr_virtual_pointer_v1_motion(pointer_, nowMs(), wl_fixed_from_double(dx), wl_fixed_from_double(dy));
      zwlr_virtual_pointer_v1_frame(pointer_);
    });
  }

  // Clamps the target to an output and sends it as a fraction of the whole layout. Nothing is sent
  // while the layout is empty, as there is no extent to divide by.
  void moveTo(QPointF to) override {
    if (!pointer_) return;
    const QRect box = outputs_->bounds();
    if (box.isEmpty()) return;
    to = clampToOutputs(to);
    position_ = to;
    const auto steps = [](double v, int extent) {
      return uint32_t(std::clamp<long long>(std::llround(v * kAbsoluteSteps), 0, (long long)extent * kAbsoluteSteps));
    };
    // Coordinates count from the layout's corner, which may be negative: with the box starting at
    // x = -1280, a target of -640 is 640 pixels in and is sent as 640 * 256 = 163840.
    const uint32_t x = steps(to.x() - box.x(), box.width()), y = steps(to.y() - box.y(), box.height());
    const uint32_t xe = uint32_t(box.width()) * kAbsoluteSteps, ye = uint32_t(box.height()) * kAbsoluteSteps;
    run([this, x, y, xe, ye] {
      zwlr_virtual_pointer_v1_motion_absolute(pointer_, nowMs(), x, y, xe, ye);
      zwlr_virtual_pointer_v1_frame(pointer_);
    });
  }

  void button(uint32_t code, bool down) override {
    if (!pointer_) return;
    // Noted when called, not when sent; releaseAll() therefore sends the waiting steps before it
    // goes through this set.
    if (down) buttons_.insert(code);
    else buttons_.erase(code);
    run([this, code, down] {
      zwlr_virtual_pointer_v1_button(pointer_, nowMs(), code,
                                     down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(pointer_);
    });
  }

  // Sends both axes in one frame, so they count as a single wheel event. Each carries a distance
  // and a click count: stepsY = -2 gives -30.0 and -2.
  void scroll(int32_t stepsX, int32_t stepsY) override {
    if (!pointer_ || (stepsX == 0 && stepsY == 0)) return;
    run([this, stepsX, stepsY] {
      zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
      const uint32_t t = nowMs();
      if (stepsY != 0)
        zwlr_virtual_pointer_v1_axis_discrete(pointer_, t, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                              wl_fixed_from_double(stepsY * kWheelStep), stepsY);
      if (stepsX != 0)
        zwlr_virtual_pointer_v1_axis_discrete(pointer_, t, WL_POINTER_AXIS_HORIZONTAL_SCROLL,
                                              wl_fixed_from_double(stepsX * kWheelStep), stepsX);
      zwlr_virtual_pointer_v1_frame(pointer_);
    });
  }

  // Lets go of all that this object holds down, ending a warm-up or pause early to do so. Keysyms
  // come first, since their release also lifts the modifiers pressed for them; the keys then left
  // are those pressed through key().
  void releaseAll() override {
    // What still waits goes first, so that its presses are let go too.
    warmUp();
    if (broken_) return;
    // Loops over copies, because sendKeysym() and sendKey() erase from syms_ and keysDown_ as they
    // go.
    for (Keysym sym : std::set<Keysym>(symsDown())) sendKeysym(sym, false);
    for (uint32_t code : std::set<uint32_t>(keysDown_)) sendKey(code, false);
    if (pointer_)
      for (uint32_t code : std::set<uint32_t>(buttons_)) {
        zwlr_virtual_pointer_v1_button(pointer_, nowMs(), code, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
      }
    buttons_.clear();
    flush();
  }

  // Holds back later input for ms milliseconds by going cold again. What already waits is sent
  // first, so the gap falls after it, and the call itself does not block.
  void pause(int ms) override {
    if (broken_ || ms <= 0) return;
    warmUp();
    warm_ = false;
    warmTimer_.start(ms);
  }

  // Where this object's own moves have put the pointer, not a reading from the compositor; empty
  // before the first moveTo().
  std::optional<QPointF> position() const override { return position_; }
  QRect layoutBounds() const override { return outputs_ ? outputs_->bounds() : QRect(); }
  std::vector<OutputPlace> outputs() const override {
    std::vector<OutputPlace> out;
    if (!outputs_) return out;
    // Skips outputs that are not fully described yet, are gone or have no logical area.
    for (const auto& o : outputs_->list())
      if (o->done && !o->gone && !o->logical.isEmpty()) out.push_back({o->name, o->connector, o->logical, o->mode});
    return out;
  }

 private:
  static bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
  }

  // ---- the connection

  void outputsChanged() {
    if (!onOutputs_) return;
    auto now = placesKey();
    // Reports only a change in the outputs' logical rectangles or pixel sizes, or in their order;
    // other output events pass silently. The new key is stored before the callback runs.
    if (now != placesKey_) {
      placesKey_ = std::move(now);
      onOutputs_();
    }
  }

  void onOutputsChanged(std::function<void()> f) override {
    // Takes the present outputs as the baseline, so the callback first runs when something differs
    // from what the caller can read now.
    placesKey_ = placesKey();
    onOutputs_ = std::move(f);
  }

  std::vector<std::pair<QRect, QSize>> placesKey() const {
    std::vector<std::pair<QRect, QSize>> key;
    for (const auto& p : outputs()) key.emplace_back(p.logical, p.pixels);
    return key;
  }

  void flush() {
    if (broken_) return;
    if (!conn_->flush()) lost();
  }

  void lost() {
    if (broken_) return;
    // Nothing sets this back: run() drops its steps from here on, and the message is logged once.
    broken_ = true;
    HostLog::write(QStringLiteral("input: the connection to the Wayland compositor was lost — input is off"));
  }

  // Runs a step now, or after the warm-up, in order with what waits.
  void run(std::function<void()> step) {
    // Dropped rather than queued, since a lost connection is not opened again here.
    if (broken_) return;
    if (!warm_) {
      waiting_.push_back(std::move(step));
      return;
    }
    step();
    flush();
  }

  void warmUp() {
    if (warm_) return;
    // Set before the steps run, and the queue is swapped out first, so anything a step passes to
    // run() would be sent at once instead of being queued again. One flush then covers the whole
    // batch.
    warm_ = true;
    warmTimer_.stop();
    std::deque<std::function<void()>> steps;
    steps.swap(waiting_);
    for (auto& s : steps) s();
    flush();
  }

  // ---- the keymap

  bool upload() {
    std::vector<std::pair<Keysym, xkb_keycode_t>> extra(extra_.begin(), extra_.end());
    const std::string text = extendedKeymap(base_, extra);
    // What can fail is done before the keymap request, so a false return leaves keys_, keymap_ and
    // state_ matching the keymap the compositor already has.
    if (text.empty()) return false;
    KeymapPtr km(xkb_keymap_new_from_buffer(ctx_.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!km) return false;
    auto keys = xkb::Keys::fromText(text);
    if (!keys) return false;
    const int fd = memfd_create("quillora-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    // The compositor maps size bytes; the text ends with its NUL.
    const size_t size = text.size() + 1;
    bool written = ::ftruncate(fd, off_t(size)) == 0;
    // pwrite may take only part of the text, so the loop continues from the byte it reached.
    for (size_t done = 0; written && done < size;) {
      const ssize_t n = ::pwrite(fd, text.c_str() + done, size - done, off_t(done));
      if (n <= 0) written = false;
      else done += size_t(n);
    }
    if (!written) {
      ::close(fd);
      return false;
    }
    // libwayland sends a duplicate of the descriptor.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    ::close(fd);
    keys_ = std::move(keys);
    // The compositor starts its new keymap's state with the keys still down; so does ours.
    state_.reset(xkb_state_new(km.get()));
    // Keycodes in the state are evdev codes plus 8. Without this replay, a Shift held across the
    // upload would vanish from the modifiers computed below.
    for (uint32_t code : keysDown_) xkb_state_update_key(state_.get(), code + 8, XKB_KEY_DOWN);
    keymap_ = std::move(km);
    // Forgetting the last set forces sendModifiers() to send, even when the values are the same as
    // under the old keymap.
    sentMods_.reset();
    sendModifiers();
    return true;
  }

  // Gives each missing keysym a spare keycode (the longest unused extra ones give theirs up when none is
  // left) and uploads the keymap once.
  void extend(const std::vector<Keysym>& missing) {
    // From here hasKeysym() must go by the real keymap and extra_, not by the plan.
    planned_.clear();
    bool changed = false;
    for (Keysym sym : missing) {
      // An earlier waiting batch may have added the keysym since this one was queued.
      if ((keys_ && keys_->find(sym)) || extra_.count(sym)) continue;
      std::set<xkb_keycode_t> used;
      for (const auto& [s, code] : extra_) used.insert(code);
      std::optional<xkb_keycode_t> free;
      for (const auto& s : base_.spare)
        if (!used.count(s.code)) {
          free = s.code;
          break;
        }
      if (!free) {
        // The oldest extra key that is not down and not needed by this batch.
        for (auto it = extraOrder_.begin(); it != extraOrder_.end(); ++it) {
          const Keysym old = *it;
          // extra_ holds XKB keycodes and keysDown_ evdev codes, hence the 8. Reassigning a key
          // that is down would change its meaning before its release.
          if (keysDown_.count(extra_[old] - 8) || std::find(missing.begin(), missing.end(), old) != missing.end())
            continue;
          free = extra_[old];
          extra_.erase(old);
          // Erasing invalidates the loop's iterator, so the loop must end right after it.
          extraOrder_.erase(it);
          break;
        }
      }
      if (!free) continue;  // every spare key is down or in this batch: the rest waits for another batch
      extra_[sym] = *free;
      extraOrder_.push_back(sym);
      changed = true;
    }
    if (changed && !upload()) HostLog::write(QStringLiteral("input: the extended keymap could not be made"));
  }

  // ---- keys

  void sendKey(uint32_t evdev, bool down) {
    if (!keyboard_) return;
    if (down) keysDown_.insert(evdev);
    else keysDown_.erase(evdev);
    zwp_virtual_keyboard_v1_key(keyboard_, nowMs(), evdev,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (state_) xkb_state_update_key(state_.get(), evdev + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    sendModifiers();
  }

  // The protocol carries modifiers in a request of their own, so they are computed from our copy
  // of the state. Sent only when they differ from the last set, which spares a request for each
  // plain letter.
  void sendModifiers() {
    if (!state_ || !keyboard_) return;
    const Mods m{xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
                 xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                 xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
                 xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE)};
    if (sentMods_ && *sentMods_ == m) return;
    sentMods_ = m;
    zwp_virtual_keyboard_v1_modifiers(keyboard_, m.depressed, m.latched, m.locked, m.group);
  }

  // A keysym's key, with the level's modifier keys pressed around it when they are not down already.
  void sendKeysym(Keysym sym, bool down) {
    if (!down) {
      // The release goes by what was stored at the press, not by a new lookup, so it lifts the
      // same key even if the keymap was extended in between. A keysym that is not down is ignored.
      const auto it = syms_.find(sym);
      if (it == syms_.end()) return;
      const Down d = it->second;
      syms_.erase(it);
      // Reverse order of the press: the key goes up while its modifiers still hold. If a keysym
      // needs Shift on 42 and key 2, the events are 42 down, 2 down, then 2 up, 42 up.
      sendKey(d.code, false);
      if (d.addedLevel3) sendKey(*d.level3, false);
      if (d.addedShift) sendKey(*d.shift, false);
      return;
    }
    std::optional<xkb::Stroke> s = keys_ ? keys_->find(sym) : std::nullopt;
    if (!s) return;
    // A repeated press releases the first one, otherwise its entry in syms_ would be overwritten
    // and the modifiers it added would be forgotten.
    if (syms_.count(sym)) sendKeysym(sym, false);
    Down d;
    d.code = s->evdev;
    // A Shift that is already down serves as it is and is not marked as added, so this keysym's
    // release leaves it down.
    if (s->shift && keys_->shiftKey() && !keysDown_.count(*keys_->shiftKey())) {
      d.shift = keys_->shiftKey();
      d.addedShift = true;
      sendKey(*d.shift, true);
    }
    if (s->level3 && keys_->level3Key() && !keysDown_.count(*keys_->level3Key())) {
      d.level3 = keys_->level3Key();
      d.addedLevel3 = true;
      sendKey(*d.level3, true);
    }
    sendKey(s->evdev, true);
    syms_[sym] = d;
  }

  std::set<Keysym> symsDown() const {
    std::set<Keysym> s;
    for (const auto& [sym, d] : syms_) s.insert(sym);
    return s;
  }

  // ---- the pointer

  // Where the compositor would leave a point: on the nearest output.
  QPointF clampToOutputs(QPointF p) const {
    std::optional<QPointF> best;
    double bestD = 0;
    for (const auto& o : outputs_->list()) {
      if (o->gone || o->logical.isEmpty()) continue;
      const QRectF r(o->logical);
      // The right and bottom edges belong to the next output or to none, so the limit stays a
      // thousandth of a pixel inside them.
      const QPointF c(std::clamp(p.x(), r.left(), r.right() - 1e-3), std::clamp(p.y(), r.top(), r.bottom() - 1e-3));
      const double d = (c.x() - p.x()) * (c.x() - p.x()) + (c.y() - p.y()) * (c.y() - p.y());
      if (!best || d < bestD) {
        best = c;
        bestD = d;
      }
    }
    return best.value_or(p);
  }

  struct Mods {
    uint32_t depressed, latched, locked, group;
    bool operator==(const Mods&) const = default;
  };
  // What one keysym's press sent; the added flags tell its release which modifiers are its own to
  // lift.
  struct Down {
    uint32_t code = 0;
    std::optional<uint32_t> shift, level3;
    bool addedShift = false, addedLevel3 = false;
  };

  // Must stay declared before the pointers below: members are initialised in this order, and those
  // are read from it.
  const std::shared_ptr<Connection> conn_;
  Outputs* const outputs_;
  wl_display* const display_;
  wl_seat* const seat_;
  zwp_virtual_keyboard_manager_v1* const keyboardManager_;
  zwlr_virtual_pointer_manager_v1* const pointerManager_;
  // The listener's id from listenOutputs(); 0 while there is none.
  int listening_ = 0;
  std::function<void()> onOutputs_;
  std::vector<std::pair<QRect, QSize>> placesKey_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  QTimer warmTimer_;
  bool warm_ = false;
  bool broken_ = false;
  std::deque<std::function<void()>> waiting_;

  ContextPtr ctx_;
  BaseKeymap base_;
  KeymapPtr keymap_;
  StatePtr state_;
  std::optional<xkb::Keys> keys_;
  std::map<Keysym, xkb_keycode_t> extra_;  // keysyms the keymap was extended with, and their keycodes
  std::deque<Keysym> extraOrder_;          // oldest first
  std::vector<Keysym> planned_;            // prepared while cold: they are in the keymap by the time they type
  std::optional<Mods> sentMods_;
  // Holds the keys sent for keysyms and their added modifiers as well as those from key(), and
  // changes when the event is sent, not when it is queued.
  std::set<uint32_t> keysDown_;  // evdev codes
  std::map<Keysym, Down> syms_;
  std::set<uint32_t> buttons_;
  std::optional<QPointF> position_;
};

}  // namespace

std::unique_ptr<VirtualInput> VirtualInput::connect(const KeymapNames& keymap, QString* error,
                                                    std::shared_ptr<Connection> connection) {
  if (!connection) {
    if (error) *error = QStringLiteral("no connection to the Wayland compositor");
    return nullptr;
  }
  auto v = std::make_unique<WlrVirtualInput>(std::move(connection));
  // On failure the destructor destroys whatever devices start() had already made, and the reason
  // is in error.
  if (!v->start(keymap, error)) return nullptr;
  return v;
}

}  // namespace platform::wlr
