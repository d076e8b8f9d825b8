// The real quillora-cast-helper, driven the way the host drives it: control lines on its standard input,
// event lines read from its standard output, media frames on its socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cast/sidecar/media_socket_path.h"
#include "cast/sidecar/sidecar_process.h"
#include "media_frame.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// One running sidecar with its events collected; stderr goes to a file the test can read.
class Sidecar {
 public:
  // Arguments given as extraArgs replace the socket option instead of adding to it, and socketPath
  // then goes unused.
  explicit Sidecar(const std::string& socketPath, std::vector<std::string> extraArgs = {})
      : errPath_(dir_.file("stderr").toStdString()) {
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {CAST_HELPER_BIN};
    if (extraArgs.empty()) extraArgs = {"--media-socket", socketPath};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::string why;
    // The callbacks take mu_ because the test's thread reads out_ under it. Holding it for the
    // exit notice too means the notice can't fall between a waiter's check and its sleep and be
    // lost.
    ok_ = proc_.spawn(
        CAST_HELPER_BIN, argv, err,
        [this](std::string c) {
          std::lock_guard lk(mu_);
          out_ += c;
          cv_.notify_all();
        },
        [this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        },
        why);
    ::close(err);
  }
  bool ok() const { return ok_; }
  // ASSERT in a helper returns from the helper only, so after a failed write the test goes on,
  // already marked as failed.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(proc_.stdinFd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void closeStdin() { proc_.closeStdin(); }
  // The event lines so far, once there are at least n (or after a generous deadline).
  std::vector<std::string> lines(size_t n) {
    // The wait also ends when the process is gone, so fewer than n lines can come back and callers
    // check the count. With n = 0 it returns at once.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return split().size() >= n || proc_.reaped(); });
    return split();
  }
  // The exit status, waiting for it.
  int exitStatus() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return proc_.reaped(); });
    return proc_.exitStatus();
  }
  // Reads what has been written so far, so call it after exitStatus() to have the whole text.
  std::string stderrText() {
    QFile f(QString::fromStdString(errPath_));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  }

 private:
  // Call with mu_ held; it doesn't lock by itself because its callers already do. A last line
  // still without its feed is left out: "a\nb" gives just "a".
  std::vector<std::string> split() const {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t lf; (lf = out_.find('\n', start)) != std::string::npos; start = lf + 1)
      v.push_back(out_.substr(start, lf - start));
    return v;
  }
  TempDir dir_;
  std::string errPath_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  // Declared after the mutex, the condition variable and the text its callbacks use, so it is
  // destroyed before them.
  SidecarProcess proc_;
  bool ok_ = false;
};

bool exists(const std::string& p) {
  // lstat doesn't follow links, so a symlink that points nowhere still counts as existing.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// True when a socket bound at p is listening. The path appears at bind(), a moment before listen(); a
// connect in between is refused, and a probing connect would take the sidecar's one connection.
bool listeningAt(const std::string& p) {
  std::ifstream table("/proc/net/unix");  // Num RefCount Protocol Flags Type St Inode Path
  std::string line;
  // The first line holds the column titles, which would not parse as numbers.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, inode, path;
    // Extraction stops at white space, so a path with a space in it never matches. For a socket
    // without a name, path stays empty.
    fields >> num >> refs >> proto >> flags >> type >> state >> inode >> path;
    constexpr unsigned long kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
    // The flags column is hexadecimal without a prefix, hence base 16: "00010000" is the listening
    // bit alone.
    if (path == p && (std::stoul(flags, nullptr, 16) & kAcceptsConnections)) return true;
  }
  return false;
}

// Waits for the listening socket (the sidecar makes it before it reads any control line).
bool waitForSocket(const std::string& p) {
  // Up to 1000 pauses of 5 ms, so about five seconds before giving up.
  for (int i = 0; i < 1000 && !listeningAt(p); ++i) ::usleep(5000);
  return listeningAt(p);
}

// Reads until the peer closes; true when it did within the deadline.
bool closedByPeer(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  // Only an orderly close gives 0. A byte received gives 1 and a timeout gives -1, and both count
  // as not closed.
  return ::recv(fd, &b, 1, 0) == 0;
}

// Connects as the host's media sender once the socket is there, and sees the sidecar answer "ready";
// -1 when it cannot connect.
int connectMedia(Sidecar& s, const std::string& sock) {
  // The caller owns the descriptor returned and closes it. The check for "ready" is exact, so it
  // holds only if no other event came before.
  if (!waitForSocket(sock)) return -1;
  const int c = media_socket::connectTo(sock);
  if (c >= 0) {
    EXPECT_EQ(s.lines(1), std::vector<std::string>{"{\"t\":\"ready\"}"});
  }
  return c;
}

// The length is given apart from the payload so that a test can lie about it. A truthful one is 9
// + payload, for the kind and the timestamp.
std::string frameBytes(uint32_t len, uint8_t kind, size_t payload) {
  auto h = media_frame::encodeHeader(kind, 42, payload);
  // Overwrites the correct length that encodeHeader put in the first four bytes.
  media_frame::putBE(h.data(), len, 4);
  return std::string(h.begin(), h.end()) + std::string(payload, 'p');
}

class SidecarProcessTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, which therefore has to be declared first.
  std::string sock = dir.file("media.sock").toStdString();
};

}  // namespace

TEST_F(SidecarProcessTest, ClosingStandardInputStopsRemovesTheSocketAndExitsZero) {
  Sidecar s(sock);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(waitForSocket(sock));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 077 picks out the group and other bits, so only the owner may have access.
  EXPECT_EQ(st.st_mode & 077, 0u) << "bound with umask 077";
  s.closeStdin();
  // Waiting for the exit comes first, because the socket file may still be there while the process
  // is shutting down.
  EXPECT_EQ(s.exitStatus(), 0);
  EXPECT_FALSE(exists(sock));
  EXPECT_TRUE(s.lines(0).empty());
}

TEST_F(SidecarProcessTest, GarbageGivesOneErrorAndTheNextLineIsStillHandled) {
  Sidecar s(sock);
  ASSERT_TRUE(s.ok());
  // One write carries five lines: garbage, an empty line, a volume line ending in CR LF, an answer
  // before a start, and stop. Only the garbage may give an event, and reaching stop shows that
  // reading went on after it.
  s.send(
      "not "
      "json\n\n{\"t\":\"volume\",\"level\":0.5}\r\n{\"t\":\"answer\",\"data\":{\"type\":\"answer\"}}\n{\"t\":\"stop\"}"
      "\n");
  EXPECT_EQ(s.exitStatus(), 0);
  const auto lines = s.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("{\"msg\":\"bad control json: ", 0), 0u) << lines[0];
  EXPECT_FALSE(exists(sock));
}

// The host keeps its pipe and its media connection open after a "stop" line: the sidecar must not wait on
// either to end.
TEST_F(SidecarProcessTest, AStopLineEndsTheSessionWhileThePipeAndTheMediaConnectionStayOpen) {
  Sidecar s(sock);
  ASSERT_TRUE(s.ok());
  const int c = connectMedia(s, sock);
  ASSERT_GE(c, 0);
  s.send("{\"t\":\"stop\"}\n");
  // Nothing has closed the pipe or c at this point, so the stop line alone must bring the exit.
  EXPECT_EQ(s.exitStatus(), 0);
  EXPECT_TRUE(closedByPeer(c));
  ::close(c);
  EXPECT_FALSE(exists(sock));
}

TEST_F(SidecarProcessTest, AWebRTCStartOffersOnceAndASecondStartIsIgnored) {
  Sidecar s(sock);
  ASSERT_TRUE(s.ok());
  // All three lines go in together, so the second start is already waiting while the first is
  // handled.
  s.send(
      "{\"t\":\"start\",\"token\":\"tk\",\"fps\":30}\n{\"t\":\"start\"}\n{\"t\":\"answer\",\"data\":{\"type\":"
      "\"answer\"}}\n");
  // Two lines are enough to know that the sidecar has begun answering. The count is made after the
  // exit, so a late second offer would be seen too.
  const auto first = s.lines(2);
  s.closeStdin();
  EXPECT_EQ(s.exitStatus(), 0);
  int offers = 0, errors = 0;
  for (const std::string& l : s.lines(2)) {
    // Adds 1 for a match and 0 otherwise. Matching by prefix lets other events stand between the
    // lines that are counted.
    offers += l.rfind("{\"data\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n", 0) == 0;
    if (l.find("\"t\":\"error\"") != std::string::npos) {
      ++errors;
      EXPECT_EQ(l.rfind("{\"msg\":\"answer parse: ", 0), 0u) << l;
    }
  }
  EXPECT_EQ(offers, 1) << testing::PrintToString(first);
  EXPECT_EQ(errors, 1) << "the answer without sdp";
  EXPECT_FALSE(exists(sock));
}

