// Screen streams on a Wayland session. The compositor shares the monitor allowed in the portal's consent
// dialog as a PipeWire video stream; each ScreenStream opens a PipeWire connection of its own through the
// portal and reads the stream on its own pw_thread_loop (the stream's thread), in shared memory (MemFd or
// MemPtr: without a GPU the compositor offers nothing else, and DMA-BUF is not asked for).
//
// The compositor sends a buffer only when the screen changed (or the cursor moved: then a buffer without a
// picture, only the cursor metadata), so the newest picture is kept, not handed back, until a newer one
// comes: a frame that the rate or a busy consumer held back, a changed crop or a moved cursor are drawn from
// it later, and a still screen costs nothing. Damage metadata outside the cropped rectangle sends nothing
// either; without it (mutter 43 sends none) a crop smaller than the monitor compares the rows it shows with
// the picture before. Frames are drawn from a kept, scaled picture in which only the rows that changed are
// scaled again (frames::ScaledPicture), and they tell the JPEG coder which rows those are. The cursor comes
// as metadata (position, hotspot, bitmap) and is drawn onto the scaled output, at the output's scale; its
// position is also what the host knows of the pointer on Wayland.
//
// The host's windows are Xwayland's, and the compositor draws one where Xwayland has it before the host
// hears of a move: while the host watches one (one that shows a secret), each picture that comes asks
// Xwayland, on a connection of the stream's own, where the window is, so the frame is covered there.
#include "platform/linux/pipewire_screen_grabber.h"
#include "platform/linux/wayland_cursor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

#include <libyuv/scale_argb.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/linux/portal_screen_cast.h"
#include "platform/linux/screen_frames.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/x11_window_place.h"
#include "protocol/host_log.h"

namespace platform {

namespace {

using frames::Pool;
using Clock = PushPacer::Clock;

// The cursor metadata is sized for bitmaps up to this side (mutter asks for room for 384).
constexpr int kCursorMaxSide = 1024;
constexpr uint32_t cursorMetaSize(int w, int h) {
  return uint32_t(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * size_t(h) * 4);
}
// Damage rectangles per buffer; more than this and the compositor sends their bounding box.
constexpr int kDamageRegions = 16;
// A producer's timestamp further than this from our clock is on another clock: our own time is used.
constexpr int64_t kPtsTrustNs = 1'000'000'000;

using wayland::CursorPicture;

// The cursor of one stream, in the stream's pixels.
struct Cursor {
  int x = 0, y = 0;   // the pointer (hotspot) position
  bool here = false;  // the pointer is on this stream's monitor
  CursorPicture picture;
  QRect box() const {
    return here && picture.visible ? QRect(x - picture.hotX, y - picture.hotY, picture.w, picture.h) : QRect();
  }
};

// A cursor bitmap's pixels as premultiplied BGRA; false for a format we do not read.
bool readBitmap(const spa_meta_bitmap& bm, const uint8_t* pixels, std::vector<uint32_t>& out) {
  // Byte positions of R, G, B and A in each 4-byte pixel.
  int r, g, b, a;
  switch (bm.format) {
    case SPA_VIDEO_FORMAT_RGBA: r = 0, g = 1, b = 2, a = 3; break;
    case SPA_VIDEO_FORMAT_BGRA: r = 2, g = 1, b = 0, a = 3; break;
    case SPA_VIDEO_FORMAT_ARGB: r = 1, g = 2, b = 3, a = 0; break;
    case SPA_VIDEO_FORMAT_ABGR: r = 3, g = 2, b = 1, a = 0; break;
    default: return false;
  }
  const int w = int(bm.size.width), h = int(bm.size.height);
  out.resize(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = pixels + size_t(y) * size_t(bm.stride);
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = row + x * 4;
      // The compositor's cursor pictures are premultiplied already; a channel above alpha is clamped so
      // the source-over cannot overflow whatever a producer sends.
      const uint32_t al = p[a];
      const uint32_t rr = std::min<uint32_t>(p[r], al), gg = std::min<uint32_t>(p[g], al),
                     bb = std::min<uint32_t>(p[b], al);
      out[size_t(y) * w + x] = al << 24 | rr << 16 | gg << 8 | bb;
    }
  }
  return true;
}

bool sameView(const ScreenStreamConfig& a, const ScreenStreamConfig& b) {
  return a.display == b.display && a.sourceRect == b.sourceRect && a.width == b.width && a.height == b.height &&
         a.showsCursor == b.showsCursor;
}

class PipeWireScreenStream final : public ScreenStream {
 public:
  PipeWireScreenStream(const ScreenStreamConfig& c, ScreenStreamHandlers h, portal::CastStream cast,
                       wayland::Coordinates coords, std::shared_ptr<wayland::CursorState> cursorState,
                       std::shared_ptr<wayland::Mapping> mapping)
      : config_(c),
        handlers_(std::move(h)),
        cast_(cast),
        coords_(std::move(coords)),
        cursorState_(std::move(cursorState)),
        mapping_(std::move(mapping)) {
    cursorState_->streamRunning(true);
  }

