// A libei sender that moves the pointer by the distances it reads on stdin ("dx dy" lines), on the EIS
// connection whose descriptor is its argument. Prints "ready" once the pointer can move. No Qt, no host code:
// the floor that the host's moves over EIS are measured against.
#include <libei.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: eis_move_client <fd>\n");
    return 2;
  }
  ei* e = ei_new_sender(nullptr);
  ei_configure_name(e, "eis bench");
  if (ei_setup_backend_fd(e, std::atoi(argv[1])) != 0) {
    std::fprintf(stderr, "no EIS connection\n");
    return 1;
  }
  ei_device* pointer = nullptr;
  bool ready = false;
  uint32_t sequence = 0;
  std::string buf;
  pollfd fds[2] = {{ei_get_fd(e), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (poll(fds, ready ? 2 : 1, -1) < 0) return 1;
    if (fds[0].revents) {
      ei_dispatch(e);
      while (ei_event* ev = ei_get_event(e)) {
        switch (ei_event_get_type(ev)) {
          case EI_EVENT_SEAT_ADDED:
            ei_seat_bind_capabilities(ei_event_get_seat(ev), EI_DEVICE_CAP_POINTER, nullptr);
            break;
          case EI_EVENT_DEVICE_RESUMED:
            if (!pointer && ei_device_has_capability(ei_event_get_device(ev), EI_DEVICE_CAP_POINTER)) {
              pointer = ei_device_ref(ei_event_get_device(ev));
              ei_device_start_emulating(pointer, ++sequence);
              ready = true;
              std::printf("ready\n");
              std::fflush(stdout);
            }
            break;
          case EI_EVENT_DISCONNECT: return 0;
          default: break;
        }
        ei_event_unref(ev);
      }
    }
    if (ready && fds[1].revents) {
      char chunk[4096];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        double dx = 0, dy = 0;
        if (std::sscanf(buf.c_str(), "%lf %lf", &dx, &dy) == 2) {
          ei_device_pointer_motion(pointer, dx, dy);
          ei_device_frame(pointer, ei_now(e));
        }
        buf.erase(0, nl + 1);
      }
    }
  }
  if (pointer) ei_device_unref(pointer);
  ei_unref(e);
  return 0;
}
