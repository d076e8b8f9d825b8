// The browser receiver measured whole: X11 grab, JPEG, the receiver server fanning each part out to
// N viewers over loopback, and the viewers reading it, on the display in $DISPLAY while something paints
// (run `bench_capture <seconds> paint` beside it). Prints one JSON object: frames per second each viewer
// received, the time from a frame's grab to its last byte at a viewer (median, p99), process CPU per
// captured frame and resident memory per viewer (the rise from one viewer to N, divided by N - 1; it
// includes each reader's own buffer, about one frame).
//   bench_browser_receiver <seconds> <viewers>
// With "page" it starts no viewers of its own: it serves the real viewer page for a browser (the
// glass-to-glass run of bench_browser_glass.py), prints {"url": ...} and serves for <seconds>.
//   bench_browser_receiver <seconds> 0 page
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHash>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/scheduler.h"
#include "capture/capture_controller.h"
#include "platform/desktop.h"
#include "cast/browser/browser_cast.h"
#include "cast/browser/browser_receiver.h"
#include "cast/browser/cast_http_server.h"
#include "bench_util.h"

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == "VmRSS:") {
      f >> v;
      return v;
    }
  }
  return 0;
}

std::mutex mu;
std::map<size_t, int64_t> grabbedAt;  // frame hash -> grab time (ns)
std::vector<double> latencies;        // ms
std::atomic<bool> running{true};

void viewer(quint16 port, const QByteArray& token, std::atomic<int>* frames) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  const QByteArray req = "GET /c/" + token + "/stream HTTP/1.1\r\n\r\n";
  ::send(fd, req.constData(), size_t(req.size()), 0);
  QByteArray buf;
  std::vector<char> chunk(1 << 16);
  bool headDone = false;
  while (running) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    buf.append(chunk.data(), qsizetype(n));
    if (!headDone) {
      const qsizetype e = buf.indexOf("\r\n\r\n");
      if (e < 0) continue;
      buf.remove(0, e + 4);
      headDone = true;
    }
    for (;;) {
      const qsizetype he = buf.indexOf("\r\n\r\n");
      if (he < 0) break;
      const qsizetype l = buf.indexOf("Content-Length: ");
      const qsizetype len = buf.mid(l + 16, he - l - 16).trimmed().toLongLong();
      if (buf.size() < he + 4 + len + 2) break;
      const size_t h = qHash(QByteArrayView(buf.constData() + he + 4, len));
      const int64_t now = base::mainQueue().now().count();
      {
        std::lock_guard lk(mu);
        if (auto it = grabbedAt.find(h); it != grabbedAt.end()) latencies.push_back((now - it->second) / 1e6);
      }
      ++*frames;
      buf.remove(0, he + 4 + len + 2);
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const bool page = argc > 3 && std::string(argv[3]) == "page";
  const int viewers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  QCoreApplication app(argc, argv);
  // Loopback stands in for the LAN here: the bench measures the host's work, not the network.
  const auto cred = CastHTTPServer::newCredentials();
  const QByteArray html = page ? BrowserReceiver::page(QStringLiteral("Bench"), cred.token, false) : QByteArray("v");
  auto server = std::make_shared<CastHTTPServer>(
      QStringLiteral("127.0.0.1"), cred.token, cred.code, false, html,
      std::make_unique<base::SerialQueue>("quillora.casthttp", base::SerialQueue::Runs::onOwnEventLoop));
  std::optional<quint16> port;
  std::atomic<bool> bound{false};
  server->start([&](std::optional<quint16> p) {
    port = p;
    bound = true;
  });
  while (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!port) {
    std::fprintf(stderr, "no port\n");
    return 1;
  }
  std::atomic<int> captured{0};
  const auto desktop = platform::makeLinuxDesktop();
  capture::CaptureController ctl(*desktop);
  const QSize size = BrowserCast::browserCaptureSize(1920, 1080, 1.0);
  std::weak_ptr<CastHTTPServer> weak = server;
  // The weak reference by value: a frame can still arrive while main unwinds.
  ctl.start(size.width(), size.height(), 1.0, capture::TVFollow::Full, [&, weak](const capture::EncodedFrame& f) {
    {
      std::lock_guard lk(mu);
      grabbedAt[qHash(f.jpeg)] = f.grabbedAt;
    }
    ++captured;
    if (auto s = weak.lock()) s->broadcast(f.jpeg);
  });
  if (page) {
    std::printf("{\"url\":\"http://127.0.0.1:%d/c/%s\"}\n", int(*port), qPrintable(cred.token));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ctl.stop();
    server->forceClose();
    server.reset();
    return 0;
  }
  std::vector<std::atomic<int>> counts(viewers);
  std::vector<std::thread> threads;
  const QByteArray token = cred.token.toUtf8();
  threads.emplace_back(viewer, *port, token, &counts[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const long rssOne = rssKiB();
  for (int i = 1; i < viewers; ++i) threads.emplace_back(viewer, *port, token, &counts[i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // warm-up
  {
    std::lock_guard lk(mu);
    latencies.clear();
  }
  std::vector<int> c0(viewers);
  for (int i = 0; i < viewers; ++i) c0[i] = counts[i];
  const int cap0 = captured;
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = cpuSeconds();
  const int cap1 = captured;
  const long rssN = rssKiB();
  double minFps = 1e9, maxFps = 0;
  for (int i = 0; i < viewers; ++i) {
    const double f = (counts[i] - c0[i]) / seconds;
    minFps = std::min(minFps, f);
    maxFps = std::max(maxFps, f);
  }
  std::vector<double> l;
  {
    std::lock_guard lk(mu);
    l = latencies;
  }
  std::sort(l.begin(), l.end());
  const size_t n = l.size();
  running = false;
  ctl.stop();
  server->forceClose();
  server.reset();
  for (auto& t : threads) t.join();
  std::printf(
      "{\"viewers\":%d,\"captured_fps\":%.2f,\"viewer_fps_min\":%.2f,\"viewer_fps_max\":%.2f,"
      "\"grab_to_viewer_ms_median\":%.2f,\"grab_to_viewer_ms_p99\":%.2f,\"cpu_ms_per_frame\":%.2f,"
      "\"rss_kib_per_extra_viewer\":%.1f}\n",
      viewers, (cap1 - cap0) / seconds, minFps, maxFps, n ? l[n / 2] : 0.0, n ? l[std::min(n - 1, n * 99 / 100)] : 0.0,
      cap1 > cap0 ? (cpu1 - cpu0) * 1000 / (cap1 - cap0) : 0.0,
      viewers > 1 ? double(rssN - rssOne) / (viewers - 1) : 0.0);
  return 0;
}
