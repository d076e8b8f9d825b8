// A stand-in for quillora-cast-helper that the bridge tests start in its place. It records what the host
// gives it (argv, environment, control lines, media frames) in $FAKE_DIR and plays $FAKE_SCRIPT, one
// command per line:
//   listen | listen-stall     bind the --media-socket path; accept connections and record (or ignore) frames
//   emit:<line>               write one event line
//   split:<line>              write it in two halves, 100 ms apart, so the host reads it in two pieces
//   wait:stop | wait:eof      wait for a stop line or for the end of standard input
//   wait:frames:<n>           wait until n frames were recorded
//   wait:control:<text>       wait for a control line that contains text
//   ignore-term               ignore SIGTERM (from the start, wherever the line is)
//   exit:<n>                  exit at once with status n (the socket path stays)
// After the script it waits for the end of standard input and exits 0, leaving the socket path in place
// so the tests see the host remove it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "media_frame.h"
#include "media_socket.h"

extern char** environ;

namespace {

std::string dir;
std::mutex mu;
std::condition_variable cv;
bool sawStop = false, sawEof = false;
int frames = 0;
std::string controlSeen;  // every control line so far, each ending in a line feed

void append(const std::string& file, const std::string& text) {
  std::lock_guard lk(mu);
  std::ofstream(dir + "/" + file, std::ios::app) << text << std::flush;
}

void writeOut(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

void readStdin() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    for (size_t lf; (lf = buf.find('\n')) != std::string::npos; buf.erase(0, lf + 1)) {
      const std::string line = buf.substr(0, lf);
      append("control", line + "\n");
      {
        std::lock_guard lk(mu);
        controlSeen += line + "\n";
        if (line.find("\"stop\"") != std::string::npos) sawStop = true;
      }
      cv.notify_all();
    }
  }
  std::lock_guard lk(mu);
  sawEof = true;
  cv.notify_all();
}

void serveMedia(const std::string& path, bool stall) {
  ::unlink(path.c_str());
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 8) != 0) std::_Exit(9);
  std::thread([lfd, stall] {
    for (;;) {
      const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      append("accepts", "accept\n");
      if (stall) continue;
      std::thread([c] {
        sidecar::FdReader r(c);
        std::string err;
        while (auto f = media_frame::readFrame(r, err)) {
          append("frames", std::to_string(f->kind) + " " + std::to_string(f->ptsUS) + " " +
                               std::to_string(f->payload.size()) + "\n");
          std::lock_guard lk(mu);
          ++frames;
          cv.notify_all();
        }
      }).detach();  // the fake ends with its process
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* d = std::getenv("FAKE_DIR");
  if (!d) return 9;
  dir = d;
  {
    std::ostringstream args, env;
    for (int i = 0; i < argc; ++i) args << argv[i] << "\n";
    for (char** e = environ; *e; ++e) env << *e << "\n";
    append("argv", args.str());
    append("environ", env.str());
    append("pid", std::to_string(::getpid()) + "\n");
  }
  std::fprintf(stderr, "fake sidecar stderr\n");
  std::fflush(stderr);
  const std::string socketPath = argc >= 3 ? argv[2] : "";
  const std::string scriptText = std::getenv("FAKE_SCRIPT") ? std::getenv("FAKE_SCRIPT") : "";
  // Before any control line is read: a test that sees the stop line recorded may send SIGTERM at once.
  if (("\n" + scriptText + "\n").find("\nignore-term\n") != std::string::npos) ::signal(SIGTERM, SIG_IGN);
  std::thread(readStdin).detach();

  std::istringstream script(scriptText);
  for (std::string cmd; std::getline(script, cmd);) {
    if (cmd == "listen" || cmd == "listen-stall") {
      serveMedia(socketPath, cmd == "listen-stall");
    } else if (cmd.rfind("emit:", 0) == 0) {
      writeOut(cmd.substr(5) + "\n");
    } else if (cmd.rfind("split:", 0) == 0) {
      const std::string line = cmd.substr(6) + "\n";
      writeOut(line.substr(0, line.size() / 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      writeOut(line.substr(line.size() / 2));
    } else if (cmd == "wait:stop" || cmd == "wait:eof") {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return cmd == "wait:stop" ? sawStop : sawEof; });
    } else if (cmd.rfind("wait:frames:", 0) == 0) {
      const int n = std::atoi(cmd.c_str() + 12);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return frames >= n; });
    } else if (cmd.rfind("wait:control:", 0) == 0) {
      const std::string text = cmd.substr(13);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return controlSeen.find(text) != std::string::npos; });
    } else if (cmd.rfind("exit:", 0) == 0) {
      std::_Exit(std::atoi(cmd.c_str() + 5));
    }
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return sawEof; });
  std::_Exit(0);
}
