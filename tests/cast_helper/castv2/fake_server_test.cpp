// The fake device's program, as tests that run the sidecar itself drive it: it reports where it listens,
// answers as its script says, logs each message as a JSON line and ends on SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "castv2/client.h"
#include "castv2/connection.h"
#include "log_capture.h"

extern char** environ;

using namespace sidecar::castv2;
using namespace std::chrono_literals;

namespace {

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& script) {
    int fds[2];
    // Both ends close on exec, so the child keeps just the copy made on descriptor 1. When the
    // child exits, no write end stays open and line() sees the end of the pipe.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string bin = FAKE_CAST_DEVICE_SERVER_BIN;
    std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--script", script};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // The next line of its standard output; empty after 10 s without one.
  std::string line() {
    // Text already buffered is served first: if one read brings "a\nb\n", this call returns "a"
    // and the next returns "b" without touching the pipe.
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // End of the pipe also gives an empty line, at once rather than after the time limit; a last
      // line without its newline is not returned.
      if (n <= 0) return {};
      buf_.append(chunk, size_t(n));
    }
  }
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process has been reaped and its number may be reused, so the destructor must not signal
    // it.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(FakeCastDeviceServer, ServesItsScriptAndLogsWhatItReceives) {
  ServerProcess server("busy");
  // With exceptions off, an empty or broken line parses to a discarded value, which the next check
  // reports.
  const auto hello = nlohmann::json::parse(server.line(), nullptr, false);
  ASSERT_TRUE(hello.is_object()) << hello;
  const std::string where = hello.value("listening", "");
  ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << where;
  const int port = std::stoi(where.substr(10));

  LogCapture log;
  Connection conn(log.fn());
  ASSERT_EQ(conn.start("127.0.0.1", port), "");
  // The client must have seen the very certificate the server announced; a missing fingerprint
  // becomes "?" and fails the comparison.
  EXPECT_EQ(log.lines().at(0), "[cast] device certificate SHA-256 " + hello.value("sha256", "?"));
  ASSERT_EQ(conn.send(1, nlohmann::ordered_json{{"type", "GET_STATUS"}, {"requestId", 1}}, kSenderId, kReceiverId,
                      kNsReceiver),
            "");
  const auto status = conn.receive();
  ASSERT_TRUE(status);
  const auto rs = parseReceiverStatus(status->payload_utf8());
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->type, "RECEIVER_STATUS");
  ASSERT_EQ(rs->applications.size(), 1u);
  EXPECT_EQ(rs->applications[0].appId, "OTHERAPP");
  EXPECT_EQ(rs->applications[0].sessionId, "other-session");

  const auto logged = nlohmann::json::parse(server.line(), nullptr, false);
  EXPECT_EQ(logged, nlohmann::json({{"conn", 1},
                                    {"ns", kNsReceiver},
                                    {"src", kSenderId},
                                    {"dst", kReceiverId},
                                    {"payload", {{"type", "GET_STATUS"}, {"requestId", 1}}}}));
  conn.close();
  const int st = server.terminate();
  // A process killed by the signal itself would fail WIFEXITED, so this asks for an orderly exit
  // with code 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(FakeCastDeviceServer, RefusesAnUnknownScript) {
  ServerProcess server("no-such-script");
  EXPECT_EQ(server.line(), "");
  // The process has ended by itself but is not reaped yet, so its own exit code can still be
  // collected here.
  const int st = server.terminate();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
}

}  // namespace
