// Linked into every test program: before anything else runs, the program (and every program it starts)
// gets a home of its own, removed when it exits, so no test writes into the caller's home. HOME is a new
// folder; the XDG base folders are unset so that they follow HOME (also in a child given another HOME);
// XDG_RUNTIME_DIR is a new folder of mode 0700.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string& homeDir() {
  static std::string dir;
  return dir;
}

void removeHome() {
  std::error_code ignored;
  if (!homeDir().empty()) std::filesystem::remove_all(homeDir(), ignored);
}

const bool privateHome = [] {
  std::string dir = "/tmp/quillora-test-home-XXXXXX";
  if (!::mkdtemp(dir.data())) return false;
  const std::string run = dir + "/run";
  if (::mkdir(run.c_str(), 0700) != 0) return false;
  homeDir() = dir;
  std::atexit(removeHome);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  for (const char* k : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(k);
  return true;
}();

}  // namespace
