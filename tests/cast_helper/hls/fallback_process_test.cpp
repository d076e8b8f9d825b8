// The real sidecar in HLS mode, driven as the host drives it: a start line with hls, the "connected"
// report, media frames on its socket, and the device told to LOAD a playlist this process serves, to that
// device alone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_cast_device.h"
#include "http_from.h"

namespace {

using httpfrom::connectFrom;
using httpfrom::fetch;
using httpfrom::readToEnd;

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
  const std::string logPath = "/tmp/quillora-hls-test-" + std::to_string(::getpid()) + ".log";

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 2);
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
  // The playlist lives under a path of this cast's own, and only the device that was launched, at its
  // address (127.0.0.1 here, where the fake device answered), gets anything.
  const std::string url = device.loadedUrl();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/([A-Za-z0-9_-]{22})/live\\.m3u8")))
      << url;
  const int port = std::stoi(m[1]);
  const std::string token = m[2];
  const std::string pl = fetch("127.0.0.1", port, "/" + token + "/live.m3u8");
  ASSERT_EQ(pl.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << pl;
  EXPECT_NE(pl.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << pl;
  EXPECT_NE(pl.find("seg0.ts\n#EXTINF:2.000,\nseg1.ts\n"), std::string::npos) << pl;
  const std::string seg = fetch("127.0.0.1", port, "/" + token + "/seg1.ts");
  ASSERT_EQ(seg.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seg.substr(0, 200);
  const std::string segBody = seg.substr(seg.find("\r\n\r\n") + 4);
  EXPECT_EQ(segBody.size() % 188, 0u);
  EXPECT_GT(segBody.size(), 0u);

  // The same address without the token, with a wrong one or with the token in the wrong place: nothing of
  // the stream.
  std::string wrong = token;
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  for (const std::string& path :
       std::vector<std::string>{"/live.m3u8", "/seg1.ts", "/" + wrong + "/live.m3u8", "/" + wrong + "/seg1.ts",
                                "/" + token.substr(0, 21) + "/seg1.ts", "/" + token + "x/seg1.ts", "/" + token + "/",
                                "/" + token, "/live.m3u8?" + token, "/x/" + token + "/seg1.ts"}) {
    SCOPED_TRACE(path);
    const std::string res = fetch("127.0.0.1", port, path);
    EXPECT_TRUE(res.empty() || res.rfind("HTTP/1.1 404 ", 0) == 0) << res.substr(0, 200);
    EXPECT_EQ(res.find("#EXT"), std::string::npos);
    EXPECT_EQ(res.find("video/mp2t"), std::string::npos);
  }

  // Another address of this machine: closed at once, before it has sent a byte, and nothing comes back
  // even for the right path.
  for (const bool sendsRequest : {false, true}) {
    SCOPED_TRACE(sendsRequest ? "with the token's request" : "silent");
    const int s = connectFrom("127.0.0.2", port);
    ASSERT_GE(s, 0);
    if (sendsRequest) {
      const std::string req = "GET /" + token + "/live.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    }
    bool closed = false;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(readToEnd(s, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    ::close(s);
  }
  EXPECT_EQ(fetch("127.0.0.2", port, "/" + token + "/seg1.ts"), "");

  const std::string stop = "{\"t\":\"stop\"}\n";
  ASSERT_EQ(::write(in[1], stop.data(), stop.size()), ssize_t(stop.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(device.received("STOP").size(), 1u);
  EXPECT_FALSE(device.received("STOP")[0].json.value("sessionId", "").empty());
  EXPECT_LT(connectFrom("127.0.0.1", port), 0);  // the listener went with the process
  // The log names the port; the token, a credential, never appears in it.
  std::stringstream log;
  log << std::ifstream(logPath).rdbuf();
  EXPECT_NE(log.str().find("[hls] serving on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
      << log.str();
  EXPECT_EQ(log.str().find(token), std::string::npos) << log.str();
  ::unlink(logPath.c_str());
  ::close(c);
  ::close(in[1]);
  ::close(out[0]);
}

}  // namespace
