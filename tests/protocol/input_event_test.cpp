/*
 * Feeds literal JSON lines to InputEvent::parse and compares each result with the event it should
 * give, or with no event. Most tests are tables handed to check(); the later ones also look into
 * single results through kind, as and getIf, and the last calls bytesFromHex directly. Two
 * outcomes of bad input run through the tables: a wrong or missing member that has a default still
 * yields an event, while one the event cannot do without yields none. The tests share no mutable
 * state, so their order does not matter.
 */
#include "protocol/input_event.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <limits>
#include <set>
#include <string>
#include <vector>

using Ev = InputEvent;

// GoogleTest finds this by argument-dependent lookup, so it must stand beside InputEvent and not
// in the unnamed namespace below. The case number is printed because KeyChar and KeyNamed share
// the type name "key". Field values are not shown; the JSON traced by check() identifies the row.
void PrintTo(const InputEvent& ev, std::ostream* os) {
  *os << "InputEvent(" << InputEvent::typeName(ev.kind()) << ", case " << static_cast<int>(ev.kind()) << ")";
}

namespace {

// One input line and its expected result; a want without a value means parse must give no event.
// The string is built from a C literal, so a NUL byte inside it would cut the input short.
struct Row {
  std::string json;
  std::optional<InputEvent> want;
};

// Both ends of the range are sent as digits in an mm row. They catch a detour through double,
// which would turn 9223372036854775807 into 9223372036854775808.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A malformed literal gives an empty object here, not an error, so a typo shows up only as a
// mismatch in the row that uses it.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

// Runs the rows in order and stops at the first one whose outcome is of the wrong kind; rows with
// merely different events are reported and the loop goes on.
void check(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    // The length is passed explicitly, so the bytes reach the parser as they are, including the
    // invalid UTF-8 row and the empty one.
    const auto got = InputEvent::parse(QByteArrayView(r.json.data(), qsizetype(r.json.size())));
    // This has to be an ASSERT: past it, a value in got guarantees one in want, which the
    // dereference below relies on.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *r.want);
    }
  }
}

const std::nullopt_t none = std::nullopt;

}  // namespace

// Even a type with defaults for everything gives no event unless the input is one complete JSON
// object whose "t" is exactly a known name. Case and spaces count: "Ping", " ping" and the key "T"
// all fail. The 0xff row is an ordinary literal because a raw one would keep the escape as four
// characters.
TEST(InputEventParse, RejectsWhatIsNotAMessage) {
  check({
      {"", none},
      {"{}", none},
      {"[]", none},
      {R"([{"t":"ping"}])", none},
      {R"("ping")", none},
      {"3", none},
      {"null", none},
      {"{\"t\":\"ping\"", none},
      {R"({"t":"ping"} {"t":"ping"})", none},
      {"{\"t\":\"ping\",\"x\":\"\xff\"}", none},  // invalid UTF-8
      {R"({"t":7})", none},
      {R"({"t":null})", none},
      {R"({"t":["ping"]})", none},
      {R"({"t":"Ping"})", none},
      {R"({"t":" ping"})", none},
      {R"({"t":"pair.begin"})", none},
      {R"({"t":"ql.conf"})", none},
      {R"({"t":"unknown.thing"})", none},
      {R"({"T":"ping"})", none},
  });
}

