// The WebRTC sender's own cost: the time from a 1080p access unit entering the sender until its last RTP
// packet (the marker) is handed to the ICE transport, median and p99, and the sender process's CPU time per
// frame at 30 fps. The receiver is a plain webrtcbin in a child process, so its work is not counted; both
// talk over loopback, which the sender is allowed here in place of a LAN address.
// Run: build/bench/bench_webrtc_sender [frames]   (needs ffmpeg with libx264 on PATH)
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/webrtc_sender.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Line-based messages between the two processes.
struct Line {
  int fd;
  std::string buf;
  // One message is one line: dump() escapes line breaks inside strings, so a multi-line SDP cannot
  // end the line early. A partial write aborts instead of leaving half a message on the stream.
  // There is no lock in here, so callers on several threads have to hold one of their own.
  void send(const json& j) {
    const std::string s = j.dump() + "\n";
    if (::write(fd, s.data(), s.size()) != ssize_t(s.size())) std::abort();
  }
  // Blocks until a whole line is there and returns false on end of stream or a read error. Bytes
  // beyond the line stay in buf: after a read of "A\nB\nC", the first two calls give A and B
  // without waiting twice, and C waits for its line feed. Since buf is unguarded, one thread at a
  // time may receive.
  bool recv(json& out) {
    for (;;) {
      if (const size_t lf = buf.find('\n'); lf != std::string::npos) {
        out = json::parse(buf.substr(0, lf));
        buf.erase(0, lf + 1);
        return true;
      }
      char b[65536];
      const ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return false;
      buf.append(b, size_t(n));
    }
  }
};

std::string sdpText(GstWebRTCSessionDescription* d) {
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t;
  g_free(t);
  return s;
}

// The child: answers the offer and swaps candidates; whatever it receives goes to fakesinks.
int runReceiver(int fd) {
  gst_init(nullptr, nullptr);
  Line line{fd, {}};
  GstElement* pipe = gst_pipeline_new("rx");
  GstElement* w = gst_element_factory_make("webrtcbin", "rx");
  // The bin takes over the element's floating reference, so w is borrowed from here on and lives
  // as long as pipe.
  gst_bin_add(GST_BIN(pipe), w);
  g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(w, "ice-agent", &ice, nullptr);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  gboolean ok;
  // Naming an address replaces libnice's own search for interfaces, which leaves loopback out.
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
  gst_object_unref(ice);
  // Static because the signal handlers below are plain C callbacks and cannot capture. The mutex
  // keeps a candidate sent from a GStreamer thread from mixing with the answer sent by the loop.
  static std::mutex mu;
  static Line* out = &line;
  g_signal_connect(w, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint m, gchar* c, gpointer) {
                     std::lock_guard lk(mu);
                     out->send({{"cand", c}, {"mline", m}});
                   }),
                   nullptr);
  g_signal_connect(w, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer p) {
                     if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                     GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                     // Without sync, buffers are dropped as they arrive instead of on their
                     // timestamps; without async, a sink added to a running pipeline does not hold
                     // it back waiting for preroll.
                     g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                     gst_bin_add(GST_BIN(p), sink);
                     // An element added to a playing bin stays in its own state until synced, and
                     // it has to be running before the link lets data in.
                     gst_element_sync_state_with_parent(sink);
                     GstPad* in = gst_element_get_static_pad(sink, "sink");
                     gst_pad_link(pad, in);
                     gst_object_unref(in);
                   }),
                   pipe);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  json m;
  while (line.recv(m)) {
    if (m.contains("offer")) {
      GstSDPMessage* sdp = nullptr;
      gst_sdp_message_new_from_text(m["offer"].get<std::string>().c_str(), &sdp);
      // The description takes ownership of sdp, so freeing d below frees both.
      GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
      GstPromise* p = gst_promise_new();
      g_signal_emit_by_name(w, "set-remote-description", d, p);
      // Each promise is waited for before the next step, since an answer can only be made once the
      // offer is applied.
      gst_promise_wait(p);
      gst_promise_unref(p);
      gst_webrtc_session_description_free(d);
      p = gst_promise_new();
      g_signal_emit_by_name(w, "create-answer", nullptr, p);
      gst_promise_wait(p);
      GstWebRTCSessionDescription* answer = nullptr;
      // This hands out a copy of the boxed description, so it outlives the promise and is freed
      // separately after the answer is sent.
      gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      gst_promise_unref(p);
      p = gst_promise_new();
      g_signal_emit_by_name(w, "set-local-description", answer, p);
      gst_promise_wait(p);
      gst_promise_unref(p);
      {
        std::lock_guard lk(mu);
        line.send({{"answer", sdpText(answer)}});
      }
      gst_webrtc_session_description_free(answer);
    } else if (m.contains("cand")) {
      g_signal_emit_by_name(w, "add-ice-candidate", m["mline"].get<guint>(), m["cand"].get<std::string>().c_str());
    }
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  return 0;
}

