#pragma once
// The pointer on a Wayland desktop as the portal's screen streams report it in their cursor metadata: where
// it is, whether it is on a shared monitor, and the cursor picture each node sent. The compositor tells a
// client nothing else about the pointer outside its own windows. One per desktop, shared by the streams
// that report and the display source that reads; any thread.
#include <QPointF>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::wayland {

// A cursor picture, premultiplied BGRA.
struct CursorPicture {
  bool visible = false;
  int w = 0, h = 0, hotX = 0, hotY = 0;
  std::vector<uint32_t> px;
  uint64_t serial = 0;  // counts changes
};

class CursorState {
 public:
  // Once no stream runs, the last position is kept this long (a capture restarting on another monitor
  // needs it), then forgotten: nothing tells it any more, it would only go stale.
  static constexpr auto kKeptIdle = std::chrono::seconds(1);

  // A stream started or ended.
  void streamRunning(bool up);
  // A stream's metadata put the pointer at this global point, on its monitor.
  void publishCursor(const void* stream, QPointF global);
  // A stream's metadata says the pointer left its monitor.
  void cursorGone(const void* stream);
  // A stream ended: its monitor no longer counts.
  void streamGone(const void* stream);
  // Our own input moved the pointer by a delta, or to a global point. While no stream sees the pointer (a
  // compositor tells nothing of it off the streamed monitors), where it is is reckoned from these and the
  // last place a stream told, so a capture can follow it to another monitor; a stream's word replaces it.
  void movedBy(QPointF delta);
  void movedTo(QPointF global);
  // The compositor sends a node's cursor picture once, to whichever consumers its node has then, and again
  // only when the picture changes: a stream that joins later takes the picture from here.
  void publishPicture(uint32_t node, CursorPicture p);
  // Copies the node's picture into *p when it is newer.
  void takePicture(uint32_t node, CursorPicture* p);

  // Where the pointer is (global pixels): the streams' word, or where our input moved it since it left
  // them; nothing while no stream runs or none has told it yet.
  std::optional<QPointF> position();
  // True while streams run and the metadata of each says the pointer is not on its monitor: it is on a
  // monitor the user did not share.
  bool offSharedMonitors();

 private:
  bool offEveryStreamLocked() const;

  std::mutex mu_;
  int running_ = 0;
  std::chrono::steady_clock::time_point idleSince_;
  std::optional<QPointF> at_;
  // Off every stream: the last place told (then moved by our input), and whether our input moved it since.
  std::optional<QPointF> reckoned_;
  bool movedSinceGone_ = false;
  // Whether the pointer is on each running stream's monitor, by the stream's last cursor metadata.
  std::map<const void*, bool> here_;
  uint32_t pictureNode_ = 0;
  CursorPicture picture_;
};

}  // namespace platform::wayland