// Every type name with its minimal members, so a typo in the type table shows up here.
TEST(InputEventParse, EveryTypeDecodesWithDefaults) {
  // Defaults are spelled out instead of written as Ev::Hello{}, so a changed default fails here.
  // Rows such as cc, open and ovl.move carry more than "t" because they give no event without
  // usable values for those members. The 51 rows match the 51 names counted in
  // CaseTagsMatchTheirTypes, but nothing links the two: a new type needs a row here and a higher
  // number there.
  check({
      {R"({"t":"hello"})", Ev::Hello{"iPhone", 1}},
      {R"({"t":"ping"})", Ev::Ping{}},
      {R"({"t":"key","k":"return"})", Ev::KeyNamed{"return", 0}},
      {R"({"t":"text"})", Ev::Text{"", 0}},
      {R"({"t":"mod"})", Ev::Modifier{0, false}},
      {R"({"t":"mm"})", Ev::MouseMove{0, 0, 0}},
      {R"({"t":"mb"})", Ev::MouseButton{0, false, 0}},
      {R"({"t":"mc"})", Ev::MouseClick{0, 0}},
      {R"({"t":"sc"})", Ev::Scroll{0, 0, 0}},
      {R"({"t":"zoom"})", Ev::Zoom{0}},
      {R"({"t":"cc","u":"play"})", Ev::Consumer{"play"}},
      {R"({"t":"clip.set","s":"hi"})", Ev::ClipSet{"hi"}},
      {R"({"t":"clip.get"})", Ev::ClipGet{std::nullopt}},
      {R"({"t":"clip.file.push"})", Ev::ClipFilePush{"", "", 0}},
      {R"({"t":"clip.file.chunk"})", Ev::ClipFileChunk{"", ""}},
      {R"({"t":"clip.file.done"})", Ev::ClipFileDone{""}},
      {R"({"t":"clip.file.pull"})", Ev::ClipFilePull{""}},
      {R"({"t":"vitals.sub"})", Ev::VitalsSub{}},
      {R"({"t":"vitals.unsub"})", Ev::VitalsUnsub{}},
      {R"({"t":"open","app":"Terminal"})", Ev::OpenApp{"Terminal"}},
      {R"({"t":"prox.arm","tok":"ff"})", Ev::ProxArm{QByteArray("\xff"), -78, 30}},
      {R"({"t":"prox.disarm"})", Ev::ProxDisarm{}},
      {R"({"t":"ovl.mode","m":"spot"})", Ev::OvlMode{"spot", 0.12, 68, std::nullopt}},
      {R"({"t":"ovl.move","x":0.5,"y":1})", Ev::OvlMove{0.5, 1.0}},
      {R"({"t":"ovl.ink","p":"down","x":0,"y":0.25})", Ev::OvlInk{"down", 0.0, 0.25}},
      {R"({"t":"ovl.clear"})", Ev::OvlClear{}},
      {R"({"t":"ovl.timer"})", Ev::OvlTimer{false, 0, false}},
      {R"({"t":"ovl.cursor","x":0.1,"y":0.2})", Ev::OvlCursor{0.1, 0.2}},
      {R"({"t":"tv.sub"})", Ev::TvSub{360, 480, 2.0, "auto"}},
      {R"({"t":"tv.unsub"})", Ev::TvUnsub{}},
      {R"({"t":"tv.follow"})", Ev::TvFollow{"auto"}},
      {R"({"t":"tv.zoom"})", Ev::TvZoom{2.0}},
      {R"({"t":"tv.pan"})", Ev::TvPan{0.0, 0.0}},
      {R"({"t":"tv.point","x":3,"y":4})", Ev::TvPoint{3.0, 4.0, 0}},
      {R"({"t":"edge.arm"})", Ev::EdgeArm{{}}},
      {R"({"t":"edge.disarm"})", Ev::EdgeDisarm{}},
      {R"({"t":"edge.release"})", Ev::EdgeRelease{"", 0.0}},
      {R"({"t":"edge.enter"})", Ev::EdgeEnter{"", 0.0}},
      {R"({"t":"aud.sub"})", Ev::AudioSub{}},
      {R"({"t":"aud.unsub"})", Ev::AudioUnsub{}},
      {R"({"t":"cast.scan.sub"})", Ev::CastScanSub{}},
      {R"({"t":"cast.scan.unsub"})", Ev::CastScanUnsub{}},
      {R"({"t":"cast.reach","addr":"10.0.0.2","port":8009,"rid":"r1"})", Ev::CastReach{"10.0.0.2", 8009, "r1"}},
      {R"({"t":"cast.start","rid":"r","target":{"id":"tv1","type":"cast"}})",
       Ev::CastStart{"r", "tv1", "cast", std::nullopt, std::nullopt, true, "auto", std::nullopt, false}},
      {R"({"t":"cast.stop","sid":"s"})", Ev::CastStop{"s"}},
      {R"({"t":"cast.pin","sid":"s","code":"1234"})", Ev::CastPin{"s", "1234"}},
      {R"({"t":"cast.quality","sid":"s"})", Ev::CastQuality{"s", "auto", std::nullopt}},
      {R"({"t":"cast.volume","sid":"s","level":0.5})", Ev::CastVolume{"s", 0.5}},
      {R"({"t":"cast.display","sid":"s","id":"d2"})", Ev::CastDisplay{"s", "d2"}},
      {R"({"t":"cast.sig","sid":"s","token":"k","kind":"offer","data":{"sdp":"v=0","n":[1]}})",
       Ev::CastSig{"s", "k", "offer", obj(R"({"sdp":"v=0","n":[1]})")}},
      {R"({"t":"perm.fix","id":"acc"})", Ev::PermFix{"acc"}},
  });
}

