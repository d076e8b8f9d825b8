#pragma once
// The decoded phone message: one case per inbound message type ("key" gives two cases, keyChar and keyNamed).
//
// Dispatch either with a switch on kind() (the compiler warns about a missing case) and as<T>(), or with
// visit(). Values are immutable once made and cheap to copy (Qt's implicitly shared strings).
//
//   switch (ev.kind()) {
//     case InputEvent::Case::mouseMove: { const auto& m = ev.as<InputEvent::MouseMove>(); ... }
//     ...
//   }
#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>
#include <optional>
#include <variant>

class InputEvent {
 public:
  // Cases with fields.
  struct Hello {
    QString name;
    int64_t version;
    bool operator==(const Hello&) const = default;
  };
  struct ClipFilePush {
    QString id;
    QString name;
    int64_t size;
    bool operator==(const ClipFilePush&) const = default;
  };
  struct ClipFileChunk {
    QString id;
    QString data;
    bool operator==(const ClipFileChunk&) const = default;
  };
  struct ClipFileDone {
    QString id;
    bool operator==(const ClipFileDone&) const = default;
  };
  struct ClipFilePull {
    QString id;
    bool operator==(const ClipFilePull&) const = default;
  };
  // A "key" with a non-empty "c"; `character` is never empty.
  struct KeyChar {
    QString character;
    int64_t mods;
    bool operator==(const KeyChar&) const = default;
  };
  // Any other "key" with a string "k"; `name` may be empty.
  struct KeyNamed {
    QString name;
    int64_t mods;
    bool operator==(const KeyNamed&) const = default;
  };
  struct Text {
    QString string;
    int64_t del;
    bool operator==(const Text&) const = default;
  };
  struct Modifier {
    int64_t bit;
    bool down;
    bool operator==(const Modifier&) const = default;
  };
  struct MouseMove {
    int64_t dx;
    int64_t dy;
    int64_t mods;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    int64_t button;
    bool down;
    int64_t mods;
    bool operator==(const MouseButton&) const = default;
  };
  struct MouseClick {
    int64_t button;
    int64_t mods;
    bool operator==(const MouseClick&) const = default;
  };
  struct Scroll {
    int64_t dx;
    int64_t dy;
    int64_t mods;
    bool operator==(const Scroll&) const = default;
  };
  struct Zoom {
    int64_t delta;
    bool operator==(const Zoom&) const = default;
  };
  struct Consumer {
    QString usage;
    bool operator==(const Consumer&) const = default;
  };
  struct ClipSet {
    QString string;
    bool operator==(const ClipSet&) const = default;
  };
  struct ClipGet {
    std::optional<int64_t> id;
    bool operator==(const ClipGet&) const = default;
  };
  struct OpenApp {
    QString name;
    bool operator==(const OpenApp&) const = default;
  };
  // The token is non-empty, near -100..-40, grace >= 10.
  struct ProxArm {
    QByteArray token;
    int64_t near;
    int64_t grace;
    bool operator==(const ProxArm&) const = default;
  };
  struct OvlMode {
    QString mode;
    double rf;
    int64_t dim;
    std::optional<QString> col;
    bool operator==(const OvlMode&) const = default;
  };
  struct OvlMove {
    double x;
    double y;
    bool operator==(const OvlMove&) const = default;
  };
  struct OvlInk {
    QString phase;
    double x;
    double y;
    bool operator==(const OvlInk&) const = default;
  };
  struct OvlTimer {
    bool on;
    int64_t secs;
    bool warn;
    bool operator==(const OvlTimer&) const = default;
  };
  struct OvlCursor {
    double x;
    double y;
    bool operator==(const OvlCursor&) const = default;
  };
  struct TvSub {
    int64_t w;
    int64_t h;
    double zoom;
    QString follow;
    bool operator==(const TvSub&) const = default;
  };
  struct TvFollow {
    QString mode;
    bool operator==(const TvFollow&) const = default;
  };
  struct TvZoom {
    double zoom;
    bool operator==(const TvZoom&) const = default;
  };
  struct TvPan {
    double dx;
    double dy;
    bool operator==(const TvPan&) const = default;
  };
  struct TvPoint {
    double x;
    double y;
    int64_t seq;
    bool operator==(const TvPoint&) const = default;
  };
  struct EdgeArm {
    QStringList sides;
    bool operator==(const EdgeArm&) const = default;
  };
  struct EdgeRelease {
    QString to;
    double y;
    bool operator==(const EdgeRelease&) const = default;
  };
  struct EdgeEnter {
    QString from;
    double y;
    bool operator==(const EdgeEnter&) const = default;
  };
  // The address is non-empty, port 1..65535.
  struct CastReach {
    QString addr;
    int64_t port;
    QString rid;
    bool operator==(const CastReach&) const = default;
  };
  struct CastStart {
    QString rid;
    QString targetId;  // non-empty
    QString targetType;
    std::optional<QString> addr;
    std::optional<int64_t> port;  // as sent, not range-checked
    bool audio;
    QString quality;
    std::optional<QString> display;
    bool force;
    bool operator==(const CastStart&) const = default;
  };
  struct CastStop {
    QString sid;
    bool operator==(const CastStop&) const = default;
  };
  // The code is 1 to 8 ASCII digits.
  struct CastPin {
    QString sid;
    QString code;
    bool operator==(const CastPin&) const = default;
  };
  struct CastQuality {
    QString sid;
    QString quality;
    std::optional<QString> maxRung;
    bool operator==(const CastQuality&) const = default;
  };
  // The level is within 0..1.
  struct CastVolume {
    QString sid;
    double level;
    bool operator==(const CastVolume&) const = default;
  };
  struct CastDisplay {
    QString sid;
    QString id;
    bool operator==(const CastDisplay&) const = default;
  };
  struct CastSig {
    QString sid;
    QString token;
    QString kind;
    QJsonObject data;
    bool operator==(const CastSig&) const = default;
  };
  struct PermFix {
    QString id;
    bool operator==(const PermFix&) const = default;
  };
  // Cases without fields.
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct VitalsSub {
    bool operator==(const VitalsSub&) const = default;
  };
  struct VitalsUnsub {
    bool operator==(const VitalsUnsub&) const = default;
  };
  struct ProxDisarm {
    bool operator==(const ProxDisarm&) const = default;
  };
  struct OvlClear {
    bool operator==(const OvlClear&) const = default;
  };
  struct TvUnsub {
    bool operator==(const TvUnsub&) const = default;
  };
  struct EdgeDisarm {
    bool operator==(const EdgeDisarm&) const = default;
  };
  struct AudioSub {
    bool operator==(const AudioSub&) const = default;
  };
  struct AudioUnsub {
    bool operator==(const AudioUnsub&) const = default;
  };
  struct CastScanSub {
    bool operator==(const CastScanSub&) const = default;
  };
  struct CastScanUnsub {
    bool operator==(const CastScanUnsub&) const = default;
  };