// Encodes a test picture and cuts the stream into access units. With aud=1 each one opens with a
// delimiter NAL, which marks the cuts; zerolatency means no B-frames, so file order is also
// display order.
std::vector<std::vector<uint8_t>> makeClip(int frames) {
  char dir[] = "/tmp/bench-webrtc-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  const std::string path = std::string(dir) + "/clip.h264";
  const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                          std::to_string(frames) +
                          " -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -b:v 8M -g 60 "
                          "-pix_fmt yuv420p -x264-params aud=1 -f h264 " +
                          path;
  if (std::system(cmd.c_str()) != 0) std::abort();
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  std::remove(path.c_str());
  ::rmdir(dir);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 5 <= data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 && data[i + 4] == 0x09)
      starts.push_back(i);
  // The end of the data closes the last unit: starts of 0 and 33000 in a file of 40000 bytes give
  // units 0 to 33000 and 33000 to 40000.
  starts.push_back(data.size());
  std::vector<std::vector<uint8_t>> aus;
  for (size_t i = 0; i + 1 < starts.size(); ++i)
    aus.emplace_back(data.begin() + long(starts[i]), data.begin() + long(starts[i + 1]));
  return aus;
}

// Shared between the pad probes, which count on GStreamer's threads, and the measuring loop, which
// waits on cv for the count to rise.
struct MarkerWatch {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t markers = 0;
  Clock::time_point last;
  void see(GstBuffer* b) {
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_READ)) return;
    // SRTP leaves the RTP header in the clear: version 2, payload type 102 with the marker bit.
    const bool marker = map.size > 12 && map.data[0] >> 6 == 2 && map.data[1] == (0x80 | 102);
    gst_buffer_unmap(b, &map);
    if (!marker) return;
    std::lock_guard lk(mu);
    ++markers;
    // Taken in the probe itself, so the time the waiting thread needs to wake up is not part of
    // the latency.
    last = Clock::now();
    cv.notify_all();
  }
};