// The exact-conversion rules, shown on members of each field type.
TEST(InputEventParse, ConvertsMembersExactly) {
  // Members are judged one by one: with dx 4 and dy 2.5, dx is kept and dy falls back to 0. Range
  // is checked before conversion to an integer, so -9.3e18, just below the int64_t minimum of
  // about -9.22e18, also gives the default and does not wrap. For hello, "v":false is the telling
  // boolean row, since true gives 1, which is the default as well. The same wrong type costs more
  // where a member is required: a string x drops the whole ovl.move.
  check({
      // integer: whole numbers in any notation, booleans; fractions, strings, null and out-of-range are wrong.
      {R"({"t":"hello","v":2.0})", Ev::Hello{"iPhone", 2}},
      {R"({"t":"hello","v":3e0})", Ev::Hello{"iPhone", 3}},
      {R"({"t":"hello","v":"2"})", Ev::Hello{"iPhone", 1}},
      {R"({"t":"hello","v":null})", Ev::Hello{"iPhone", 1}},
      {R"({"t":"hello","v":true})", Ev::Hello{"iPhone", 1}},
      {R"({"t":"hello","v":false})", Ev::Hello{"iPhone", 0}},
      {R"({"t":"mm","dx":4,"dy":2.5})", Ev::MouseMove{4, 0, 0}},
      {R"({"t":"mm","dx":-7,"dy":1e2})", Ev::MouseMove{-7, 100, 0}},
      {R"({"t":"mm","dx":9223372036854775807,"dy":-9223372036854775808})", Ev::MouseMove{kMax, kMin, 0}},
      {R"({"t":"mm","dx":9223372036854775808,"dy":1e300})", Ev::MouseMove{0, 0, 0}},
      {R"({"t":"mm","dx":-1e300,"dy":-9.3e18})", Ev::MouseMove{0, 0, 0}},
      {R"({"t":"mm","dx":1e-300,"dy":4.000001})", Ev::MouseMove{0, 0, 0}},
      {R"({"t":"mm","dx":[1],"dy":{"v":1}})", Ev::MouseMove{0, 0, 0}},
      // A number too large for a double is not JSON the parser accepts: the whole line is dropped.
      {R"({"t":"mm","dx":1e400})", none},
      // mods: read for every type, kept by the input cases only.
      {R"({"t":"mm","mods":3.5})", Ev::MouseMove{0, 0, 0}},
      {R"({"t":"mm","mods":"3"})", Ev::MouseMove{0, 0, 0}},
      {R"({"t":"mm","mods":true})", Ev::MouseMove{0, 0, 1}},
      {R"({"t":"sc","dx":1,"dy":-2,"mods":6})", Ev::Scroll{1, -2, 6}},
      {R"({"t":"mc","b":1,"mods":8})", Ev::MouseClick{1, 8}},
      {R"({"t":"text","s":"x","mods":5})", Ev::Text{"x", 0}},
      // flag: booleans and the numbers 1 and 0 only.
      {R"({"t":"mb","b":1,"down":1})", Ev::MouseButton{1, true, 0}},
      {R"({"t":"mb","down":1.0,"mods":2})", Ev::MouseButton{0, true, 2}},
      {R"({"t":"mb","down":2})", Ev::MouseButton{0, false, 0}},
      {R"({"t":"mb","down":"true"})", Ev::MouseButton{0, false, 0}},
      {R"({"t":"mod","b":4,"down":true})", Ev::Modifier{4, true}},
      {R"({"t":"ovl.timer","on":1,"secs":300,"warn":0})", Ev::OvlTimer{true, 300, false}},
      {R"({"t":"cast.start","rid":"r","target":{"id":"a","type":"b"},"audio":0,"force":1})",
       Ev::CastStart{"r", "a", "b", std::nullopt, std::nullopt, false, "auto", std::nullopt, true}},
      // text: strings only; a number is not read as text.
      {R"({"t":"hello","name":5})", Ev::Hello{"iPhone", 1}},
      {R"({"t":"hello","name":"Ana's phone ✓","v":2})", Ev::Hello{"Ana's phone ✓", 2}},
      {R"({"t":"text","s":"a\nb\u00e9","del":2})", Ev::Text{"a\nbé", 2}},
      {R"({"t":"cc","u":7})", none},
      {R"({"t":"clip.set"})", none},
      {R"({"t":"clip.set","s":""})", Ev::ClipSet{""}},
      {R"({"t":"open","app":null})", none},
      // number: any number, booleans as 1 and 0.
      {R"({"t":"ovl.move","x":true,"y":-0.5})", Ev::OvlMove{1.0, -0.5}},
      {R"({"t":"ovl.move","x":"0.5","y":0.5})", none},
      {R"({"t":"ovl.move","x":0.5})", none},
      {R"({"t":"ovl.ink","x":0.5,"y":0.5})", none},
      {R"({"t":"ovl.cursor","x":1e300,"y":0})", Ev::OvlCursor{1e300, 0.0}},
      {R"({"t":"tv.sub","w":720,"h":1280.0,"z":1,"f":"caret"})", Ev::TvSub{720, 1280, 1.0, "caret"}},
      {R"({"t":"tv.sub","w":"720","z":"3","f":3})", Ev::TvSub{360, 480, 2.0, "auto"}},
      {R"({"t":"tv.point","x":1,"y":2,"sq":"9"})", Ev::TvPoint{1.0, 2.0, 0}},
      {R"({"t":"tv.point","x":1,"y":2,"sq":41})", Ev::TvPoint{1.0, 2.0, 41}},
      {R"({"t":"tv.pan","dx":-0.25,"dy":"1"})", Ev::TvPan{-0.25, 0.0}},
      // text list: all strings, else the default as a whole.
      {R"({"t":"edge.arm","sides":["left","right"]})", Ev::EdgeArm{{"left", "right"}}},
      {R"({"t":"edge.arm","sides":["left",1]})", Ev::EdgeArm{{}}},
      {R"({"t":"edge.arm","sides":"left"})", Ev::EdgeArm{{}}},
      // object: only an object.
      {R"({"t":"cast.sig","sid":"s","token":"k","kind":"ice","data":[1]})", none},
      {R"({"t":"cast.sig","sid":"s","token":"k","kind":"ice"})", none},
      {R"({"t":"cast.sig","sid":"s","token":"k","data":{}})", none},
      // optional fields: no value when missing or of the wrong type.
      {R"({"t":"ovl.mode","m":"dim","rf":0.3,"dim":40,"col":"#fff"})", Ev::OvlMode{"dim", 0.3, 40, "#fff"}},
      {R"({"t":"ovl.mode","m":"dim","rf":"x","dim":40.5,"col":1})", Ev::OvlMode{"dim", 0.12, 68, std::nullopt}},
      {R"({"t":"ovl.mode","rf":0.3})", none},
      {R"({"t":"clip.get","id":"3"})", Ev::ClipGet{std::nullopt}},
      {R"({"t":"clip.get","id":3.0})", Ev::ClipGet{3}},
      {R"({"t":"clip.get","id":-12})", Ev::ClipGet{-12}},
      {R"({"t":"cast.quality","sid":"s","quality":"high","maxRung":"720p"})", Ev::CastQuality{"s", "high", "720p"}},
      {R"({"t":"cast.quality","sid":"s","quality":2,"maxRung":false})", Ev::CastQuality{"s", "auto", std::nullopt}},
      {R"({"t":"cast.quality","quality":"high"})", none},
      // Members the vocabulary does not name change nothing.
      {R"({"t":"zoom","d":-3,"x":{"deep":[1,2,{"a":null}]},"mods":"?","extra":true})", Ev::Zoom{-3}},
      {R"({"extra":1,"t":"ping","ql":"x"})", Ev::Ping{}},
  });
}

// A non-empty string in "c" wins over "k", and is kept whole even when it holds several
// characters. An empty or non-string "c" counts as absent, so {"c":5,"k":"tab"} becomes KeyNamed.
// "k" may be empty but must be a string; with neither usable there is no event.
TEST(InputEventParse, KeySplitsIntoCharacterAndNamedCases) {
  check({
      {R"({"t":"key","c":"a","k":"return","mods":2})", Ev::KeyChar{"a", 2}},
      {R"({"t":"key","c":"é😀"})", Ev::KeyChar{"é😀", 0}},
      {R"({"t":"key","c":"","k":"tab"})", Ev::KeyNamed{"tab", 0}},
      {R"({"t":"key","c":5,"k":"tab","mods":1})", Ev::KeyNamed{"tab", 1}},
      {R"({"t":"key","k":""})", Ev::KeyNamed{"", 0}},
      {R"({"t":"key"})", none},
      {R"({"t":"key","c":""})", none},
      {R"({"t":"key","c":"","k":3})", none},
  });
}

// Out-of-range values are either clamped or refused: near -120 becomes -100 and level 1.7 becomes
// 1, but port 65536 drops a cast.reach. The port inside a cast.start target has no such range
// check, so 70000 passes through. A wrong type is not clamped; grace "45" gives the default 30.
// Expected tokens are built with an explicit length because a C string would end at a zero byte.
TEST(InputEventParse, AppliesLimitsAndValidityChecks) {
  check({
      // prox.arm: hex token required and non-empty; near clamped to -100..-40; grace at least 10.
      {R"({"t":"prox.arm","tok":"0a1B"})", Ev::ProxArm{QByteArray("\x0a\x1b", 2), -78, 30}},
      {R"({"t":"prox.arm","tok":"00","near":-120,"grace":3})", Ev::ProxArm{QByteArray(1, '\0'), -100, 10}},
      {R"({"t":"prox.arm","tok":"00","near":-10,"grace":"45"})", Ev::ProxArm{QByteArray(1, '\0'), -40, 30}},
      {R"({"t":"prox.arm","tok":"00","near":-9223372036854775808,"grace":9223372036854775807})",
       Ev::ProxArm{QByteArray(1, '\0'), -100, kMax}},
      {R"({"t":"prox.arm","tok":"00","near":-60,"grace":-5})", Ev::ProxArm{QByteArray(1, '\0'), -60, 10}},
      {R"({"t":"prox.arm","tok":""})", none},
      {R"({"t":"prox.arm","tok":"abc"})", none},
      {R"({"t":"prox.arm","tok":"0g"})", none},
      {R"({"t":"prox.arm","tok":1234})", none},
      {R"({"t":"prox.arm"})", none},
      // cast.reach: non-empty address, port 1..65535, rid present (may be empty).
      {R"({"t":"cast.reach","addr":"h","port":65535,"rid":""})", Ev::CastReach{"h", 65535, ""}},
      {R"({"t":"cast.reach","addr":"h","port":1,"rid":"x"})", Ev::CastReach{"h", 1, "x"}},
      {R"({"t":"cast.reach","addr":"h","port":0,"rid":"x"})", none},
      {R"({"t":"cast.reach","addr":"h","port":65536,"rid":"x"})", none},
      {R"({"t":"cast.reach","addr":"h","port":-8009,"rid":"x"})", none},
      {R"({"t":"cast.reach","addr":"h","port":"8009","rid":"x"})", none},
      {R"({"t":"cast.reach","addr":"","port":8009,"rid":"x"})", none},
      {R"({"t":"cast.reach","addr":"h","port":8009})", none},
      // cast.start: the target fields come from "target"; top-level addr and port are not read.
      {R"({"t":"cast.start","rid":"r","target":{"id":"t","type":"","addr":"10.1.1.1","port":70000},)"
       R"("audio":false,"quality":"low","display":"2","force":true,"addr":"x","port":1})",
       Ev::CastStart{"r", "t", "", "10.1.1.1", 70000, false, "low", "2", true}},
      {R"({"t":"cast.start","rid":"r","target":{"id":"t","type":"c","addr":4,"port":"8009"},"display":2})",
       Ev::CastStart{"r", "t", "c", std::nullopt, std::nullopt, true, "auto", std::nullopt, false}},
      {R"({"t":"cast.start","rid":"r","target":{"id":"t"}})", none},
      {R"({"t":"cast.start","rid":"r","target":{"id":"","type":"c"}})", none},
      {R"({"t":"cast.start","rid":"r","target":"t"})", none},
      {R"({"t":"cast.start","rid":"r","id":"t","type":"c"})", none},
      {R"({"t":"cast.start","target":{"id":"t","type":"c"}})", none},
      // cast.pin: 1 to 8 ASCII digits.
      {R"({"t":"cast.pin","sid":"s","code":"12345678"})", Ev::CastPin{"s", "12345678"}},
      {R"({"t":"cast.pin","sid":"s","code":"0"})", Ev::CastPin{"s", "0"}},
      {R"({"t":"cast.pin","sid":"s","code":"123456789"})", none},
      {R"({"t":"cast.pin","sid":"s","code":""})", none},
      {R"({"t":"cast.pin","sid":"s","code":"12a4"})", none},
      {R"({"t":"cast.pin","sid":"s","code":"-123"})", none},
      {R"({"t":"cast.pin","sid":"s","code":"12 4"})", none},
      {R"({"t":"cast.pin","sid":"s","code":"１２３４"})", none},
      {R"({"t":"cast.pin","sid":"s","code":"123\n"})", none},
      {R"({"t":"cast.pin","sid":"s","code":1234})", none},
      {R"({"t":"cast.pin","code":"1234"})", none},
      // cast.volume: level required, clamped to 0..1.
      {R"({"t":"cast.volume","sid":"s","level":1.7})", Ev::CastVolume{"s", 1.0}},
      {R"({"t":"cast.volume","sid":"s","level":-0.2})", Ev::CastVolume{"s", 0.0}},
      {R"({"t":"cast.volume","sid":"s","level":true})", Ev::CastVolume{"s", 1.0}},
      {R"({"t":"cast.volume","sid":"s","level":"0.5"})", none},
      {R"({"t":"cast.volume","sid":"s"})", none},
  });
}

// Strings are kept character for character, so "00" and the trailing space in "x-7 " survive,
// while the number 7 and the string "7" give the same id. 9007199254740993 is 2^53 + 1, which a
// double cannot hold; reading it as one would give an id ending in 992.
TEST(InputEventParse, ClipFileIdIsTheTextOfStringOrInteger) {
  check({
      {R"({"t":"clip.file.push","id":7,"name":"a.txt","size":12})", Ev::ClipFilePush{"7", "a.txt", 12}},
      {R"({"t":"clip.file.push","id":"x-7 ","name":3,"size":"12"})", Ev::ClipFilePush{"x-7 ", "", 0}},
      {R"({"t":"clip.file.push","id":-42,"size":1e3})", Ev::ClipFilePush{"-42", "", 1000}},
      {R"({"t":"clip.file.chunk","id":9007199254740993,"data":"AAAA"})", Ev::ClipFileChunk{"9007199254740993", "AAAA"}},
      {R"({"t":"clip.file.chunk","id":"7","data":5})", Ev::ClipFileChunk{"7", ""}},
      {R"({"t":"clip.file.done","id":3.0})", Ev::ClipFileDone{"3"}},
      {R"({"t":"clip.file.pull","id":"00"})", Ev::ClipFilePull{"00"}},
  });
  // Ids of other kinds are never sent; they still decode, and distinct values stay distinct.
  const auto a = Ev::parse(R"({"t":"clip.file.done","id":2.5})");
  const auto b = Ev::parse(R"({"t":"clip.file.done","id":true})");
  const auto c = Ev::parse(R"({"t":"clip.file.done","id":[1]})");
  // Stops the test before the dereferences below if one of the three did not decode.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->as<Ev::ClipFileDone>().id, "2.5");
  // Only the difference is checked, so the exact text chosen for a boolean or an array may change.
  EXPECT_NE(b->as<Ev::ClipFileDone>().id, c->as<Ev::ClipFileDone>().id);
}

// kind() must agree with the type actually held, both for a parsed event and for one built
// directly from a case's struct.
TEST(InputEventParse, CaseTagsMatchTheirTypes) {
  const auto mm = Ev::parse(R"({"t":"mm","dx":1,"dy":2})");
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->kind(), Ev::Case::mouseMove);
  EXPECT_STREQ(Ev::typeName(mm->kind()), "mm");
  EXPECT_EQ(mm->as<Ev::MouseMove>().dy, 2);
  // Asking for another case gives null, even though Scroll takes the same three integers as
  // MouseMove: the type decides, not the layout.
  EXPECT_EQ(mm->getIf<Ev::Scroll>(), nullptr);
  EXPECT_EQ(Ev(Ev::CastScanUnsub{}).kind(), Ev::Case::castScanUnsub);
  EXPECT_EQ(Ev(Ev::Hello{}).kind(), Ev::Case::hello);
  EXPECT_EQ(Ev(Ev::PermFix{}).kind(), Ev::Case::permFix);
  EXPECT_EQ(Ev(Ev::Ping{}).kind(), Ev::Case::ping);
  // Every case but the two key cases names a distinct type.
  std::set<std::string> names;
  // Relies on the cases being numbered from 0 without gaps. The set drops repeats, so the shared
  // name "key" counts once.
  for (int i = 0; i < Ev::caseCount; ++i) names.insert(Ev::typeName(static_cast<Ev::Case>(i)));
  // Two cases given the same name by mistake make the set smaller and fail here; adding a type
  // means raising the number.
  EXPECT_EQ(names.size(), 51u);
}

// Empty input is a success with no bytes, not a failure; prox.arm refuses an empty token as a rule
// of its own.
TEST(BytesFromHex, DecodesPairsOfDigits) {
  EXPECT_EQ(bytesFromHex(u""), QByteArray());
  EXPECT_EQ(bytesFromHex(u"0a1B"), QByteArray("\x0a\x1b", 2));
  // The length is given because the last byte is zero and would otherwise end the array after two
  // bytes.
  EXPECT_EQ(bytesFromHex(u"FFfe00"), QByteArray("\xff\xfe\x00", 3));
  EXPECT_EQ(bytesFromHex(u"０ａ１Ｂ"), QByteArray("\x0a\x1b", 2));  // full-width forms
  EXPECT_EQ(bytesFromHex(u"0ｆ"), QByteArray("\x0f", 1));
  // Odd lengths fail, as does a bad digit in either half of a pair. ':' follows '9' and '@'
  // precedes 'A' in ASCII, so those two catch range checks that are off by one. "0x0a" has an even
  // length and so must fail on its 'x'; neither a prefix nor white space is skipped.
  for (const char16_t* bad : {u"a", u"abc", u"0g", u"g0", u" 0a", u"0x0a", u"ｇ0", u"0:", u"@0", u"0a\n"})
    EXPECT_FALSE(bytesFromHex(bad).has_value()) << QString::fromUtf16(bad).toStdString();
}