  // Same order as Value's alternatives.
  enum class Case {
    hello,
    clipFilePush,
    clipFileChunk,
    clipFileDone,
    clipFilePull,
    keyChar,
    keyNamed,
    text,
    modifier,
    mouseMove,
    mouseButton,
    mouseClick,
    scroll,
    zoom,
    consumer,
    clipSet,
    clipGet,
    openApp,
    proxArm,
    ovlMode,
    ovlMove,
    ovlInk,
    ovlTimer,
    ovlCursor,
    tvSub,
    tvFollow,
    tvZoom,
    tvPan,
    tvPoint,
    edgeArm,
    edgeRelease,
    edgeEnter,
    castReach,
    castStart,
    castStop,
    castPin,
    castQuality,
    castVolume,
    castDisplay,
    castSig,
    permFix,
    ping,
    vitalsSub,
    vitalsUnsub,
    proxDisarm,
    ovlClear,
    tvUnsub,
    edgeDisarm,
    audioSub,
    audioUnsub,
    castScanSub,
    castScanUnsub,
  };
  static constexpr int caseCount = 52;

  using Value =
      std::variant<Hello, ClipFilePush, ClipFileChunk, ClipFileDone, ClipFilePull, KeyChar, KeyNamed, Text, Modifier,
                   MouseMove, MouseButton, MouseClick, Scroll, Zoom, Consumer, ClipSet, ClipGet, OpenApp, ProxArm,
                   OvlMode, OvlMove, OvlInk, OvlTimer, OvlCursor, TvSub, TvFollow, TvZoom, TvPan, TvPoint, EdgeArm,
                   EdgeRelease, EdgeEnter, CastReach, CastStart, CastStop, CastPin, CastQuality, CastVolume,
                   CastDisplay, CastSig, PermFix, Ping, VitalsSub, VitalsUnsub, ProxDisarm, OvlClear, TvUnsub,
                   EdgeDisarm, AudioSub, AudioUnsub, CastScanSub, CastScanUnsub>;
  static_assert(std::variant_size_v<Value> == caseCount);

  // Decodes the JSON text of one message (without its newline). No value for anything that does not decode:
  // invalid JSON, a top level that is not an object, a missing or unknown "t", a required member missing or
  // of the wrong type, a failed validity check. Pure: no state, no log, never throws; any thread.
  static std::optional<InputEvent> parse(QByteArrayView bytes);

  template <class T>
  InputEvent(T v) : v_(std::move(v)) {}

  Case kind() const { return static_cast<Case>(v_.index()); }
  const Value& value() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // Throws std::bad_variant_access on the wrong case; check kind() or use getIf() first.
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }

  // The message type the case comes from ("mm" for mouseMove, "key" for both key cases).
  static const char* typeName(Case c);

  friend bool operator==(const InputEvent&, const InputEvent&) = default;

 private:
  Value v_;
};

// Bytes from hexadecimal text: pairs of hex digits, high nibble first, either case, full-width forms too.
// Empty text gives empty bytes; an odd length or any other character gives no value.
std::optional<QByteArray> bytesFromHex(QStringView hex);
