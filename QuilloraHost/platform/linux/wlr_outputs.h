#pragma once
// The outputs of a wlroots compositor as one Wayland connection sees them: each wl_output with its place and
// size in the logical layout (zxdg_output_manager_v1) and its scale and mode (wl_output). Internal to the
// wlroots backends; one connection, one thread.
#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

struct wl_output;
struct wl_registry;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace platform::wlr {

struct Output {
  uint32_t name = 0;  // the registry's name of the global
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  QString connector;  // "HEADLESS-1", ...
  QRect logical;      // place and size in the layout, logical pixels
  QSize mode;         // the current mode, real pixels
  int scale = 1;      // wl_output's integer scale (a fractional one shows in mode / logical)
  bool done = false;  // the compositor described it whole
  bool gone = false;  // the global was removed
};

class Outputs {
 public:
  Outputs() = default;
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // For the registry's global and global_remove events: true when the global was one of ours.
  bool global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  bool globalRemove(uint32_t name);
  // After the first roundtrip: asks each output for its logical place (a second roundtrip brings it).
  void describe();

  const std::vector<std::unique_ptr<Output>>& list() const { return outputs_; }
  // The output whose logical rectangle is `rect`, or else the one it overlaps most; null when none.
  const Output* forRect(const QRect& rect) const;
  const Output* at(QPoint logical) const;
  // The bounding box of every output, logical pixels.
  QRect bounds() const;
  // Counts up each time an output is added, removed or changes.
  uint64_t generation() const { return generation_; }
  void changed() { ++generation_; }

 private:
  void watch(Output& o);
  zxdg_output_manager_v1* xdgManager_ = nullptr;
  uint32_t xdgName_ = 0;
  std::vector<std::unique_ptr<Output>> outputs_;
  uint64_t generation_ = 0;
};

}  // namespace platform::wlr
