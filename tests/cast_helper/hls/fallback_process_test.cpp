// The real sidecar in HLS mode, driven as the host drives it: a start line with hls, the "connected"
// report, media frames on its socket, and the device told to LOAD a playlist this process serves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_cast_device.h"

namespace {

// Reads standard output until a line containing want arrives or the limit passes; returns all read.
std::string readUntil(int fd, std::string& buf, const std::string& want, int limitMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (buf.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
  }
  return buf;
}

std::string frame(uint8_t kind, uint64_t pts, const std::vector<uint8_t>& payload) {
  std::string f;
  const uint32_t len = uint32_t(9 + payload.size());
  for (int s = 24; s >= 0; s -= 8) f += char(len >> s);
  f += char(kind);
  for (int s = 56; s >= 0; s -= 8) f += char(pts >> s);
  f.append(payload.begin(), payload.end());
  return f;
}

TEST(HlsFallbackProcess, ServesTheHostsMediaAndHasTheDeviceLoadIt) {
  fakecast::FakeCastDevice device;
  std::string err;
  ASSERT_TRUE(device.listen("127.0.0.1", 0, &err)) << err;
  const std::string sock = "/tmp/quillora-hls-test-" + std::to_string(::getpid()) + ".sock";

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execl(CAST_HELPER_BIN, CAST_HELPER_BIN, "--media-socket", sock.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string start =
      "{\"t\":\"start\",\"hls\":true,\"castHost\":\"127.0.0.1\",\"castPort\":" + std::to_string(device.port()) +
      ",\"lanIP\":\"127.0.0.1\",\"computer\":\"Desk\"}\n";
  ASSERT_EQ(::write(in[1], start.data(), start.size()), ssize_t(start.size()));
  std::string events;
  readUntil(out[0], events, "connected");
  ASSERT_EQ(events, "{\"ice\":\"connected\",\"t\":\"state\"}\n");

  // The host connects on that report; five seconds at 25 fps with a key frame each second.
  const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  readUntil(out[0], events, "ready");
  EXPECT_EQ(events, "{\"ice\":\"connected\",\"t\":\"state\"}\n{\"t\":\"ready\"}\n");
  std::string media;
  for (int i = 0; i <= 125; ++i) {
    media += frame(1, uint64_t(i) * 40000, {0, 0, 0, 1, uint8_t(i % 25 == 0 ? 0x65 : 0x41), 0x88});
    if (i % 2 == 0)
      media += frame(3, 0, {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0xBF, 0xFC, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C});
  }
  ASSERT_EQ(::write(c, media.data(), media.size()), ssize_t(media.size()));

  ASSERT_TRUE(device.waitForType("LOAD", 1, std::chrono::seconds(15)));
  const std::string url = device.loadedUrl();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  httplib::Client cli("127.0.0.1", std::stoi(url.substr(17)));
  const auto pl = cli.Get("/live.m3u8");
  ASSERT_TRUE(pl);
  EXPECT_NE(pl->body.find("seg0.ts\n#EXTINF:2.000,\nseg1.ts\n"), std::string::npos) << pl->body;
  const auto seg = cli.Get("/seg1.ts");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->status, 200);
  EXPECT_EQ(seg->body.size() % 188, 0u);

  const std::string stop = "{\"t\":\"stop\"}\n";
  ASSERT_EQ(::write(in[1], stop.data(), stop.size()), ssize_t(stop.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(device.received("STOP").size(), 1u);
  EXPECT_FALSE(device.received("STOP")[0].json.value("sessionId", "").empty());
  EXPECT_FALSE(cli.Get("/live.m3u8"));  // the listener went with the process
  ::close(c);
  ::close(in[1]);
  ::close(out[0]);
}

}  // namespace
