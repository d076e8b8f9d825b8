/*
 * Turns the JSON text of one phone message into a typed InputEvent and supplies the fixed facts
 * about each message type. parse() reads the "t" member, finds the row of kRows with that wire
 * name and runs its decoder on a Reader over the object; the decoder fills a case or returns
 * nullopt to refuse the message. messageInfo() goes the other way, from a decoded case to its row.
 * Both lookups use tables built once from kRows, so a new message needs a row there besides its
 * struct, enum entry and variant alternative.
 */
#include "protocol/message_table.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <algorithm>
#include <array>

#include "base/json.h"

namespace {

using L = QLatin1StringView;
using Ev = InputEvent;
using C = InputEvent::Case;
using Opt = std::optional<InputEvent>;

// The media keys a phone names in "cc"; any other text (the phone's to choose) is logged and shown as "other".
QString usageWord(const QString& usage) {
  static const QStringList known = {"playpause", "next",     "prev",       "mute", "volup",
                                    "voldown",   "brightup", "brightdown", "ffwd", "rewind"};
  // The match is exact and case-sensitive: "mute" stays "mute", while "Mute" becomes "other".
  return known.contains(usage) ? usage : QStringLiteral("other");
}

// Exact conversions: a member that does not convert counts as missing (nullopt).
std::optional<double> toNumber(const QJsonValue& v) {
  // Booleans are handled first because isDouble() is false for them: true reads as 1.0, false as
  // 0.0. A string such as "1" is not converted.
  if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
  if (!v.isDouble()) return std::nullopt;
  return v.toDouble();
}

// The mirror of toNumber(): the numbers 1 and 0 count as true and false. Any other number, 2 for
// example, is no flag, so the caller's default applies instead of "non-zero means true".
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
    // One entry that is not a string discards the whole list, not just that entry. For "edge.arm",
    // sides of ["left", 3] therefore become an empty list, the same as when "sides" is absent.
    if (!e.isString()) return std::nullopt;
    out.append(e.toString());
  }
  return out;
}

// The clip file id: a string unchanged, an integer in decimal. Other values (the phone never sends them) keep
// a readable form so two different ids stay different.
QString idText(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Double: {
      // Integers are tried first so that 7 gives "7" and matches the string id "7". Other numbers
      // take the shortest text that reads back as the same double, such as "1.5".
      if (auto i = base::exactInteger(v)) return QString::number(*i);
      return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    // QJsonObject keeps its keys sorted, so two objects with the same members give the same text
    // whatever order they were sent in.
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    // A null or absent id gives a null string. It is not an error here, so the clip.file messages
    // still decode without an id and their handler receives an empty one.
    default: return {};
  }
}

// Typed access to the members of one JSON object. The one-argument getters return nullopt for a
// member that is absent or of the wrong type, and decoders use them for required members; the
// overloads with a default treat both situations as "not sent" and never cause a refusal. It holds
// a reference, not a copy, so the object must outlive the Reader.
struct Reader {
  const QJsonObject& o;
  QJsonValue get(L key) const { return o.value(key); }
  std::optional<QString> text(L key) const { return toText(get(key)); }
  std::optional<int64_t> integer(L key) const { return base::exactInteger(get(key)); }
  std::optional<double> number(L key) const { return toNumber(get(key)); }
  std::optional<bool> flag(L key) const { return toFlag(get(key)); }
  QString text(L key, const QString& def) const { return text(key).value_or(def); }
  int64_t integer(L key, int64_t def) const { return integer(key).value_or(def); }
  double number(L key, double def) const { return number(key).value_or(def); }
  bool flag(L key, bool def) const { return flag(key).value_or(def); }
  // The phone's modifier bits, which every pointer and key message may carry.
  int64_t mods() const { return integer(L("mods"), 0); }
};

