#pragma once
// What "the screen can be captured" means on X11: one MIT-SHM grab of the root window succeeds. Asked by the
// grabber and by the permission probe alike.
#include <memory>

namespace platform::x11 {

class Connection;

// Over a connection of its own, with a segment made for this one grab.
bool rootShmGrabWorks();

// The same grab, again and again, over the caller's connection: the shared-memory segment is made by the
// first grab and kept until this object goes. Used on the connection's thread only; outlived by it.
class RootShmProbe {
 public:
  explicit RootShmProbe(Connection& connection);
  ~RootShmProbe();
  RootShmProbe(const RootShmProbe&) = delete;
  RootShmProbe& operator=(const RootShmProbe&) = delete;

  bool grabWorks();

 private:
  struct Image;
  Connection& connection_;
  std::unique_ptr<Image> image_;
};

}  // namespace platform::x11