  ~PipeWireScreenStream() override {
    {
      std::lock_guard lk(pool_->mu);
      stopping_ = true;
      pool_->onRelease = nullptr;
    }
    if (loop_) {
      pw_thread_loop_lock(loop_);
      pw_loop* l = pw_thread_loop_get_loop(loop_);
      if (timer_) pw_loop_destroy_source(l, timer_);
      if (wake_) pw_loop_destroy_source(l, wake_);
      if (stream_) {
        // The kept picture goes back first: the compositor's buffers are shared by every stream of its
        // node, and one that a stream takes with it stays lost to the compositor, which with none left
        // drops pictures and cursor moves for good.
        if (latest_) pw_stream_queue_buffer(stream_, latest_);
        latest_ = nullptr;
        pw_stream_destroy(stream_);
      }
      if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      }
      if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
      }
      pw_thread_loop_unlock(loop_);
      pw_thread_loop_stop(loop_);  // joins the thread
      if (context_) pw_context_destroy(context_);
      pw_thread_loop_destroy(loop_);
    }
    cursorState_->streamGone(this);
    cursorState_->streamRunning(false);
  }

  // Connects over `fd` (taken) and asks for the stream's node; frames follow on the loop's thread.
  bool start(int fd, QString* error) {
    loop_ = pw_thread_loop_new("quillora-screen", nullptr);
    if (!loop_) {
      ::close(fd);
      return fail(error, QStringLiteral("cannot create the PipeWire loop"));
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
      ::close(fd);
      return fail(error, QStringLiteral("cannot create the PipeWire context"));
    }
    if (pw_thread_loop_start(loop_) < 0) {
      ::close(fd);
      return fail(error, QStringLiteral("cannot start the PipeWire loop"));
    }
    pw_thread_loop_lock(loop_);
    const bool ok = connect(fd, error);
    pw_thread_loop_unlock(loop_);
    return ok;
  }

  void updateConfiguration(const ScreenStreamConfig& c) override {
    {
      std::lock_guard lk(pool_->mu);
      config_ = c;
      if (wake_) pw_loop_signal_event(pw_thread_loop_get_loop(loop_), wake_);
    }
    pool_->cv.notify_all();
  }

  void redeliver() override {
    std::lock_guard lk(pool_->mu);
    redeliver_ = true;
    if (wake_) pw_loop_signal_event(pw_thread_loop_get_loop(loop_), wake_);
  }

 private:
  static bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
  }

  // Under the loop's lock.
  bool connect(int fd, QString* error) {
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (!core_)
      return fail(error, QStringLiteral("cannot connect to PipeWire: ") + QString::fromLocal8Bit(strerror(errno)));
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &PipeWireScreenStream::onCoreError;
      return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    // The node's removal is how the stream learns that the desktop ended the screen cast (the stream itself
    // only pauses).
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_) {
      static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global_remove = &PipeWireScreenStream::onGlobalRemoved;
        return e;
      }();
      pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    }

    stream_ = pw_stream_new(core_, "Quillora screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return fail(error, QStringLiteral("cannot create the PipeWire stream"));
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireScreenStream::onStateChanged;
      e.param_changed = &PipeWireScreenStream::onParamChanged;
      e.remove_buffer = &PipeWireScreenStream::onRemoveBuffer;
      e.process = &PipeWireScreenStream::onProcess;
      return e;
    }();
    pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

    pw_loop* l = pw_thread_loop_get_loop(loop_);
    wake_ = pw_loop_add_event(l, &PipeWireScreenStream::onWake, this);
    timer_ = pw_loop_add_timer(l, &PipeWireScreenStream::onTimer, this);
    {
      std::lock_guard lk(pool_->mu);
      pool_->onRelease = [l, wake = wake_] { pw_loop_signal_event(l, wake); };
    }

    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    spa_rectangle defSize{uint32_t(std::max(1, cast_.width ? cast_.width : 1920)),
                          uint32_t(std::max(1, cast_.height ? cast_.height : 1080))};
    spa_rectangle minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction anyRate{0, 1};
    // Twice what is wanted: mutter drops a frame that comes sooner than 1/max after the last one it sent, so
    // a maximum of exactly 30 on a 60 Hz monitor gives about 20, and any jitter of the application's drawing
    // costs frames. The pacing here takes the pictures as they come, at the rate.
    const int fps = std::clamp(config_.framesPerSecond, 1, 240);
    spa_fraction maxRate{uint32_t(std::min(240, 2 * fps)), 1}, minRate{1, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate)));
    const int r =
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, cast_.nodeId,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (r < 0)
      return fail(error, QStringLiteral("cannot connect the PipeWire stream: ") + QString::fromLocal8Bit(strerror(-r)));
    return true;
  }

  // ---- on the loop's thread

  static void onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
    auto* self = static_cast<PipeWireScreenStream*>(data);
    if (id != PW_ID_CORE) return;
    self->stopWith(res == -EPIPE ? QStringLiteral("the PipeWire connection was lost")
                                 : QStringLiteral("PipeWire failed: ") + QString::fromUtf8(message ? message : ""));
  }

  static void onGlobalRemoved(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireScreenStream*>(data);
    if (id == self->cast_.nodeId) self->stopWith(QStringLiteral("the desktop ended the screen cast"));
  }

  static void onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireScreenStream*>(data);
    switch (state) {
      case PW_STREAM_STATE_ERROR:
        self->stopWith(QStringLiteral("the screen stream failed: ") + QString::fromUtf8(error ? error : ""));
        break;
      case PW_STREAM_STATE_UNCONNECTED:
        if (self->wasConnected_) self->stopWith(QStringLiteral("the desktop ended the screen cast"));
        break;
      case PW_STREAM_STATE_PAUSED:
      case PW_STREAM_STATE_STREAMING: self->wasConnected_ = true; break;
      case PW_STREAM_STATE_CONNECTING: break;
    }
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireScreenStream*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->width_ = int(info.size.width);
    self->height_ = int(info.size.height);
    self->mapping_->noteBufferSize(self->cast_.nodeId, QSize(self->width_, self->height_));

    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_pod* params[4];
    params[0] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                   SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageRegions), int(sizeof(spa_meta_region)),
                                 int(sizeof(spa_meta_region) * kDamageRegions))));
    params[3] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                                   SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64, 64)), int(cursorMetaSize(1, 1)),
                                                            int(cursorMetaSize(kCursorMaxSide, kCursorMaxSide)))));
    pw_stream_update_params(self->stream_, params, 4);
  }

  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<PipeWireScreenStream*>(data);
    if (self->latest_ == buffer) self->latest_ = nullptr;
  }

  static void onProcess(void* data) { static_cast<PipeWireScreenStream*>(data)->process(); }
  static void onWake(void* data, uint64_t) { static_cast<PipeWireScreenStream*>(data)->deliverIfDue(false); }
  static void onTimer(void* data, uint64_t) { static_cast<PipeWireScreenStream*>(data)->deliverIfDue(false); }

  void stopWith(const QString& why) {
    if (stopped_) return;
    stopped_ = true;
    if (latest_ && stream_) pw_stream_queue_buffer(stream_, latest_);
    latest_ = nullptr;
    if (handlers_.onStopped) handlers_.onStopped(why);
  }

  // The display-local source rectangle in the stream's pixels, clipped to the picture.
  QRect sourceInStream(const ScreenStreamConfig& c) const {
    return coords_.bufferRect(cast_.nodeId, c.display, c.sourceRect, QSize(width_, height_));
  }

  ScreenStreamConfig currentConfig() {
    std::lock_guard lk(pool_->mu);
    return config_;
  }

  static int64_t timestampOf(const spa_buffer* sb) {
    const int64_t now = frames::nowNs();
    const auto* h =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
    if (!h || h->pts <= 0 || std::llabs(h->pts - now) > kPtsTrustNs) return now;
    return h->pts;
  }

  static bool hasPicture(const spa_buffer* sb) {
    if (sb->n_datas < 1 || !sb->datas[0].data || !sb->datas[0].chunk) return false;
    const auto* h =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
    if (h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return false;
    const spa_chunk* chunk = sb->datas[0].chunk;
    return chunk->size > 0 && !(chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
  }

  // Whether the picture's damage touches src; a buffer that tells none changed everywhere.
  static bool damageTouches(spa_buffer* sb, const QRect& src) {
    spa_meta* m = spa_buffer_find_meta(sb, SPA_META_VideoDamage);
    if (!m) return true;
    bool any = false;
    spa_meta_region* r;
    spa_meta_for_each(r, m) {
      if (!spa_meta_region_is_valid(r)) break;
      any = true;
      if (QRect(r->region.position.x, r->region.position.y, int(r->region.size.width), int(r->region.size.height))
              .intersects(src))
        return true;
    }
    return !any;
  }

  // Takes the buffer's cursor metadata; true when the cursor changed where src shows it.
  bool readCursor(spa_buffer* sb, const QRect& src, bool shows) {
    spa_meta* m = spa_buffer_find_meta(sb, SPA_META_Cursor);
    if (!m || m->size < sizeof(spa_meta_cursor)) return false;
    const auto* mc = static_cast<const spa_meta_cursor*>(m->data);
    const QRect before = cursor_.box();
    if (!spa_meta_cursor_is_valid(mc)) {
      // The compositors send no cursor while the pointer is on another monitor (or hidden): it is not drawn.
      cursor_.here = false;
      cursorState_->cursorGone(this);
      return shows && before.intersects(src);
    }
    const uint64_t serialBefore = cursor_.picture.serial;
    cursor_.here = true;
    cursor_.x = mc->position.x;
    cursor_.y = mc->position.y;
    if (mc->bitmap_offset >= sizeof(spa_meta_cursor) &&
        size_t(mc->bitmap_offset) + sizeof(spa_meta_bitmap) <= m->size) {
      const auto* bm =
          reinterpret_cast<const spa_meta_bitmap*>(static_cast<const uint8_t*>(m->data) + mc->bitmap_offset);
      const size_t end = size_t(mc->bitmap_offset) + bm->offset + size_t(bm->stride) * bm->size.height;
      CursorPicture p;
      if (bm->offset >= sizeof(spa_meta_bitmap) && bm->size.width > 0 && bm->size.height > 0 &&
          bm->stride >= int32_t(bm->size.width * 4) && end <= m->size &&
          readBitmap(*bm, reinterpret_cast<const uint8_t*>(bm) + bm->offset, p.px)) {
        p.visible = true;
        p.w = int(bm->size.width);
        p.h = int(bm->size.height);
        p.hotX = mc->hotspot.x;
        p.hotY = mc->hotspot.y;
      }  // else no picture: the pointer is hidden
      cursorState_->publishPicture(cast_.nodeId, std::move(p));
    }
    cursorState_->takePicture(cast_.nodeId, &cursor_.picture);
    cursorState_->publishCursor(
        this, coords_.globalFromBuffer(cast_.nodeId, QPointF(cursor_.x, cursor_.y), QSize(width_, height_)));
    const QRect after = cursor_.box();
    if (!shows || (after == before && cursor_.picture.serial == serialBefore)) return false;
    return after.intersects(src) || before.intersects(src);
  }

  void process() {
    const ScreenStreamConfig c = currentConfig();
    const QRect src = sourceInStream(c);
    pw_buffer* b;
    bool came = false;
    while ((b = pw_stream_dequeue_buffer(stream_)) != nullptr) {
      spa_buffer* sb = b->buffer;
      const int64_t at = timestampOf(sb);
      const bool cursorChanged = readCursor(sb, src, c.showsCursor);
      if (!stopped_ && hasPicture(sb)) {
        if (latest_) pw_stream_queue_buffer(stream_, latest_);
        latest_ = b;
        came = true;
        if (damageTouches(sb, src) && pictureChanged(src)) markDirty(at);
      } else {
        pw_stream_queue_buffer(stream_, b);
      }
      if (cursorChanged) markDirty(at);
    }
    if (came) findWatched();
    deliverIfDue(true);
  }

  // Where the watched window is as a picture comes. The compositor drew the picture after the picture before
  // came, with the window where Xwayland had it then: somewhere from the answer for that one to this one.
  void findWatched() {
    const WatchedWindow w = handlers_.watched ? handlers_.watched() : WatchedWindow{};
    if (!w.id) {
      lastFound_.reset();
      found_.clear();
      foundFor_ = 0;
      return;
    }
    const std::optional<QRect> now = places_.placeNow(w.id);
    found_.clear();
    if (lastFound_ && foundFor_ == w.id) found_.push_back(*lastFound_);
    found_.push_back(now);
    lastFound_ = now;
    foundFor_ = w.id;
  }

  // The frame's covers for the watched window, where the kept picture has it.
  void coverWatched(ScreenFrame& f) {
    const WatchedWindow w = handlers_.watched ? handlers_.watched() : WatchedWindow{};
    if (!w.id) return;
    if (foundFor_ != w.id) {
      // Watched since the picture came: where the window is now is all there is to go by.
      lastFound_ = places_.placeNow(w.id);
      found_ = {*lastFound_};
      foundFor_ = w.id;
    }
    x11::WatchedCover cover = x11::coverWatched(w, found_);
    f.covers = std::move(cover.covers);
    f.coverWhole = cover.whole;
  }

  // The kept picture's pixels at src, or null when the buffer cannot hold them.
  const uint8_t* pixelsAt(const QRect& src, int* stride) const {
    const spa_data& d = latest_->buffer->datas[0];
    *stride = d.chunk->stride > 0 ? d.chunk->stride : width_ * 4;
    const size_t need = size_t(d.chunk->offset) + size_t(*stride) * size_t(height_);
    if (src.isEmpty() || need > d.maxsize || *stride < width_ * 4) return nullptr;
    return static_cast<const uint8_t*>(d.data) + d.chunk->offset + size_t(src.y()) * *stride + src.x() * 4;
  }

  // Whether the picture just kept changed what src shows. The compositor sends a picture only when
  // something on the monitor changed: for a source rectangle that is all of it, that is enough (its rows
  // are compared when the frame is drawn). A smaller one is compared now, with the picture before, so that
  // a change elsewhere makes no frame.
  bool pictureChanged(const QRect& src) {
    if (src.isEmpty()) return false;
    if (src == QRect(0, 0, width_, height_)) {
      pendingTake_ = true;
      return true;
    }
    int stride = 0;
    const uint8_t* from = pixelsAt(src, &stride);
    if (!from) return true;
    pendingTake_ = false;
    return picture_.take(from, stride, src.width(), src.height());
  }

  void markDirty(int64_t at) {
    if (!dirty_) dirtyAt_ = at;
    dirty_ = true;
  }

  // Draws a frame from the kept picture when something changed, the rate allows it and the consumer holds
  // fewer than queueDepth frames; otherwise the timer or the consumer's release comes back here. `arrival`:
  // a picture just came.
  void deliverIfDue(bool arrival) {
    if (stopped_ || !latest_) return;
    ScreenStreamConfig c;
    {
      std::lock_guard lk(pool_->mu);
      if (stopping_) return;
      c = config_;
      if (pool_->held >= std::max(1, c.queueDepth)) return;
      if (std::exchange(redeliver_, false)) {
        // Stamped now: what the consumer asked for is a picture of after its change.
        markDirty(frames::nowNs());
        dirtyAt_ = frames::nowNs();
      }
    }
    const bool viewChanged = !lastView_ || !sameView(c, *lastView_);
    if (viewChanged) markDirty(frames::nowNs());
    if (!dirty_) return;
    const auto period = frames::periodOf(c);
    const Clock::time_point now = Clock::now();
    Clock::time_point due;
    if (!pacer_.mayDeliver(now, period, arrival, &due)) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
      timespec value{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
      pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, nullptr, true);
      return;
    }
    dirty_ = false;
    lastView_ = c;

    pacer_.delivered(now, period);
    const QRect src = sourceInStream(c);
    int stride = 0;
    const uint8_t* from = pixelsAt(src, &stride);
    if (!from || c.width <= 0 || c.height <= 0) return;
    const bool showCursor = c.showsCursor && cursor_.box().intersects(src);
    ScreenFrame f;
    if (src == QRect(0, 0, width_, height_) &&
        2 * fitRect(QSizeF(src.size()), QSize(c.width, c.height)).height() < src.height()) {
      // Reduced more than twice, the scale reads only some of the picture's rows: comparing them all would
      // cost more than it saves.
      pendingTake_ = false;
      std::function<void(uint8_t*, int, QRect)> drawCursor;
      if (showCursor)
        drawCursor = [this, src](uint8_t* dst, int dstStride, QRect fit) { compositeCursor(src, fit, dst, dstStride); };
      f = frames::scaleIntoPool(pool_, from, stride, src.width(), src.height(), c.width, c.height, dirtyAt_,
                                drawCursor);
    } else {
      // Only the rows that changed since the last frame are scaled again.
      if (pendingTake_ || viewChanged) picture_.take(from, stride, src.width(), src.height());
      pendingTake_ = false;
      picture_.redraw(c.width, c.height, viewChanged);
      frames::Decorate drawCursor;
      if (showCursor)
        drawCursor = [this, src](uint8_t* dst, int dstStride, QRect fit) {
          return compositeCursor(src, fit, dst, dstStride);
        };
      f = picture_.frame(pool_, dirtyAt_, drawCursor);
    }
    f.shows = shownGlobal(coords_, cast_.nodeId, src, QSize(width_, height_));
    coverWatched(f);
    if (handlers_.onFrame) handlers_.onFrame(std::move(f));
  }

  // The cursor onto the output, scaled as the picture was; gives the output rows it may have drawn on.
  RowSpan compositeCursor(const QRect& src, const QRect& fit, uint8_t* dst, int stride) {
    const CursorPicture& pic = cursor_.picture;
    const double sx = double(fit.width()) / src.width(), sy = double(fit.height()) / src.height();
    const int cw = std::max(1, int(std::lround(pic.w * sx))), ch = std::max(1, int(std::lround(pic.h * sy)));
    const uint32_t* px = pic.px.data();
    if (cw != pic.w || ch != pic.h) {
      if (scaledSerial_ != pic.serial || scaledW_ != cw || scaledH_ != ch) {
        scaled_.resize(size_t(cw) * ch);
        libyuv::ARGBScale(reinterpret_cast<const uint8_t*>(pic.px.data()), pic.w * 4, pic.w, pic.h,
                          reinterpret_cast<uint8_t*>(scaled_.data()), cw * 4, cw, ch, libyuv::kFilterBilinear);
        scaledSerial_ = pic.serial;
        scaledW_ = cw;
        scaledH_ = ch;
      }
      px = scaled_.data();
    }
    const QRect box = cursor_.box();
    const int cx = fit.x() + int(std::lround((box.x() - src.x()) * sx));
    const int cy = fit.y() + int(std::lround((box.y() - src.y()) * sy));
    // Only inside the picture, not on the letterbox bars.
    uint8_t* at = dst + size_t(fit.y()) * stride + fit.x() * 4;
    frames::compositeCursor(px, cw, ch, cx - fit.x(), cy - fit.y(), at, stride, fit.width(), fit.height());
    return RowSpan{std::clamp(cy, fit.y(), fit.bottom() + 1), std::clamp(cy + ch, fit.y(), fit.bottom() + 1)};
  }

  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  ScreenStreamConfig config_;  // under pool_->mu
  bool stopping_ = false;      // under pool_->mu
  bool redeliver_ = false;     // under pool_->mu
  ScreenStreamHandlers handlers_;
  const portal::CastStream cast_;
  const wayland::Coordinates coords_;
  const std::shared_ptr<wayland::CursorState> cursorState_;
  const std::shared_ptr<wayland::Mapping> mapping_;

 public:
  // Cursor-only streams of the other shared monitors: only they tell where the pointer is over there.
  std::vector<std::unique_ptr<PipeWireScreenStream>> companions;

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  spa_hook streamListener_{};
  spa_source* wake_ = nullptr;
  spa_source* timer_ = nullptr;

  // The loop thread's own (it holds the loop's lock in every callback; the constructor and the destructor
  // take it too).
  int width_ = 0, height_ = 0;
  bool wasConnected_ = false;
  bool stopped_ = false;
  pw_buffer* latest_ = nullptr;  // the newest picture, kept from the stream until a newer one
  bool dirty_ = false;           // something changed since the last frame
  int64_t dirtyAt_ = 0;          // when the first such change was made
  bool pendingTake_ = false;     // latest_ is not yet compared with the picture before it
  std::optional<ScreenStreamConfig> lastView_;
  frames::ScaledPicture picture_;  // the output as the last frame showed it, without the cursor
  PushPacer pacer_;
  Cursor cursor_;
  std::vector<uint32_t> scaled_;
  uint64_t scaledSerial_ = ~uint64_t(0);
  int scaledW_ = 0, scaledH_ = 0;
  x11::PlaceAsker places_;
  uint64_t foundFor_ = 0;                          // the watched window the answers below are for (0: none)
  std::optional<std::optional<QRect>> lastFound_;  // the answer when the kept picture came
  std::vector<std::optional<QRect>> found_;        // where the kept picture may show the window
};

