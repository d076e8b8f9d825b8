#include "protocol/input_event.h"

#include <QCborValue>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <algorithm>
#include <cmath>

namespace {

using L = QLatin1StringView;

// Every double in [-2^63, 2^63) is exactly representable as int64; the comparison also rejects NaN.
std::optional<int64_t> wholeInt64(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  if (std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Exact conversions: a member that does not convert counts as missing (nullopt).
std::optional<int64_t> toInteger(const QJsonValue& v) {
  if (v.isBool()) return v.toBool() ? 1 : 0;
  if (!v.isDouble()) return std::nullopt;
  // Qt keeps a number that fits in 64 bits as an integer, so large values stay exact; the rest are doubles.
  const QCborValue c = QCborValue::fromJsonValue(v);
  if (c.isInteger()) return c.toInteger();
  return wholeInt64(c.toDouble());
}

std::optional<double> toNumber(const QJsonValue& v) {
  if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
  if (!v.isDouble()) return std::nullopt;
  return v.toDouble();
}

std::optional<bool> toFlag(const QJsonValue& v) {
  if (v.isBool()) return v.toBool();
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (d == 1.0) return true;
  if (d == 0.0) return false;
  return std::nullopt;
}

std::optional<QString> toText(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<QStringList> toTextList(const QJsonValue& v) {
  if (!v.isArray()) return std::nullopt;
  const QJsonArray a = v.toArray();
  QStringList out;
  out.reserve(a.size());
  for (const QJsonValue& e : a) {
    if (!e.isString()) return std::nullopt;
    out.append(e.toString());
  }
  return out;
}

// The clip file id: a string unchanged, an integer in decimal. Other values (the phone never sends them) keep
// a readable form so two different ids stay different.
QString idText(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::String:
      return v.toString();
    case QJsonValue::Double: {
      if (auto i = toInteger(v)) return QString::number(*i);
      return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
      return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
      return {};
  }
}

struct Reader {
  const QJsonObject& o;
  QJsonValue get(L key) const { return o.value(key); }
  std::optional<QString> text(L key) const { return toText(get(key)); }
  std::optional<int64_t> integer(L key) const { return toInteger(get(key)); }
  std::optional<double> number(L key) const { return toNumber(get(key)); }
  std::optional<bool> flag(L key) const { return toFlag(get(key)); }
  QString text(L key, const QString& def) const { return text(key).value_or(def); }
  int64_t integer(L key, int64_t def) const { return integer(key).value_or(def); }
  double number(L key, double def) const { return number(key).value_or(def); }
  bool flag(L key, bool def) const { return flag(key).value_or(def); }
};

// Message types; "key" is split into two cases after reading its members.
enum class Type {
  hello,
  ping,
  key,
  text,
  mod,
  mm,
  mb,
  mc,
  sc,
  zoom,
  cc,
  clipSet,
  clipGet,
  clipFilePush,
  clipFileChunk,
  clipFileDone,
  clipFilePull,
  vitalsSub,
  vitalsUnsub,
  open,
  proxArm,
  proxDisarm,
  ovlMode,
  ovlMove,
  ovlInk,
  ovlClear,
  ovlTimer,
  ovlCursor,
  tvSub,
  tvUnsub,
  tvFollow,
  tvZoom,
  tvPan,
  tvPoint,
  edgeArm,
  edgeDisarm,
  edgeRelease,
  edgeEnter,
  audSub,
  audUnsub,
  castScanSub,
  castScanUnsub,
  castReach,
  castStart,
  castStop,
  castPin,
  castQuality,
  castVolume,
  castDisplay,
  castSig,
  permFix,
};

struct TypeEntry {
  const char* name;
  Type type;
};
constexpr TypeEntry kTypes[] = {
    {"hello", Type::hello},
    {"ping", Type::ping},
    {"key", Type::key},
    {"text", Type::text},
    {"mod", Type::mod},
    {"mm", Type::mm},
    {"mb", Type::mb},
    {"mc", Type::mc},
    {"sc", Type::sc},
    {"zoom", Type::zoom},
    {"cc", Type::cc},
    {"clip.set", Type::clipSet},
    {"clip.get", Type::clipGet},
    {"clip.file.push", Type::clipFilePush},
    {"clip.file.chunk", Type::clipFileChunk},
    {"clip.file.done", Type::clipFileDone},
    {"clip.file.pull", Type::clipFilePull},
    {"vitals.sub", Type::vitalsSub},
    {"vitals.unsub", Type::vitalsUnsub},
    {"open", Type::open},
    {"prox.arm", Type::proxArm},
    {"prox.disarm", Type::proxDisarm},
    {"ovl.mode", Type::ovlMode},
    {"ovl.move", Type::ovlMove},
    {"ovl.ink", Type::ovlInk},
    {"ovl.clear", Type::ovlClear},
    {"ovl.timer", Type::ovlTimer},
    {"ovl.cursor", Type::ovlCursor},
    {"tv.sub", Type::tvSub},
    {"tv.unsub", Type::tvUnsub},
    {"tv.follow", Type::tvFollow},
    {"tv.zoom", Type::tvZoom},
    {"tv.pan", Type::tvPan},
    {"tv.point", Type::tvPoint},
    {"edge.arm", Type::edgeArm},
    {"edge.disarm", Type::edgeDisarm},
    {"edge.release", Type::edgeRelease},
    {"edge.enter", Type::edgeEnter},
    {"aud.sub", Type::audSub},
    {"aud.unsub", Type::audUnsub},
    {"cast.scan.sub", Type::castScanSub},
    {"cast.scan.unsub", Type::castScanUnsub},
    {"cast.reach", Type::castReach},
    {"cast.start", Type::castStart},
    {"cast.stop", Type::castStop},
    {"cast.pin", Type::castPin},
    {"cast.quality", Type::castQuality},
    {"cast.volume", Type::castVolume},
    {"cast.display", Type::castDisplay},
    {"cast.sig", Type::castSig},
    {"perm.fix", Type::permFix},
};
static_assert(std::size(kTypes) == 51);

const QHash<QString, Type>& typeTable() {
  static const QHash<QString, Type> table = [] {
    QHash<QString, Type> t;
    for (const auto& e : kTypes) t.insert(QString::fromLatin1(e.name), e.type);
    return t;
  }();
  return table;
}

int hexDigit(char16_t c) {
  // Full-width forms (U+FF10.., U+FF21.., U+FF41..) count as the same digits.
  if (c >= 0xFF10 && c <= 0xFF5A) c = static_cast<char16_t>(c - 0xFF10 + u'0');
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool isPinCode(const QString& code) {
  if (code.isEmpty() || code.size() > 8) return false;
  return std::all_of(code.begin(), code.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

using Ev = InputEvent;
using Opt = std::optional<InputEvent>;

Opt decode(Type type, const Reader& r, int64_t mods) {
  switch (type) {
    case Type::hello:
      return Ev::Hello{r.text(L("name"), QStringLiteral("iPhone")), r.integer(L("v"), 1)};
    case Type::ping:
      return Ev::Ping{};
    case Type::key: {
      if (auto c = r.text(L("c")); c && !c->isEmpty()) return Ev::KeyChar{*c, mods};
      auto k = r.text(L("k"));
      if (!k) return std::nullopt;
      return Ev::KeyNamed{*k, mods};
    }
    case Type::text:
      return Ev::Text{r.text(L("s"), QString()), r.integer(L("del"), 0)};
    case Type::mod:
      return Ev::Modifier{r.integer(L("b"), 0), r.flag(L("down"), false)};
    case Type::mm:
      return Ev::MouseMove{r.integer(L("dx"), 0), r.integer(L("dy"), 0), mods};
    case Type::mb:
      return Ev::MouseButton{r.integer(L("b"), 0), r.flag(L("down"), false), mods};
    case Type::mc:
      return Ev::MouseClick{r.integer(L("b"), 0), mods};
    case Type::sc:
      return Ev::Scroll{r.integer(L("dx"), 0), r.integer(L("dy"), 0), mods};
    case Type::zoom:
      return Ev::Zoom{r.integer(L("d"), 0)};
    case Type::cc: {
      auto u = r.text(L("u"));
      if (!u) return std::nullopt;
      return Ev::Consumer{*u};
    }
    case Type::clipSet: {
      auto s = r.text(L("s"));
      if (!s) return std::nullopt;
      return Ev::ClipSet{*s};
    }
    case Type::clipGet:
      return Ev::ClipGet{r.integer(L("id"))};
    case Type::clipFilePush:
      return Ev::ClipFilePush{idText(r.get(L("id"))), r.text(L("name"), QString()), r.integer(L("size"), 0)};
    case Type::clipFileChunk:
      return Ev::ClipFileChunk{idText(r.get(L("id"))), r.text(L("data"), QString())};
    case Type::clipFileDone:
      return Ev::ClipFileDone{idText(r.get(L("id")))};
    case Type::clipFilePull:
      return Ev::ClipFilePull{idText(r.get(L("id")))};
    case Type::vitalsSub:
      return Ev::VitalsSub{};
    case Type::vitalsUnsub:
      return Ev::VitalsUnsub{};
    case Type::open: {
      auto app = r.text(L("app"));
      if (!app) return std::nullopt;
      return Ev::OpenApp{*app};
    }
    case Type::proxArm: {
      auto tok = r.text(L("tok"));
      if (!tok) return std::nullopt;
      auto bytes = bytesFromHex(*tok);
      if (!bytes || bytes->isEmpty()) return std::nullopt;
      const int64_t near = std::clamp<int64_t>(r.integer(L("near"), -78), -100, -40);
      const int64_t grace = std::max<int64_t>(r.integer(L("grace"), 30), 10);
      return Ev::ProxArm{*bytes, near, grace};
    }
    case Type::proxDisarm:
      return Ev::ProxDisarm{};
    case Type::ovlMode: {
      auto m = r.text(L("m"));
      if (!m) return std::nullopt;
      return Ev::OvlMode{*m, r.number(L("rf"), 0.12), r.integer(L("dim"), 68), r.text(L("col"))};
    }
    case Type::ovlMove: {
      auto x = r.number(L("x")), y = r.number(L("y"));
      if (!x || !y) return std::nullopt;
      return Ev::OvlMove{*x, *y};
    }
    case Type::ovlInk: {
      auto p = r.text(L("p"));
      auto x = r.number(L("x")), y = r.number(L("y"));
      if (!p || !x || !y) return std::nullopt;
      return Ev::OvlInk{*p, *x, *y};
    }
    case Type::ovlClear:
      return Ev::OvlClear{};
    case Type::ovlTimer:
      return Ev::OvlTimer{r.flag(L("on"), false), r.integer(L("secs"), 0), r.flag(L("warn"), false)};
    case Type::ovlCursor: {
      auto x = r.number(L("x")), y = r.number(L("y"));
      if (!x || !y) return std::nullopt;
      return Ev::OvlCursor{*x, *y};
    }
    case Type::tvSub:
      return Ev::TvSub{r.integer(L("w"), 360), r.integer(L("h"), 480), r.number(L("z"), 2.0),
                       r.text(L("f"), QStringLiteral("auto"))};
    case Type::tvUnsub:
      return Ev::TvUnsub{};
    case Type::tvFollow:
      return Ev::TvFollow{r.text(L("f"), QStringLiteral("auto"))};
    case Type::tvZoom:
      return Ev::TvZoom{r.number(L("z"), 2.0)};
    case Type::tvPan:
      return Ev::TvPan{r.number(L("dx"), 0.0), r.number(L("dy"), 0.0)};
    case Type::tvPoint: {
      auto x = r.number(L("x")), y = r.number(L("y"));
      if (!x || !y) return std::nullopt;
      return Ev::TvPoint{*x, *y, r.integer(L("sq"), 0)};
    }
    case Type::edgeArm:
      return Ev::EdgeArm{toTextList(r.get(L("sides"))).value_or(QStringList())};
    case Type::edgeDisarm:
      return Ev::EdgeDisarm{};
    case Type::edgeRelease:
      return Ev::EdgeRelease{r.text(L("to"), QString()), r.number(L("y"), 0.0)};
    case Type::edgeEnter:
      return Ev::EdgeEnter{r.text(L("from"), QString()), r.number(L("y"), 0.0)};
    case Type::audSub:
      return Ev::AudioSub{};
    case Type::audUnsub:
      return Ev::AudioUnsub{};
    case Type::castScanSub:
      return Ev::CastScanSub{};
    case Type::castScanUnsub:
      return Ev::CastScanUnsub{};
    case Type::castReach: {
      auto addr = r.text(L("addr"));
      auto port = r.integer(L("port"));
      auto rid = r.text(L("rid"));
      if (!addr || addr->isEmpty() || !port || *port < 1 || *port > 65535 || !rid) return std::nullopt;
      return Ev::CastReach{*addr, *port, *rid};
    }
    case Type::castStart: {
      auto rid = r.text(L("rid"));
      const QJsonValue tv = r.get(L("target"));
      if (!rid || !tv.isObject()) return std::nullopt;
      const QJsonObject to = tv.toObject();
      const Reader t{to};
      auto id = t.text(L("id"));
      auto type = t.text(L("type"));
      if (!id || id->isEmpty() || !type) return std::nullopt;
      return Ev::CastStart{*rid,
                           *id,
                           *type,
                           t.text(L("addr")),
                           t.integer(L("port")),
                           r.flag(L("audio"), true),
                           r.text(L("quality"), QStringLiteral("auto")),
                           r.text(L("display")),
                           r.flag(L("force"), false)};
    }
    case Type::castStop: {
      auto sid = r.text(L("sid"));
      if (!sid) return std::nullopt;
      return Ev::CastStop{*sid};
    }
    case Type::castPin: {
      auto sid = r.text(L("sid"));
      auto code = r.text(L("code"));
      if (!sid || !code || !isPinCode(*code)) return std::nullopt;
      return Ev::CastPin{*sid, *code};
    }
    case Type::castQuality: {
      auto sid = r.text(L("sid"));
      if (!sid) return std::nullopt;
      return Ev::CastQuality{*sid, r.text(L("quality"), QStringLiteral("auto")), r.text(L("maxRung"))};
    }
    case Type::castVolume: {
      auto sid = r.text(L("sid"));
      auto level = r.number(L("level"));
      if (!sid || !level) return std::nullopt;
      return Ev::CastVolume{*sid, std::clamp(*level, 0.0, 1.0)};
    }
    case Type::castDisplay: {
      auto sid = r.text(L("sid"));
      auto id = r.text(L("id"));
      if (!sid || !id) return std::nullopt;
      return Ev::CastDisplay{*sid, *id};
    }
    case Type::castSig: {
      auto sid = r.text(L("sid")), token = r.text(L("token")), kind = r.text(L("kind"));
      const QJsonValue data = r.get(L("data"));
      if (!sid || !token || !kind || !data.isObject()) return std::nullopt;
      return Ev::CastSig{*sid, *token, *kind, data.toObject()};
    }
    case Type::permFix: {
      auto id = r.text(L("id"));
      if (!id) return std::nullopt;
      return Ev::PermFix{*id};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<InputEvent> InputEvent::parse(QByteArrayView bytes) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), bytes.size()), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject obj = doc.object();
  const Reader r{obj};
  const QJsonValue t = obj.value(L("t"));
  if (!t.isString()) return std::nullopt;
  const int64_t mods = r.integer(L("mods"), 0);
  const auto& table = typeTable();
  const auto it = table.constFind(t.toString());
  if (it == table.constEnd()) return std::nullopt;
  return decode(*it, r, mods);
}

const char* InputEvent::typeName(Case c) {
  switch (c) {
    case Case::hello:
      return "hello";
    case Case::clipFilePush:
      return "clip.file.push";
    case Case::clipFileChunk:
      return "clip.file.chunk";
    case Case::clipFileDone:
      return "clip.file.done";
    case Case::clipFilePull:
      return "clip.file.pull";
    case Case::keyChar:
      return "key";
    case Case::keyNamed:
      return "key";
    case Case::text:
      return "text";
    case Case::modifier:
      return "mod";
    case Case::mouseMove:
      return "mm";
    case Case::mouseButton:
      return "mb";
    case Case::mouseClick:
      return "mc";
    case Case::scroll:
      return "sc";
    case Case::zoom:
      return "zoom";
    case Case::consumer:
      return "cc";
    case Case::clipSet:
      return "clip.set";
    case Case::clipGet:
      return "clip.get";
    case Case::openApp:
      return "open";
    case Case::proxArm:
      return "prox.arm";
    case Case::ovlMode:
      return "ovl.mode";
    case Case::ovlMove:
      return "ovl.move";
    case Case::ovlInk:
      return "ovl.ink";
    case Case::ovlTimer:
      return "ovl.timer";
    case Case::ovlCursor:
      return "ovl.cursor";
    case Case::tvSub:
      return "tv.sub";
    case Case::tvFollow:
      return "tv.follow";
    case Case::tvZoom:
      return "tv.zoom";
    case Case::tvPan:
      return "tv.pan";
    case Case::tvPoint:
      return "tv.point";
    case Case::edgeArm:
      return "edge.arm";
    case Case::edgeRelease:
      return "edge.release";
    case Case::edgeEnter:
      return "edge.enter";
    case Case::castReach:
      return "cast.reach";
    case Case::castStart:
      return "cast.start";
    case Case::castStop:
      return "cast.stop";
    case Case::castPin:
      return "cast.pin";
    case Case::castQuality:
      return "cast.quality";
    case Case::castVolume:
      return "cast.volume";
    case Case::castDisplay:
      return "cast.display";
    case Case::castSig:
      return "cast.sig";
    case Case::permFix:
      return "perm.fix";
    case Case::ping:
      return "ping";
    case Case::vitalsSub:
      return "vitals.sub";
    case Case::vitalsUnsub:
      return "vitals.unsub";
    case Case::proxDisarm:
      return "prox.disarm";
    case Case::ovlClear:
      return "ovl.clear";
    case Case::tvUnsub:
      return "tv.unsub";
    case Case::edgeDisarm:
      return "edge.disarm";
    case Case::audioSub:
      return "aud.sub";
    case Case::audioUnsub:
      return "aud.unsub";
    case Case::castScanSub:
      return "cast.scan.sub";
    case Case::castScanUnsub:
      return "cast.scan.unsub";
  }
  return "";
}

std::optional<QByteArray> bytesFromHex(QStringView hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  QByteArray out;
  out.resize(hex.size() / 2);
  for (qsizetype i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i].unicode());
    const int lo = hexDigit(hex[i + 1].unicode());
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}
