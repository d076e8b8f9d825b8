// Decoding a pointer move, the most frequent phone message, against a bare JSON parse of the same bytes.
#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "protocol/input_event.h"

namespace {
// Both move benchmarks read these same bytes, so the gap between their times comes from the
// decoder and not from the input.
const QByteArray kMove = R"({"t":"mm","dx":-3,"dy":7,"mods":0})";

void BM_BareJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    QJsonDocument doc = QJsonDocument::fromJson(kMove);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BareJsonParse);

void BM_InputEventParseMove(benchmark::State& state) {
  for (auto _ : state) {
    auto ev = InputEvent::parse(kMove);
    // The empty check comes first so that kind() is not called on a failed parse. An error marks
    // the run as failed instead of reporting a time for work that was not done.
    if (!ev || ev->kind() != InputEvent::Case::mouseMove) state.SkipWithError("did not decode");
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_InputEventParseMove);

void BM_InputEventParseCastStart(benchmark::State& state) {
  // The two adjacent literals join into one JSON object, built before the loop so that its
  // construction is not timed.
  const QByteArray msg =
      R"({"t":"cast.start","rid":"r1","target":{"id":"tv-1","type":"cast","addr":"10.0.0.2","port":8009},)"
      R"("audio":true,"quality":"auto","force":false})";
  for (auto _ : state) {
    auto ev = InputEvent::parse(msg);
    if (!ev) state.SkipWithError("did not decode");
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_InputEventParseCastStart);
}  // namespace

BENCHMARK_MAIN();