// A stream of the smallest size, one picture a second at most, without the cursor drawn: for its metadata.
ScreenStreamConfig cursorOnly(const QRect& display) {
  ScreenStreamConfig c;
  c.display = display;
  c.sourceRect = QRectF(0, 0, display.width(), display.height());
  c.width = 16;
  c.height = 16;
  c.framesPerSecond = 1;
  c.queueDepth = 1;
  c.showsCursor = false;
  return c;
}

class PipeWireScreenGrabber final : public ScreenGrabber {
 public:
  PipeWireScreenGrabber(const portal::ScreenCast& cast, DisplaySource& displays,
                        std::shared_ptr<wayland::CursorState> cursor, std::shared_ptr<wayland::Mapping> mapping)
      : cast_(cast), displays_(displays), cursor_(std::move(cursor)), mapping_(std::move(mapping)) {}
  bool canGrab() override { return cast_.inEffect(); }

  bool canCapture(const QRect& display) override {
    return mapping_->current(cast_, displays_).forDisplay(display) != nullptr;
  }

  std::unique_ptr<ScreenStream> startStream(const ScreenStreamConfig& config, ScreenStreamHandlers handlers,
                                            QString* error) override {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    const auto streams = cast_.streams();
    if (streams.empty()) {
      if (error) *error = QStringLiteral("the desktop shares no screen");
      return nullptr;
    }
    const wayland::Coordinates coords = mapping_->current(cast_, displays_);
    // The stream of the monitor the configuration names, else the first.
    const wayland::SharedMonitor* m = coords.forDisplay(config.display);
    if (!m) m = &coords.monitors().front();
    auto s = startOne(config, std::move(handlers), *m, streams, coords, error);
    if (!s) return nullptr;
    for (const wayland::SharedMonitor& other : coords.monitors()) {
      if (other.nodeId == m->nodeId) continue;
      ScreenStreamHandlers none;
      none.onFrame = [](ScreenFrame) {};
      // Not worth failing the stream for: the pointer is then not known on that monitor.
      if (auto c = startOne(cursorOnly(other.global), std::move(none), other, streams, coords, nullptr))
        s->companions.push_back(std::move(c));
    }
    return s;
  }

