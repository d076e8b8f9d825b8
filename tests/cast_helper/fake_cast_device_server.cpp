// Serves the fake Cast device on an address and port (127.0.0.1:8009 inside a test's network namespace,
// where the sidecar's diagnostic modes expect a device) with a script named on the command line, and writes
// every message it receives to standard output as one JSON line:
//   {"conn":1,"dst":"receiver-0","ns":"urn:x-cast:...","payload":{...},"src":"sender-0"}
// (`payload` is the payload's JSON, or its text when it is not JSON). The first line reports the address:
//   {"listening":"127.0.0.1:8009","sha256":"AB:CD:..."}
// It runs until SIGINT or SIGTERM.
//
//   fake_cast_device_server [--listen HOST:PORT] [--script NAME] [--bridge]
// Scripts: launch (default: launches succeed), refuse (LAUNCH_ERROR), silent (LAUNCH unanswered),
// no-transport (the launched application is listed without a transportId), busy (another application,
// "OTHERAPP" with session "other-session", is running; launches succeed), refuse-first (the first launch
// is refused, later ones succeed), no-status (idle, GET_STATUS unanswered), muted (volume 0), stall (TCP is
// taken but the TLS handshake is never answered).
//
// With --bridge the launched application's own side is played by whoever holds the other ends of the
// pipes (a test bridging it to a browser): each line on standard input, {"ns":"urn:x-cast:...","payload":{...}},
// is sent from the launched application to sender-0 on that namespace, as the application's answer and
// candidates to the offer it read on standard output.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fake_cast_device.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "fake_cast_device_server: %s\nusage: fake_cast_device_server [--listen HOST:PORT] [--script NAME]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8009";
  std::string scriptName = "launch";
  bool bridge = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--listen" || a == "--script") && i + 1 < argc) {
      (a == "--listen" ? listen : scriptName) = argv[++i];
    } else if (a == "--bridge") {
      bridge = true;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen wants HOST:PORT");
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);
  if (port < 0 || port > 65535) return usage("bad port");

  fakecast::Script s;
  const std::map<std::string, std::function<void()>> scripts = {
      {"launch", [] {}},
      {"refuse", [&] { s.launch = fakecast::LaunchReply::Refuse; }},
      {"silent", [&] { s.launch = fakecast::LaunchReply::Ignore; }},
      {"no-transport", [&] { s.transportId = false; }},
      {"busy", [&] { s.runningAppId = "OTHERAPP"; }},
      {"refuse-first", [&] { s.refuseFirst = 1; }},
      {"no-status", [&] { s.answerGetStatus = false; }},
      {"muted", [&] { s.volume = 0.0; }},
      {"stall", [&] { s.completeTls = false; }},
  };
  const auto it = scripts.find(scriptName);
  if (it == scripts.end()) return usage(("unknown script " + scriptName).c_str());
  it->second();

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  fakecast::FakeCastDevice device(s);
  std::mutex outMu;
  device.onMessage([&](const fakecast::Message& m) {
    const nlohmann::json line = {{"conn", m.connection},
                                 {"ns", m.ns},
                                 {"src", m.source},
                                 {"dst", m.destination},
                                 {"payload", m.json.is_null() ? nlohmann::json(m.payload) : m.json}};
    std::lock_guard lk(outMu);
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  });
  std::string err;
  if (!device.listen(host, uint16_t(port), &err)) {
    std::fprintf(stderr, "fake_cast_device_server: %s\n", err.c_str());
    return 1;
  }
  {
    std::lock_guard lk(outMu);
    std::cout << nlohmann::json{{"listening", host + ":" + std::to_string(device.port())},
                                {"sha256", device.certificateSha256()}}
                     .dump()
              << std::endl;
  }
  // The reader may not reach the device once main is taking it down; both outlive main's locals.
  static std::mutex sendMu;
  static bool ending = false;
  if (bridge) {
    std::thread([&device] {
      std::string line;
      while (std::getline(std::cin, line)) {
        const nlohmann::json m = nlohmann::json::parse(line, nullptr, false);
        if (!m.is_object() || !m.contains("ns") || !m["ns"].is_string() || !m.contains("payload")) {
          std::fprintf(stderr, "fake_cast_device_server: bad bridge line: %s\n", line.c_str());
          continue;
        }
        std::lock_guard lk(sendMu);
        if (ending) return;
        device.sendCustom(m["ns"].get<std::string>(), m["payload"]);
      }
    }).detach();
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::lock_guard lk(sendMu);
  ending = true;
  return 0;
}
