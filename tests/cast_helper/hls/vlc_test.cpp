// The packager's segments played by VLC, a strict player: real H.264 and AAC through moving, still and
// moving screen again, written to files and played as a local HLS playlist for 30 s. VLC reads the
// segments as one transport stream, so it notices missing clock references, late packets and counters
// that start over at each cut. The picture is full HD at a high quality, so key frames go beyond what a
// PES length can state, as a real screen's do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hls/packager.h"
#include "media_fixture.h"

namespace {

namespace fs = std::filesystem;
using sidecar::hls::Packager;

// The fixture's 14 s at 30 fps, then 10 s of a still screen as the keep-alive repeats it (its key frames
// only, every 0.4 s), then the 14 s again: every segment is written out as it is finished.
double writeSegments(const fs::path& dir, const fs::path& out) {
  const auto units = hlsfixture::accessUnits(hlsfixture::readAll(dir / "gop2.h264"));
  const auto aac = hlsfixture::adtsFrames(hlsfixture::readAll(dir / "tone.aac"));
  Packager p;
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n";
  double total = 0;
  int next = 0;
  size_t a = 0;
  uint64_t audioUS = 0;
  auto send = [&](const std::vector<uint8_t>& unit, uint64_t t) {
    for (; audioUS <= t; audioUS += 1024 * 1000000 / 48000) p.pushAAC(aac[a++ % aac.size()]);
    p.writeVideo(unit, t, sidecar::holdsIdrSlice(unit));
    while (const auto seg = p.segment("seg" + std::to_string(next) + ".ts")) {
      const auto bytes = seg->data->bytes();
      std::ofstream(out / seg->name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      char line[64];
      std::snprintf(line, sizeof line, "#EXTINF:%.3f,\n", seg->duration);
      playlist += line + seg->name + "\n";
      total += seg->duration;
      ++next;
    }
  };
  uint64_t t = 0;
  for (size_t i = 0; i < units.size(); ++i) send(units[i], t + uint64_t(i) * 1000000 / 30);
  t += uint64_t(units.size()) * 1000000 / 30;
  for (size_t i = 0, k = 0; i < 25; ++i, t += 400000) {
    while (!sidecar::holdsIdrSlice(units[k % units.size()])) ++k;
    send(units[k++ % units.size()], t);
  }
  for (size_t i = 0; i < units.size(); ++i) send(units[i], t + uint64_t(i) * 1000000 / 30);
  std::ofstream(out / "live.m3u8") << playlist << "#EXT-X-ENDLIST\n";
  return total;
}

class HlsVlc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hlsfixture::make(dir, "1920x1080", "-crf 12", {2}); }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static fs::path dir;
};
fs::path HlsVlc::dir;

TEST_F(HlsVlc, PlaysThirtySecondsWithoutClockOrContinuityComplaints) {
  if (hlsfixture::run("command -v cvlc").empty()) {
    GTEST_SKIP() << "cvlc is not installed (Debian's vlc-bin and vlc-plugin-base)";
  }
  const fs::path out = dir / "play";
  const fs::path home = dir / "home";
  fs::create_directories(out);
  fs::create_directories(home / ".config");
  const double seconds = writeSegments(dir, out);
  ASSERT_GT(seconds, 34.0);

  // VLC refuses to run as root: then it runs as nobody, which must be able to read the segments and write
  // its private home.
  std::string as;
  if (::geteuid() == 0) {
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (const fs::path& p : {dir, out}) fs::permissions(p, fs::perms(0755));
    fs::permissions(home, fs::perms::all);
    fs::permissions(home / ".config", fs::perms::all);
  }
  const fs::path log = dir / "vlc.log";
  const std::string cmd = "cd " + home.string() + " && " + as + "env -i PATH=/usr/bin:/bin HOME=" + home.string() +
                          " XDG_CONFIG_HOME=" + (home / ".config").string() + " XDG_CACHE_HOME=" + home.string() +
                          " XDG_DATA_HOME=" + home.string() + " XDG_RUNTIME_DIR=" + home.string() +
                          " timeout -s INT 30 cvlc -I dummy -V dummy -A dummy -vv --no-loop --play-and-exit file://" +
                          (out / "live.m3u8").string() + " > " + log.string() + " 2>&1";
  const auto started = std::chrono::steady_clock::now();
  std::system(cmd.c_str());
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});

  // It played the whole time and got past the still screen into the segments after it.
  EXPECT_GT(ran, 29.0) << text.substr(0, 4000);
  size_t lastSeg = 0;
  for (size_t at = 0; (at = text.find("/seg", at)) != std::string::npos; ++at) {
    lastSeg = std::max<size_t>(lastSeg, std::strtoul(text.c_str() + at + 4, nullptr, 10));
  }
  EXPECT_GE(lastSeg, 12u) << text.substr(0, 4000);
  for (const char* line : {"No PCR received", "later than pcr", "discontinuity received"}) {
    const size_t at = text.find(line);
    EXPECT_EQ(at, std::string::npos) << text.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 1000);
  }
}

}  // namespace
