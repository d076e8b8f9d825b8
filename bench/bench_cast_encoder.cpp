// The direct cast's video path against ffmpeg, side by side on one private Xvfb 1920x1080 display while a
// painter keeps part of the screen changing: the X11 grab, BGRA to I420 and libx264 to the Annex-B access
// unit at 30 fps, against `ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency` at the
// same size, rate, bitrate and GOP. Prints one JSON object: per round, CPU time per frame and frames per
// second of each, and for the host the time from a grab to its access unit (median, p99).
//   bench_cast_encoder [seconds per run] [rounds]
//   bench_cast_encoder paint <seconds>     (the painter, run as a child on $DISPLAY)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/scheduler.h"
#include "cast/direct/cast_encoder.h"
#include "platform/desktop.h"
#include "platform/screen_grabber.h"
#include "support/xvfb.h"
#include "bench_util.h"

#include <X11/Xlib.h>

// Handed on to each child; the painter finds its display through DISPLAY in it.
extern char** environ;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kGop = 60;
constexpr int64_t kBitrate = 8'000'000;

// A desktop-like screen: three windows of text lines on a dark backdrop, and a 720x360 "video" area plus
// a moving text line that change 60 times a second.
int paint(double seconds) {
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const Window root = DefaultRootWindow(dpy);
  const int scr = DefaultScreen(dpy);
  // The still part is drawn off screen once and becomes the root background, so the server
  // repaints it without the painter's help.
  Pixmap desk = XCreatePixmap(dpy, root, kW, kH, DefaultDepth(dpy, scr));
  GC gc = XCreateGC(dpy, desk, 0, nullptr);
  XSetForeground(dpy, gc, 0x1d2b3a);
  XFillRectangle(dpy, desk, gc, 0, 0, kW, kH);
  const struct {
    int x, y, w, h;
    unsigned long paper, ink;
  } windows[] = {{60, 60, 900, 960, 0xfafafa, 0x202020},
                 {980, 60, 880, 640, 0x272822, 0xe6db74},
                 {980, 720, 880, 300, 0xeef4ff, 0x1040a0}};
  for (const auto& w : windows) {
    XSetForeground(dpy, gc, w.paper);
    XFillRectangle(dpy, desk, gc, w.x, w.y, w.w, w.h);
    XSetForeground(dpy, gc, w.ink);
    // Baselines start 18 px below the window's top and step by 15, stopping short of its bottom
    // edge: the first window runs from 78 to 1008, which is 63 lines.
    for (int line = 0, y = w.y + 18; y < w.y + w.h - 4; y += 15, ++line) {
      const std::string text = std::to_string(line) + ": int frames = encoder.submit(picture, pts + " +
                               std::to_string(line * 33) + "); // keep the receiver fed";
      XDrawString(dpy, desk, gc, w.x + 8, y, text.c_str(), int(text.size()));
    }
  }
  XSetWindowBackgroundPixmap(dpy, root, desk);
  XClearWindow(dpy, root);
  // The server keeps its own hold on a background pixmap, so the client can free it at once.
  XFreePixmap(dpy, desk);
  XFreeGC(dpy, gc);
  gc = XCreateGC(dpy, root, 0, nullptr);
  // Draws through any child windows of the root, so the changes show even where one covers it.
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
    // Eight 80x45 blocks, each 45 px below the last, fill the 360 px height. They move 4 px a pass
    // and wrap after 640, so the pattern of positions repeats every 160 passes.
    for (int b = 0; b < 8; ++b) {
      XSetForeground(dpy, gc, ((i * 13 + b * 40) & 0xff) << 16 | ((i * 7 + b * 90) & 0xff) << 8 | ((b * 31) & 0xff));
      XFillRectangle(dpy, root, gc, 120 + ((i * 4 + b * 80) % 640), 300 + b * 45, 80, 45);
    }
    const std::string line = "frame " + std::to_string(i) + " - the quick brown fox jumps over the lazy dog";
    XSetForeground(dpy, gc, 0x202020);
    // Wipes the strip first; the text shifts a pixel each pass and would otherwise smear over the
    // old glyphs.
    XFillRectangle(dpy, root, gc, 1000, 800, 600, 20);
    XSetForeground(dpy, gc, 0xf0f0f0);
    XDrawString(dpy, root, gc, 1000 + int(i % 200), 815, line.c_str(), int(line.size()));
    // Without the flush the requests would wait in Xlib's buffer and the screen would change in
    // clumps.
    XFlush(dpy);
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  }
  XCloseDisplay(dpy);
  return 0;
}