TEST_F(SidecarProcessTest, AnImpossibleFrameLengthEndsMediaReadingAndNoSecondConnectionIsTaken) {
  // The values just outside the range of 9 to 16777216. Each round starts a new sidecar on the
  // same path, after the previous one has exited.
  for (const uint32_t bad : {8u, 16'777'217u}) {
    SCOPED_TRACE(bad);
    Sidecar s(sock);
    ASSERT_TRUE(s.ok());
    const int c = connectMedia(s, sock);
    ASSERT_GE(c, 0);
    // An empty video frame, 1000 bytes of audio and a frame of unknown kind 77 must all be read
    // through, so that the bad length after them is what ends the reading.
    const std::string good = frameBytes(9, media_frame::kindVideo, 0) +
                             frameBytes(9 + 1000, media_frame::kindAudio, 1000) + frameBytes(9 + 5, 77, 5);
    const std::string frames = good + frameBytes(bad, media_frame::kindVideo, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would kill
    // the test program.
    ASSERT_EQ(::send(c, frames.data(), frames.size(), MSG_NOSIGNAL), ssize_t(frames.size()));
    EXPECT_TRUE(closedByPeer(c));
    ::close(c);
    EXPECT_EQ(media_socket::connectTo(sock), -1) << "the listener closed after its one connection";
    // Still just "ready": the bad length is reported on standard error and not as an event. The
    // process also lives on until its input closes.
    EXPECT_EQ(s.lines(1).size(), 1u);
    s.closeStdin();
    EXPECT_EQ(s.exitStatus(), 0);
    EXPECT_NE(s.stderrText().find("media frame length out of range: " + std::to_string(bad)), std::string::npos)
        << s.stderrText();
  }
}

TEST_F(SidecarProcessTest, OnlyAStaleSocketAtThePathIsReplaced) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
    int status;
  };
  // Never created, so the symlink row dangles. If it exists afterwards, something followed the
  // link.
  const std::string target = dir.file("target").toStdString();
  const std::vector<Row> rows = {
      {"regular file",
       [](const std::string& p) {
         QFile f(QString::fromStdString(p));
         f.open(QIODevice::WriteOnly);
         f.write("keep");
       },
       1},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, 1},
      {"symlink", [&](const std::string& p) { ::symlink(target.c_str(), p.c_str()); }, 1},
      {"stale socket",
       [](const std::string& p) {
         // Closing a bound socket leaves its file behind with nobody listening, which is what a
         // sidecar that died would leave.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strcpy(a.sun_path, p.c_str());
         ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::close(fd);
       },
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string p = dir.file(r.name).toStdString();
    r.make(p);
    struct stat before {};
    ASSERT_EQ(::lstat(p.c_str(), &before), 0);
    Sidecar s(p);
    ASSERT_TRUE(s.ok());
    if (r.status == 1) {
      EXPECT_EQ(s.exitStatus(), 1);
      const auto lines = s.lines(1);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("{\"msg\":\"media socket: ", 0), 0u) << lines[0];
      struct stat after {};
      ASSERT_EQ(::lstat(p.c_str(), &after), 0);
      // The same inode shows that the entry was left in place, not deleted and made again.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_FALSE(exists(target)) << "nothing was made through the link";
    } else {
      int c = -1;  // refused while the stale socket is still there
      // Connecting is itself the probe here, and the attempt that succeeds is the connection the
      // test keeps. waitForSocket would not do, as the space in this row's name hides the path
      // from listeningAt.
      for (int i = 0; c < 0 && i < 1000; ++i) {
        c = media_socket::connectTo(p);
        if (c < 0) ::usleep(5000);
      }
      ASSERT_GE(c, 0);
      EXPECT_EQ(s.lines(1), std::vector<std::string>{"{\"t\":\"ready\"}"});
      ::close(c);
      s.closeStdin();
      EXPECT_EQ(s.exitStatus(), 0);
    }
  }
}

TEST_F(SidecarProcessTest, APathLongerThanASocketAddressIsRefused) {
  // A Unix socket address on Linux holds 108 bytes of path, so 120 characters are too many
  // whatever the directory.
  const std::string longPath = dir.path().toStdString() + "/" + std::string(120, 'x');
  Sidecar s(longPath);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.exitStatus(), 1);
  EXPECT_EQ(s.lines(1).size(), 1u);
}

TEST_F(SidecarProcessTest, CommandLineMistakesExitTwoAndHelpExitsZero) {
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  // These arguments are the whole command line. --appid is a known option, so that row is refused
  // for its value and not for its name.
  for (const Row& r :
       std::vector<Row>{{{"--frob"}, 2}, {{"--media-socket"}, 2}, {{"--appid", "X"}, 2}, {{"-help"}, 0}}) {
    Sidecar s(sock, r.args);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.exitStatus(), r.status) << r.args[0];
  }
}

TEST_F(SidecarProcessTest, APeerOfAnotherUserIsRefused) {
  // Only root may switch the peer to another uid, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  Sidecar s(sock);
  ASSERT_TRUE(s.ok());
  // The socket file has to exist before its mode can be changed.
  ASSERT_TRUE(waitForSocket(sock));
  // Open the way on purpose, so only the sidecar's own check stands between the other user and the media.
  ::chmod(dir.path().toLocal8Bit().constData(), 0755);
  ::chmod(sock.c_str(), 0777);
  // An empty recv means the sidecar hung up. If it keeps the connection open, the timeout raises
  // an exception and nothing is printed, which fails the comparison as well.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.connect(sys.argv[1])\n"
      "s.settimeout(5)\n"
      "print('closed' if s.recv(1)==b'' else 'open')\n";
  // The script goes inside double quotes for the shell, so it may hold single quotes but no double
  // quotes, dollar signs or backquotes.
  const std::string cmd =
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" + script + "\" " + sock;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "closed\n");
  EXPECT_TRUE(s.lines(0).empty()) << "no ready for a stranger";
  // The refused peer must not have used up the one connection: the test, running as the sidecar's
  // own user, still gets in and sees "ready".
  const int c = media_socket::connectTo(sock);
  ASSERT_GE(c, 0);
  EXPECT_EQ(s.lines(1), std::vector<std::string>{"{\"t\":\"ready\"}"});
  ::close(c);
  s.closeStdin();
  EXPECT_EQ(s.exitStatus(), 0);
  EXPECT_NE(s.stderrText().find("refused a connection from uid 65534"), std::string::npos);
}