// Covers all threads of this process but no children, so neither the receiver nor ffmpeg is
// counted.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 30 frames, also when the argument is not a number (atoi gives 0), so the percentiles
  // below have samples.
  const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 600;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  // Forked before GStreamer or any thread is started here, because a fork carries over only the
  // calling thread.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(sv[0]);
    return runReceiver(sv[1]);
  }
  ::close(sv[1]);
  const auto clip = makeClip(120);
  size_t bytes = 0;
  for (const auto& au : clip) bytes += au.size();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("clip: %zu access units of 1920x1080, %.0f kB on average\n", clip.size(),
              double(bytes) / clip.size() / 1000);

  Line line{sv[0], {}};
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  std::string offer;
  bool offered = false;
  std::vector<json> early;  // candidates found before the offer went to the receiver
  sidecar::WebRTCSender sender(
      {.audio = false, .fps = 30, .localAddresses = {"127.0.0.1"}},
      [&](const sidecar::Event& e) {
        std::lock_guard lk(mu);
        if (e["t"] == "offer") offer = e["data"]["sdp"];
        if (e["t"] == "ice") {
          const json c = {{"cand", e["data"]["candidate"]}, {"mline", e["data"]["sdpMLineIndex"]}};
          // The flag is read under the mutex that also covers sending the offer, so a candidate is
          // either queued or sent after the offer, never lost or ahead of it.
          if (offered) line.send(c);
          else early.push_back(c);
        }
        if (e["t"] == "state" && e["ice"] == "connected") connected = true;
        cv.notify_all();
      },
      [] {});
  if (const std::string err = sender.start(); !err.empty()) {
    std::fprintf(stderr, "start: %s\n", err.c_str());
    return 1;
  }
  {
    std::lock_guard lk(mu);
    // Nothing waits between start() and this line, so the offer event has to have come by the time
    // start() returns.
    line.send({{"offer", offer}});
    for (const json& c : early) line.send(c);
    offered = true;
  }
  json m;
  while (line.recv(m)) {
    if (m.contains("answer")) {
      if (const std::string err = sender.setRemoteAnswer(m["answer"]); !err.empty()) {
        std::fprintf(stderr, "answer: %s\n", err.c_str());
        return 1;
      }
      break;
    }
    // The receiver's candidates can overtake its answer, as it begins gathering once its local
    // description is set.
    if (m.contains("cand")) sender.addRemoteCandidate({m["cand"], std::nullopt, m["mline"].get<int64_t>()});
  }
  // Started only after the loop above has stopped reading, so line.buf keeps a single reader and
  // any candidate already buffered is still delivered.
  std::thread pump([&] {
    json c;
    while (line.recv(c))
      if (c.contains("cand")) sender.addRemoteCandidate({c["cand"], std::nullopt, c["mline"].get<int64_t>()});
  });
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return connected; })) {
      std::fprintf(stderr, "no ICE connection\n");
      return 1;
    }
  }

  MarkerWatch watch;
  // Recursive, because the nicesink elements sit in bins nested inside webrtcbin.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(sender.pipeline()));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    GstElement* e = GST_ELEMENT(g_value_get_object(&v));
    GstElementFactory* f = gst_element_get_factory(e);  // webrtcbin's own bins have none
    if (f && std::string(GST_OBJECT_NAME(f)) == "nicesink") {
      GstPad* pad = gst_element_get_static_pad(e, "sink");
      // Packets can come singly or as lists, so the probe asks for both and looks at each packet
      // in a list.
      gst_pad_add_probe(
          pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo* info, gpointer w) -> GstPadProbeReturn {
            auto* watch = static_cast<MarkerWatch*>(w);
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER) watch->see(GST_PAD_PROBE_INFO_BUFFER(info));
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
              GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
              for (guint i = 0; i < gst_buffer_list_length(l); ++i) watch->see(gst_buffer_list_get(l, i));
            }
            return GST_PAD_PROBE_OK;
          },
          &watch, nullptr);
      gst_object_unref(pad);
    }
    // Drops the iterator's reference to the element; e is not valid after this.
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);

  // Warm up (DTLS is done, the first key frame goes out), then measure each frame alone at 30 fps.
  std::vector<double> latencyUS;
  const auto period = std::chrono::microseconds(33'333);
  auto due = Clock::now();
  double cpu0 = 0;
  for (int i = 0; i < frames + 30; ++i) {
    if (i == 30) cpu0 = cpuSeconds();
    // The due times are absolute, so one slow frame does not shift those after it.
    std::this_thread::sleep_until(due);
    due += period;
    uint64_t before;
    {
      std::lock_guard lk(watch.mu);
      // Read before the frame goes in, so a marker that leaves before the wait begins still
      // satisfies the condition.
      before = watch.markers;
    }
    const auto t0 = Clock::now();
    // The clip repeats while the timestamps run on: frame 120 is unit 0 again, at 3,999,960 us.
    sender.video(clip[size_t(i) % clip.size()], uint64_t(i) * 33'333, false);
    std::unique_lock lk(watch.mu);
    if (!watch.cv.wait_for(lk, std::chrono::seconds(2), [&] { return watch.markers > before; })) {
      std::fprintf(stderr, "frame %d never left\n", i);
      return 1;
    }
    // The lock from the wait is still held, which makes reading last safe. The first 30 frames are
    // left out, matching where cpu0 is taken.
    if (i >= 30) latencyUS.push_back(std::chrono::duration<double, std::micro>(watch.last - t0).count());
  }
  const double cpu = cpuSeconds() - cpu0;
  std::sort(latencyUS.begin(), latencyUS.end());
  const auto pct = [&](double p) {
    // With 600 samples the median is index 300 and p99 index 594; the min keeps p = 1 inside the
    // array.
    return latencyUS[std::min(latencyUS.size() - 1, size_t(p * double(latencyUS.size())))];
  };
  std::printf("sender latency, access unit in to its last RTP packet out: median %.0f us, p99 %.0f us (%zu frames)\n",
              pct(0.5), pct(0.99), latencyUS.size());
  // For example, 0.6 s of CPU over 600 frames is 1000 us a frame, or 3.0 % of a core at 30 fps.
  std::printf("sender CPU per 1080p frame: %.0f us (%.1f %% of one core at 30 fps)\n", cpu / frames * 1e6,
              cpu / frames * 30 * 100);
  sender.close();
  ::shutdown(sv[0], SHUT_RDWR);
  // The shutdown above ends the thread's blocked read, so recv returns false and the join can
  // finish.
  pump.join();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