// Starts a program found through PATH and returns its pid, or -1 on failure. The caller has to
// wait for the child. With stderrPath, the child's stderr goes to that file, emptied first.
pid_t spawn(const std::vector<std::string>& args, const char* stderrPath = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stderrPath) posix_spawn_file_actions_addopen(&fa, 2, stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A run that failed stays all zeros. Only host() fills the two latency fields.
struct Result {
  size_t frames = 0;
  double fps = 0, cpuMsPerFrame = 0, medianMs = 0, p99Ms = 0;
};

// Grabbed frames go from the stream's handler into the encoder, which answers through
// onAccessUnit. Both callbacks run while this thread sleeps, so what they share with it is under
// the mutex or atomic.
Result host(double seconds) {
  CastEncoder enc(kW, kH, false, kBitrate, kFps);
  std::mutex mu;
  std::vector<double> latencies;  // ms from grab to access unit
  std::vector<int64_t> doneAt;
  std::atomic<int64_t> first{-1};
  enc.onAccessUnit = [&](const QByteArray&, uint64_t ptsUS) {
    const int64_t now = base::mainQueue().now().count();
    // Timestamps are taken as microseconds since the first frame's grab, while the clock is in
    // nanoseconds. A unit stamped 33'333 was grabbed 33'333'000 ns after the first; finished
    // 5'000'000 ns later, it counts as 5 ms.
    const int64_t grabbed = first.load() + int64_t(ptsUS) * 1000;
    std::lock_guard lk(mu);
    latencies.push_back((now - grabbed) / 1e6);
    doneAt.push_back(now);
  };
  if (!enc.start()) return {};
  const platform::ScreenStreamConfig config = wholeDisplayStream(QRect(0, 0, kW, kH), kFps);
  platform::ScreenStreamHandlers handlers;
  handlers.onFrame = [&](platform::ScreenFrame f) {
    int64_t unset = -1;
    // Only the first frame's exchange succeeds. It must come before encode(), since the access
    // unit callback reads the value. A failed exchange overwrites unset, hence a fresh one per
    // frame.
    first.compare_exchange_strong(unset, f.grabbedAt);
    enc.encode(f);
  };
  QString error;
  const auto desktop = platform::makeLinuxDesktop();
  auto stream = desktop->grabber().startStream(config, std::move(handlers), &error);
  if (!stream) {
    std::fprintf(stderr, "no stream: %s\n", qPrintable(error));
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  size_t f0;
  {
    std::lock_guard lk(mu);
    f0 = latencies.size();
  }
  // Covers all threads of this process, but not the X server or the painter.
  const double c0 = cpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = cpuSeconds(RUSAGE_SELF);
  Result r;
  std::vector<double> l;
  {
    std::lock_guard lk(mu);
    l.assign(latencies.begin() + ptrdiff_t(f0), latencies.end());
    // Counts intervals, not frames: 241 units spread over 8 s make 240 intervals, so 30 fps. It
    // takes at least two units.
    if (doneAt.size() > f0 + 1) r.fps = double(doneAt.size() - f0 - 1) / ((doneAt.back() - doneAt[f0]) / 1e9);
  }
  // The stream ends before the encoder because its handler feeds the encoder.
  stream.reset();
  enc.stop();
  r.frames = l.size();
  std::sort(l.begin(), l.end());
  if (!l.empty()) {
    r.cpuMsPerFrame = (c1 - c0) * 1000 / double(l.size());
    r.medianMs = l[l.size() / 2];
    // With 240 values this picks index 237 of the sorted list, and the median above picks index
    // 120.
    r.p99Ms = l[std::min(l.size() - 1, l.size() * 99 / 100)];
  }
  return r;
}

// ffmpeg's frame count from its last progress report.
size_t framesIn(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  // The progress report is rewritten many times in the log, so the last match holds the final
  // count. atol skips the padding spaces after the equals sign.
  const size_t at = text.rfind("frame=");
  return at == std::string::npos ? 0 : size_t(std::atol(text.c_str() + at + 6));
}

Result ffmpeg(double seconds, const std::string& display) {
  const std::string kbps = std::to_string(kBitrate / 1000) + "k";
  // Peak rate and buffer are 1.4 times the bitrate: 11200k for 8000k.
  const std::string peak = std::to_string(kBitrate * 14 / 10 / 1000) + "k";
  const char* log = "/tmp/bench_cast_encoder_ffmpeg.log";
  // One extra second as warm-up, as for the host; its CPU is counted, its frames too, so both sides pay it.
  const double c0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  // The null muxer discards the output after encoding it. The info level keeps the progress report
  // that framesIn() reads in the log.
  const pid_t pid = spawn({"ffmpeg",
                           "-hide_banner",
                           "-nostdin",
                           "-loglevel",
                           "info",
                           "-f",
                           "x11grab",
                           "-framerate",
                           std::to_string(kFps),
                           "-video_size",
                           std::to_string(kW) + "x" + std::to_string(kH),
                           "-t",
                           std::to_string(seconds + 1),
                           "-i",
                           display + "+0,0",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-tune",
                           "zerolatency",
                           "-g",
                           std::to_string(kGop),
                           "-bf",
                           "0",
                           "-b:v",
                           kbps,
                           "-maxrate",
                           peak,
                           "-bufsize",
                           peak,
                           "-qmin",
                           "15",
                           "-qmax",
                           "38",
                           "-f",
                           "null",
                           "-"},
                          log);
  int st = 0;
  // RUSAGE_CHILDREN counts only children already waited for, so this wait must come before the
  // second CPU reading; the painter, still running, stays out of it. The guard matters too:
  // waiting on -1 would wait for any child.
  if (pid > 0) waitpid(pid, &st, 0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double c1 = cpuSeconds(RUSAGE_CHILDREN);
  Result r;
  r.frames = framesIn(log);
  if (r.frames) {
    r.cpuMsPerFrame = (c1 - c0) * 1000 / double(r.frames);
    // Wall time includes ffmpeg's start and exit, so it is capped at the recorded length: 270
    // frames in 9.3 s of wall time, for a 9 s recording, are 30 fps.
    r.fps = double(r.frames) / std::min(wall, seconds + 1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, so the painter child doesn't start an Xvfb of its own.
  if (argc > 2 && std::strcmp(argv[1], "paint") == 0) return paint(std::atof(argv[2]));
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  QCoreApplication app(argc, argv);
  XvfbServer xvfb(QStringLiteral("1920x1080x24"));
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  const std::string display = xvfb.display().toStdString();
  // Long enough to outlast the runs, two per round with 4 s to spare each: 8 s and 2 rounds give
  // 58 s.
  const pid_t painter = spawn({"/proc/self/exe", "paint", std::to_string((seconds + 4) * rounds * 2 + 10)});
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::printf("{\"size\":\"%dx%d\",\"fps\":%d,\"gop\":%d,\"bitrate\":%lld,\"rounds\":[", kW, kH, kFps, kGop,
              static_cast<long long>(kBitrate));
  for (int i = 0; i < rounds; ++i) {
    // One after the other, so the two sides never compete for the CPU.
    const Result h = host(seconds);
    const Result f = ffmpeg(seconds, display);
    std::printf(
        "%s{\"host\":{\"frames\":%zu,\"fps\":%.2f,\"cpu_ms_per_frame\":%.3f,\"grab_to_au_ms_median\":%.3f,"
        "\"grab_to_au_ms_p99\":%.3f},\"ffmpeg\":{\"frames\":%zu,\"fps\":%.2f,\"cpu_ms_per_frame\":%.3f},"
        "\"cpu_ratio_host_to_ffmpeg\":%.3f}",
        i ? "," : "", h.frames, h.fps, h.cpuMsPerFrame, h.medianMs, h.p99Ms, f.frames, f.fps, f.cpuMsPerFrame,
        f.cpuMsPerFrame > 0 ? h.cpuMsPerFrame / f.cpuMsPerFrame : 0.0);
    std::fflush(stdout);
  }
  std::printf("]}\n");
  // Besides skipping a painter that never started, this keeps -1 away from kill(), where it would
  // signal every process it may reach.
  if (painter > 0) {
    kill(painter, SIGTERM);
    waitpid(painter, nullptr, 0);
  }
  return 0;
}