 private:
  std::unique_ptr<PipeWireScreenStream> startOne(const ScreenStreamConfig& config, ScreenStreamHandlers handlers,
                                                 const wayland::SharedMonitor& m,
                                                 const std::vector<portal::CastStream>& streams,
                                                 const wayland::Coordinates& coords, QString* error) {
    portal::CastStream cast = streams.front();
    for (const auto& c : streams)
      if (c.nodeId == m.nodeId) cast = c;
    const int fd = cast_.openPipeWireRemote(error);
    if (fd < 0) return nullptr;
    auto s = std::make_unique<PipeWireScreenStream>(config, std::move(handlers), cast, coords, cursor_, mapping_);
    if (!s->start(fd, error)) return nullptr;
    return s;
  }

  const portal::ScreenCast& cast_;
  DisplaySource& displays_;
  const std::shared_ptr<wayland::CursorState> cursor_;
  const std::shared_ptr<wayland::Mapping> mapping_;
};

}  // namespace

QRectF shownGlobal(const wayland::Coordinates& coords, uint32_t node, const QRect& px, QSize buffer) {
  if (px.isEmpty()) return {};
  return QRectF(coords.globalFromBuffer(node, QPointF(px.topLeft()), buffer),
                coords.globalFromBuffer(node, QPointF(px.x() + px.width(), px.y() + px.height()), buffer));
}

std::unique_ptr<ScreenGrabber> makePipeWireScreenGrabber(const portal::ScreenCast& cast, DisplaySource& displays,
                                                         std::shared_ptr<wayland::CursorState> cursor,
                                                         std::shared_ptr<wayland::Mapping> mapping) {
  return std::make_unique<PipeWireScreenGrabber>(cast, displays, std::move(cursor), std::move(mapping));
}

}  // namespace platform