// Compares with '0' to '9' rather than using QChar::isDigit(), which also accepts digits of other
// scripts. The code stays text, so leading zeros survive: "0042" remains four characters.
bool isPinCode(const QString& code) {
  if (code.isEmpty() || code.size() > 8) return false;
  return std::all_of(code.begin(), code.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

using Decode = Opt (*)(const Reader&);
using Describe = std::optional<QString> (*)(const InputEvent&);

// One message type: its public facts, its decoder and the cases that decoder can produce. `kinds`
// must list each case the decoder returns, because rowsByCase() is filled from it.
struct Row {
  MessageInfo info;
  Decode decode;
  // The cases this message decodes to (only "key" has two).
  std::array<C, 2> kinds;
  // How many entries of `kinds` count. Rows built with one() leave it at 1; a row with two cases
  // has to set 2, or its second case gets no slot in rowsByCase().
  int kindCount = 1;
};

// Fills both places with the same case because the array has a fixed size of two; the second copy
// is not read while kindCount is 1.
constexpr std::array<C, 2> one(C c) { return {c, c}; }

// Describes the activity without looking at the event, so the characters and key names of a typing
// message do not reach the description.
std::optional<QString> typing(const InputEvent&) { return QStringLiteral("typing"); }
std::optional<QString> pointer(const InputEvent&) { return QStringLiteral("pointer"); }

// Makes a separate plain function for each text, since the description field takes a function and
// the text has to be bound at compile time.
template <const char* Text>
std::optional<QString> fixed(const InputEvent&) {
  return QString::fromUtf8(Text);
}

// Named arrays, not literals at the point of use: a string literal cannot be a template argument,
// while an array with static storage can.
constexpr char kClipSet[] = "clipboard received";
constexpr char kClipGet[] = "clipboard requested";
constexpr char kProxArm[] = "proximity armed";
constexpr char kProxOff[] = "proximity off";
constexpr char kOvlClear[] = "overlay clear";
constexpr char kTvOn[] = "tv on";
constexpr char kTvOff[] = "tv off";
constexpr char kVitals[] = "vitals";
constexpr char kAudioOn[] = "audio on";
constexpr char kAudioOff[] = "audio off";
constexpr char kScanOn[] = "cast scan on";
constexpr char kScanOff[] = "cast scan off";
constexpr char kReach[] = "cast reach";
constexpr char kStart[] = "cast start";
constexpr char kPin[] = "cast pin";

// Columns: wire name, before the session, version group, input, lastEvent description; then the decoder
// and the cases. Rows whose description is null leave lastEvent to their handler.
const Row kRows[] = {
    // The hello handler names the phone once it has recorded its name and version.
    {{"hello", true, nullptr, false, nullptr},
     [](const Reader& r) -> Opt { return Ev::Hello{r.text(L("name"), QStringLiteral("iPhone")), r.integer(L("v"), 1)}; },
     one(C::hello)},
    {{"ping", true, nullptr, false, nullptr}, [](const Reader&) -> Opt { return Ev::Ping{}; }, one(C::ping)},

    {{"key", false, nullptr, true, typing},
     [](const Reader& r) -> Opt {
       // A non-empty "c" wins and "k" is then ignored. An empty or non-string "c" falls through to
       // "k": {"c":"","k":"enter"} becomes KeyNamed, and with neither usable the message is
       // refused.
       if (auto c = r.text(L("c")); c && !c->isEmpty()) return Ev::KeyChar{*c, r.mods()};
       auto k = r.text(L("k"));
       if (!k) return std::nullopt;
       return Ev::KeyNamed{*k, r.mods()};
     },
     {C::keyChar, C::keyNamed}, 2},
    {{"text", false, nullptr, true, typing},
     [](const Reader& r) -> Opt { return Ev::Text{r.text(L("s"), QString()), r.integer(L("del"), 0)}; }, one(C::text)},
    {{"mod", false, nullptr, true, typing},
     [](const Reader& r) -> Opt { return Ev::Modifier{r.integer(L("b"), 0), r.flag(L("down"), false)}; },
     one(C::modifier)},
    {{"mm", false, nullptr, true, pointer},
     [](const Reader& r) -> Opt { return Ev::MouseMove{r.integer(L("dx"), 0), r.integer(L("dy"), 0), r.mods()}; },
     one(C::mouseMove)},
    {{"mb", false, nullptr, true, pointer},
     [](const Reader& r) -> Opt { return Ev::MouseButton{r.integer(L("b"), 0), r.flag(L("down"), false), r.mods()}; },
     one(C::mouseButton)},
    {{"mc", false, nullptr, true, pointer},
     [](const Reader& r) -> Opt { return Ev::MouseClick{r.integer(L("b"), 0), r.mods()}; }, one(C::mouseClick)},
    {{"sc", false, nullptr, true, pointer},
     [](const Reader& r) -> Opt { return Ev::Scroll{r.integer(L("dx"), 0), r.integer(L("dy"), 0), r.mods()}; },
     one(C::scroll)},
    {{"zoom", false, nullptr, true, pointer}, [](const Reader& r) -> Opt { return Ev::Zoom{r.integer(L("d"), 0)}; },
     one(C::zoom)},
    {{"cc", false, nullptr, true,
      [](const InputEvent& e) -> std::optional<QString> { return QStringLiteral("media ") + usageWord(e.as<Ev::Consumer>().usage); }},
     [](const Reader& r) -> Opt {
       auto u = r.text(L("u"));
       if (!u) return std::nullopt;
       // The event keeps the word exactly as sent; only the description above folds unknown words
       // into "other".
       return Ev::Consumer{*u};
     },
     one(C::consumer)},

    {{"clip.set", false, "clipboard", false, fixed<kClipSet>},
     [](const Reader& r) -> Opt {
       // "s" must be present but may be empty, so an empty string arrives as a ClipSet and not as
       // a refused message.
       auto s = r.text(L("s"));
       if (!s) return std::nullopt;
       return Ev::ClipSet{*s};
     },
     one(C::clipSet)},
    {{"clip.get", false, "clipboard", false, fixed<kClipGet>},
     [](const Reader& r) -> Opt { return Ev::ClipGet{r.integer(L("id"))}; }, one(C::clipGet)},
    {{"clip.file.push", false, nullptr, false, nullptr},
     [](const Reader& r) -> Opt {
       // No member is required: a missing name becomes empty and a missing size 0, so checking
       // them is left to the code that receives the event.
       return Ev::ClipFilePush{idText(r.get(L("id"))), r.text(L("name"), QString()), r.integer(L("size"), 0)};
     },
     one(C::clipFilePush)},
    {{"clip.file.chunk", false, nullptr, false, nullptr},
     [](const Reader& r) -> Opt { return Ev::ClipFileChunk{idText(r.get(L("id"))), r.text(L("data"), QString())}; },
     one(C::clipFileChunk)},
    {{"clip.file.done", false, nullptr, false, nullptr},
     [](const Reader& r) -> Opt { return Ev::ClipFileDone{idText(r.get(L("id")))}; }, one(C::clipFileDone)},
    {{"clip.file.pull", false, nullptr, false, nullptr},
     [](const Reader& r) -> Opt { return Ev::ClipFilePull{idText(r.get(L("id")))}; }, one(C::clipFilePull)},

    {{"vitals.sub", false, "vitals", false, fixed<kVitals>}, [](const Reader&) -> Opt { return Ev::VitalsSub{}; },
     one(C::vitalsSub)},
    {{"vitals.unsub", false, "vitals", false, fixed<kVitals>},
     [](const Reader&) -> Opt { return Ev::VitalsUnsub{}; }, one(C::vitalsUnsub)},

    // The handler checks the name before it says anything.
    {{"open", false, "open", false, nullptr},
     [](const Reader& r) -> Opt {
       auto app = r.text(L("app"));
       if (!app) return std::nullopt;
       return Ev::OpenApp{*app};
     },
     one(C::openApp)},

    {{"prox.arm", false, "proximity", false, fixed<kProxArm>},
     [](const Reader& r) -> Opt {
       auto tok = r.text(L("tok"));
       if (!tok) return std::nullopt;
       auto bytes = bytesFromHex(*tok);
       // The empty check is separate because bytesFromHex() accepts empty text and returns empty
       // bytes; without it ProxArm could carry an empty token.
       if (!bytes || bytes->isEmpty()) return std::nullopt;
       // An absent "near" gives -78, and a value outside the range moves to the nearer end: 0
       // becomes -40 and -120 becomes -100.
       const int64_t near = std::clamp<int64_t>(r.integer(L("near"), -78), -100, -40);
       // Has a lower limit only: 5 becomes 10, 600 stays 600, and an absent value gives 30.
       const int64_t grace = std::max<int64_t>(r.integer(L("grace"), 30), 10);
       return Ev::ProxArm{*bytes, near, grace};
     },
     one(C::proxArm)},
    {{"prox.disarm", false, "proximity", false, fixed<kProxOff>},
     [](const Reader&) -> Opt { return Ev::ProxDisarm{}; }, one(C::proxDisarm)},

    {{"ovl.mode", false, "overlay", false,
      [](const InputEvent& e) -> std::optional<QString> { return QStringLiteral("overlay ") + e.as<Ev::OvlMode>().mode; }},
     [](const Reader& r) -> Opt {
       auto m = r.text(L("m"));
       if (!m) return std::nullopt;
       // Only "m" is required. "rf" and "dim" are passed on as sent or take their defaults, while
       // an absent "col" stays nullopt so that the handler can tell it from an empty string.
       return Ev::OvlMode{*m, r.number(L("rf"), 0.12), r.integer(L("dim"), 68), r.text(L("col"))};
     },
     one(C::ovlMode)},
    {{"ovl.move", false, "overlay", false, nullptr},
     [](const Reader& r) -> Opt {
       auto x = r.number(L("x")), y = r.number(L("y"));
       // This tests whether the coordinates are present, not their values, so a point at 0, 0
       // passes. Defaults are avoided here because a missing coordinate would look like a real 0.
       if (!x || !y) return std::nullopt;
       return Ev::OvlMove{*x, *y};
     },
     one(C::ovlMove)},
    {{"ovl.ink", false, "overlay", false, nullptr},
     [](const Reader& r) -> Opt {
       auto p = r.text(L("p"));
       auto x = r.number(L("x")), y = r.number(L("y"));
       if (!p || !x || !y) return std::nullopt;
       return Ev::OvlInk{*p, *x, *y};
     },
     one(C::ovlInk)},
    {{"ovl.clear", false, "overlay", false, fixed<kOvlClear>}, [](const Reader&) -> Opt { return Ev::OvlClear{}; },
     one(C::ovlClear)},
    // Not version-gated, unlike the rest of its family.
    {{"ovl.timer", false, nullptr, false,
      [](const InputEvent& e) -> std::optional<QString> {
        return e.as<Ev::OvlTimer>().on ? QStringLiteral("audience timer") : QStringLiteral("audience timer off");
      }},
     [](const Reader& r) -> Opt {
       // Every member has a default, so a bare "ovl.timer" decodes as timer off, 0 seconds and no
       // warning.
       return Ev::OvlTimer{r.flag(L("on"), false), r.integer(L("secs"), 0), r.flag(L("warn"), false)};
     },
     one(C::ovlTimer)},
    {{"ovl.cursor", false, "overlay", false, nullptr},
     [](const Reader& r) -> Opt {
       auto x = r.number(L("x")), y = r.number(L("y"));
       if (!x || !y) return std::nullopt;
       return Ev::OvlCursor{*x, *y};
     },
     one(C::ovlCursor)},

    {{"tv.sub", false, "tv", false, fixed<kTvOn>},
     [](const Reader& r) -> Opt {
       return Ev::TvSub{r.integer(L("w"), 360), r.integer(L("h"), 480), r.number(L("z"), 2.0),
                        r.text(L("f"), QStringLiteral("auto"))};
     },
     one(C::tvSub)},
    {{"tv.unsub", false, "tv", false, fixed<kTvOff>}, [](const Reader&) -> Opt { return Ev::TvUnsub{}; },
     one(C::tvUnsub)},
    {{"tv.follow", false, "tv", false, nullptr},
     [](const Reader& r) -> Opt { return Ev::TvFollow{r.text(L("f"), QStringLiteral("auto"))}; }, one(C::tvFollow)},
    {{"tv.zoom", false, "tv", false, nullptr}, [](const Reader& r) -> Opt { return Ev::TvZoom{r.number(L("z"), 2.0)}; },
     one(C::tvZoom)},
    // Not version-gated, unlike the rest of its family.
    {{"tv.pan", false, nullptr, false, nullptr},
     [](const Reader& r) -> Opt { return Ev::TvPan{r.number(L("dx"), 0.0), r.number(L("dy"), 0.0)}; },
     one(C::tvPan)},
    {{"tv.point", false, "tv", false, nullptr},
     [](const Reader& r) -> Opt {
       auto x = r.number(L("x")), y = r.number(L("y"));
       if (!x || !y) return std::nullopt;
       // The point itself is required, but a missing "sq" becomes 0, which the receiver cannot
       // tell from a 0 that was sent.
       return Ev::TvPoint{*x, *y, r.integer(L("sq"), 0)};
     },
     one(C::tvPoint)},

    {{"edge.arm", false, "edge", false, nullptr},
     [](const Reader& r) -> Opt { return Ev::EdgeArm{toTextList(r.get(L("sides"))).value_or(QStringList())}; },
     one(C::edgeArm)},
    {{"edge.disarm", false, "edge", false, nullptr}, [](const Reader&) -> Opt { return Ev::EdgeDisarm{}; },
     one(C::edgeDisarm)},
    {{"edge.release", false, "edge", false, nullptr},
     [](const Reader& r) -> Opt { return Ev::EdgeRelease{r.text(L("to"), QString()), r.number(L("y"), 0.0)}; },
     one(C::edgeRelease)},
    {{"edge.enter", false, "edge", false, nullptr},
     [](const Reader& r) -> Opt { return Ev::EdgeEnter{r.text(L("from"), QString()), r.number(L("y"), 0.0)}; },
     one(C::edgeEnter)},

    {{"aud.sub", false, "audio", false, fixed<kAudioOn>}, [](const Reader&) -> Opt { return Ev::AudioSub{}; },
     one(C::audioSub)},
    {{"aud.unsub", false, "audio", false, fixed<kAudioOff>}, [](const Reader&) -> Opt { return Ev::AudioUnsub{}; },
     one(C::audioUnsub)},

    {{"cast.scan.sub", false, "cast", false, fixed<kScanOn>}, [](const Reader&) -> Opt { return Ev::CastScanSub{}; },
     one(C::castScanSub)},
    {{"cast.scan.unsub", false, "cast", false, fixed<kScanOff>},
     [](const Reader&) -> Opt { return Ev::CastScanUnsub{}; }, one(C::castScanUnsub)},
    {{"cast.reach", false, "cast", false, fixed<kReach>},
     [](const Reader& r) -> Opt {
       auto addr = r.text(L("addr"));
       auto port = r.integer(L("port"));
       auto rid = r.text(L("rid"));
       // The presence tests come before the dereferences, and || stops at the first failure, so
       // *port is read only when there is one. "rid" must be a string but may be empty.
       if (!addr || addr->isEmpty() || !port || *port < 1 || *port > 65535 || !rid) return std::nullopt;
       return Ev::CastReach{*addr, *port, *rid};
     },
     one(C::castReach)},
    {{"cast.start", false, "cast", false, fixed<kStart>},
     [](const Reader& r) -> Opt {
       auto rid = r.text(L("rid"));
       const QJsonValue tv = r.get(L("target"));
       if (!rid || !tv.isObject()) return std::nullopt;
       // The target's members are nested one level down, so a second Reader is opened on them.
       // `to` is a named local because `t` refers to it until the event has been built.
       const QJsonObject to = tv.toObject();
       const Reader t{to};
       auto id = t.text(L("id"));
       auto type = t.text(L("type"));
       if (!id || id->isEmpty() || !type) return std::nullopt;
       // `r` reads the request and `t` the target; both are Readers, so swapping them compiles but
       // reads the wrong object. Address, port and display stay optional, whereas audio defaults
       // to on, quality to "auto" and force to off.
       return Ev::CastStart{*rid,
                            *id,
                            *type,
                            t.text(L("addr")),
                            t.integer(L("port")),
                            r.flag(L("audio"), true),
                            r.text(L("quality"), QStringLiteral("auto")),
                            r.text(L("display")),
                            r.flag(L("force"), false)};
     },
     one(C::castStart)},
    // Only a stop for the running session is noted; the handler knows which that is.
    {{"cast.stop", false, "cast", false, nullptr},
     [](const Reader& r) -> Opt {
       auto sid = r.text(L("sid"));
       if (!sid) return std::nullopt;
       return Ev::CastStop{*sid};
     },
     one(C::castStop)},
    {{"cast.pin", false, "cast", false, fixed<kPin>},
     [](const Reader& r) -> Opt {
       auto sid = r.text(L("sid"));
       auto code = r.text(L("code"));
       if (!sid || !code || !isPinCode(*code)) return std::nullopt;
       return Ev::CastPin{*sid, *code};
     },
     one(C::castPin)},
    {{"cast.quality", false, "cast", false, nullptr},
     [](const Reader& r) -> Opt {
       auto sid = r.text(L("sid"));
       if (!sid) return std::nullopt;
       // A missing quality means "auto", but a missing maxRung stays nullopt, so "no limit sent"
       // remains distinct from any text.
       return Ev::CastQuality{*sid, r.text(L("quality"), QStringLiteral("auto")), r.text(L("maxRung"))};
     },
     one(C::castQuality)},
    {{"cast.volume", false, "cast", false, nullptr},
     [](const Reader& r) -> Opt {
       auto sid = r.text(L("sid"));
       auto level = r.number(L("level"));
       if (!sid || !level) return std::nullopt;
       // A level out of range is corrected, not refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
       // Since toNumber() accepts booleans, true gives full volume.
       return Ev::CastVolume{*sid, std::clamp(*level, 0.0, 1.0)};
     },
     one(C::castVolume)},
    {{"cast.display", false, "cast", false, nullptr},
     [](const Reader& r) -> Opt {
       auto sid = r.text(L("sid"));
       auto id = r.text(L("id"));
       if (!sid || !id) return std::nullopt;
       return Ev::CastDisplay{*sid, *id};
     },
     one(C::castDisplay)},
    {{"cast.sig", false, "cast", false, nullptr},
     [](const Reader& r) -> Opt {
       auto sid = r.text(L("sid")), token = r.text(L("token")), kind = r.text(L("kind"));
       const QJsonValue data = r.get(L("data"));
       // "data" only has to be an object; its members are handed on unexamined, for the handler to
       // check according to `kind`.
       if (!sid || !token || !kind || !data.isObject()) return std::nullopt;
       return Ev::CastSig{*sid, *token, *kind, data.toObject()};
     },
     one(C::castSig)},

    {{"perm.fix", false, nullptr, false, nullptr},
     [](const Reader& r) -> Opt {
       auto id = r.text(L("id"));
       if (!id) return std::nullopt;
       return Ev::PermFix{*id};
     },
     one(C::permFix)},
};

// Built on the first call, which C++ makes thread-safe for a function-local static, and only read
// afterwards, so parse() can run on any thread. Wire names must be unique: insert() replaces an
// earlier entry, so of two rows with one name the later would win.
const QHash<QString, const Row*>& rowsByWireName() {
  static const QHash<QString, const Row*> table = [] {
    QHash<QString, const Row*> t;
    for (const Row& row : kRows) t.insert(QString::fromLatin1(row.info.wireName), &row);
    return t;
  }();
  return table;
}

// Indexed by the numeric value of Case, which is also the variant's index. Slots start as null and
// are filled from `kinds`, so each case has to appear in some row before messageInfo() may be
// asked about it.
const std::array<const Row*, InputEvent::caseCount>& rowsByCase() {
  static const std::array<const Row*, InputEvent::caseCount> table = [] {
    std::array<const Row*, InputEvent::caseCount> t{};
    for (const Row& row : kRows) {
      for (int i = 0; i < row.kindCount; ++i) t[size_t(row.kinds[size_t(i)])] = &row;
    }
    return t;
  }();
  return table;
}

}  // namespace

// Does not test the slot for null and relies on kRows covering all cases. The reference points
// into kRows and stays valid for the life of the process.
const MessageInfo& messageInfo(InputEvent::Case kind) { return rowsByCase()[size_t(kind)]->info; }

std::optional<InputEvent> InputEvent::parse(QByteArrayView bytes) {
  QJsonParseError err{};
  // fromRawData() wraps the caller's bytes without copying them, so they must stay valid and
  // unchanged while the text is parsed.
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), bytes.size()), &err);
  // Valid JSON is not enough: fromJson() also accepts an array at the top level, which has no "t"
  // to look up.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject obj = doc.object();
  const QJsonValue t = obj.value(L("t"));
  if (!t.isString()) return std::nullopt;
  const auto& table = rowsByWireName();
  const auto it = table.constFind(t.toString());
  if (it == table.constEnd()) return std::nullopt;
  // `obj` lives until the decoder has returned, which the Reader's reference needs. The decoder
  // may still refuse the message, and its nullopt is passed on unchanged.
  return (*it)->decode(Reader{obj});
}

// Both keyChar and keyNamed give "key", so the name does not lead back to a single case.
const char* InputEvent::typeName(Case c) { return messageInfo(c).wireName; }
