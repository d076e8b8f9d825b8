// A second consumer of a screen-cast node for bench_wayland_capture.py: for every picture the compositor sends,
// prints "<counter> <pts ns> <received ns>": the frame number the observer window painted in its counter cells
// (read from the raw pixels), the buffer's header timestamp and when this process got it (both CLOCK_MONOTONIC). Runs on the session's PipeWire daemon (its
// XDG_RUNTIME_DIR) until its standard input closes.
// Usage: pipewire_frame_pts <node id> <cell x> <cell y from the bottom> <cell size> <bits>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {

// main() sets the cell geometry from the arguments, onParam() sets the size once a format is
// agreed, and onProcess() reads both. The stream is connected without real-time processing, so the
// callbacks run on the main loop's thread and share these fields without a lock.
struct Reader {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Zero until a format has been parsed; onProcess() reads no pixels while the width is 0.
  int width = 0, height = 0;
  int cellX = 0, cellAboveBottom = 0, cell = 0, bits = 0;
};

void onParam(void* data, uint32_t id, const spa_pod* param) {
  auto* r = static_cast<Reader*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  r->width = int(info.size.width);
  r->height = int(info.size.height);
  uint8_t buf[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  const spa_pod* params[2];
  // The data types are a bit mask: memfd or plain memory, both of which the CPU can read through
  // the buffer's data pointer.
  params[0] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                 SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  // The header has to be asked for: without it onProcess() finds no timestamp and prints nothing
  // for the picture.
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(r->stream, params, 2);
}

void onProcess(void* data) {
  auto* r = static_cast<Reader*>(data);
  pw_buffer* b;
  // Takes all that is waiting. Each buffer is queued back below even when its picture is skipped,
  // or the stream would run out of them.
  while ((b = pw_stream_dequeue_buffer(r->stream)) != nullptr) {
    spa_buffer* sb = b->buffer;
    const auto* h =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
    const spa_data& d = sb->datas[0];
    if (h && d.data && d.chunk && d.chunk->size > 0 && r->width > 0) {
      // Rows may be padded, so the chunk's stride comes first; both accepted formats have 4 bytes
      // per pixel.
      const int stride = d.chunk->stride > 0 ? d.chunk->stride : r->width * 4;
      const auto* px = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
      // The middle row of the cells, counted from the top: height 1080, 40 above the bottom and
      // cell size 16 give 1080 - 40 + 8 = 1048.
      const int y = r->height - r->cellAboveBottom + r->cell / 2;
      unsigned n = 0;
      for (int bit = 0; bit < r->bits; ++bit) {
        const int x = r->cellX + bit * r->cell + r->cell / 2;
        const uint8_t* p = px + size_t(y) * stride + size_t(x) * 4;
        // Byte 1 is green in both BGRx and BGRA. The leftmost cell is bit 0, so bright, dark,
        // bright reads as 1 + 4 = 5.
        if (p[1] > 128) n |= 1u << bit;
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::printf("%u %lld %lld\n", n, static_cast<long long>(h->pts),
                  static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      std::fflush(stdout);
    }
    pw_stream_queue_buffer(r->stream, b);
  }
}

void onStdin(void* data, int /*fd*/, uint32_t /*mask*/) {
  char c[256];
  // What is read is discarded; end of input or an error makes pw_main_loop_run() in main() return.
  if (::read(0, c, sizeof c) <= 0) pw_main_loop_quit(static_cast<Reader*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <node id> <cell x> <cell y from the bottom> <cell size> <bits>\n", argv[0]);
    return 2;
  }
  pw_init(&argc, &argv);
  Reader r;
  const uint32_t node = uint32_t(std::strtoul(argv[1], nullptr, 10));
  r.cellX = std::atoi(argv[2]);
  r.cellAboveBottom = std::atoi(argv[3]);
  r.cell = std::atoi(argv[4]);
  r.bits = std::atoi(argv[5]);
  r.loop = pw_main_loop_new(nullptr);
  pw_loop_add_io(pw_main_loop_get_loop(r.loop), 0, SPA_IO_IN | SPA_IO_HUP, false, onStdin, &r);
  r.stream = pw_stream_new_simple(
      pw_main_loop_get_loop(r.loop), "frame-pts",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                        nullptr),
      [] {
        // Static because the stream keeps the pointer to this table rather than a copy.
        static pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = onParam;
        e.process = onProcess;
        return &e;
      }(),
      &r);
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  spa_rectangle def{1920, 1080}, lo{1, 1}, hi{16384, 16384};
  spa_fraction any{0, 1}, maxDef{60, 1}, maxLo{1, 1}, maxHi{240, 1};
  const spa_pod* params[1];
  // The first value of a choice is its default, hence BGRx twice among the three. A frame rate of
  // 0/1 stands for a variable rate, which the maximum then bounds.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &lo, &hi), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&any), SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&maxDef, &maxLo, &maxHi)));
  // MAP_BUFFERS has PipeWire map the memory, which gives onProcess() its data pointer.
  if (pw_stream_connect(r.stream, PW_DIRECTION_INPUT, node,
                        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) < 0) {
    std::fprintf(stderr, "cannot connect to node %u\n", node);
    return 1;
  }
  pw_main_loop_run(r.loop);
  pw_stream_destroy(r.stream);
  pw_main_loop_destroy(r.loop);
  pw_deinit();
  return 0;
}
