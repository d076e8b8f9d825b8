#include "cast/direct/cast_encoder.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <QString>
#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "base/queue_check.h"
#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "protocol/host_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include "cast/direct/libav_on_demand.h"  // the libraries are opened on first use

namespace {

constexpr base::Duration kKeepalive = base::seconds(0.4);
// How far after a repeat a picture that was queued behind it is timed: distinct at 90 kHz.
constexpr int64_t kAfterRepeatUS = 1000;
// A direct cast may ask for a peak this far above the average, measured over one second.
constexpr double kRateAllowance = 1.4;

// Rewrites an Annex-B packet so that every NAL unit sits behind a 4-byte start code: x264 uses 3-byte ones
// in front of slices, and the sidecar's key-frame finder looks for 00 00 00 01 only. The zero bytes in front
// of a start code belong to it, not to the NAL unit before.
QByteArray withLongStartCodes(const uint8_t* p, int n) {
  auto startAt = [&](int from) {
    for (int k = from; k + 2 < n; ++k) {
      if (p[k + 2] > 1) {
        k += 2;  // no start code can end within the next two bytes either
        continue;
      }
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k;
    }
    return n;
  };
  QByteArray out;
  out.reserve(n + 64);
  for (int s = startAt(0); s < n;) {
    const int begin = s + 3;
    const int next = startAt(begin);
    int end = next;
    while (end > begin && p[end - 1] == 0) --end;
    if (end > begin) {
      out.append("\0\0\0\1", 4);
      out.append(reinterpret_cast<const char*>(p + begin), end - begin);
    }
    s = next;
  }
  return out;
}

}  // namespace

struct CastEncoder::Impl : std::enable_shared_from_this<Impl> {
  Impl(CastEncoder* o, int64_t rate, int framesPerSecond, base::SerialQueue::Runs runs)
      : owner(o),
        bitrate(rate),
        fps(framesPerSecond),
        queue(std::make_unique<base::SerialQueue>("quillora.cast.enc", runs)) {}
  ~Impl() { release(); }

  bool openOnQueue();
  void applyBitrateOnQueue();
  void encodeOnQueue(const platform::ScreenFrame& frame);
  void keepaliveOnQueue();
  // Hands the last image to the codec at `raw` (host clock, ns); false when the time does not advance.
  bool submitOnQueue(int64_t raw, const platform::ScreenFrame* fresh);
  void drainOnQueue();
  void stopOnQueue();
  void release();

  CastEncoder* const owner;  // outlives every task: its destructor finishes the queue first
  int64_t bitrate;           // on queue
  const int fps;
  std::atomic<bool> accepting{false};  // between a successful start and stop
  bool stopped = false;                // on queue; an encoder is not restarted

  // All on queue.
  AVCodecContext* ctx = nullptr;
  AVFrame* picture = nullptr;  // the last image as I420, re-sent by the keep-alive
  AVPacket* packet = nullptr;
  bool hasPicture = false;
  std::optional<int64_t> firstRaw;     // ns: the zero of the output time line
  int64_t lastRaw = 0;                 // ns, host clock
  std::optional<int64_t> lastPtsUS;    // output times strictly increase
  std::optional<int64_t> lastFreshUS;  // the capture time of the newest picture taken, on the output scale
  std::optional<int64_t> lastKeyUS;
  int64_t keyIntervalUS = 0;
  std::vector<uint8_t> scaled;  // a frame of another size, scaled to the codec's
  base::Timer keepalive;

  std::unique_ptr<base::SerialQueue> queue;
};

CastEncoder::CastEncoder(int width, int height, bool legacy, int64_t bitrate, int fps, base::SerialQueue::Runs runs)
    : width_(width), height_(height), legacy_(legacy), d_(std::make_shared<Impl>(this, bitrate, fps, runs)) {}

CastEncoder::~CastEncoder() {
  stop();
  // Joins the queue's thread before the state goes, so no task can be the one to release it.
  d_->queue->finish([] {});
}

bool CastEncoder::start() {
  bool ok = false;
  d_->queue->sync([&] { ok = d_->openOnQueue(); });
  return ok;
}

void CastEncoder::encode(const platform::ScreenFrame& frame) {
  if (!d_->accepting.load() || !frame.data) return;
  d_->queue->async([w = std::weak_ptr<Impl>(d_), frame] {
    if (auto d = w.lock()) d->encodeOnQueue(frame);
  });
}

void CastEncoder::setBitrate(int64_t bitsPerSecond) {
  d_->queue->async([w = std::weak_ptr<Impl>(d_), bitsPerSecond] {
    if (auto d = w.lock()) {
      d->bitrate = bitsPerSecond;
      d->applyBitrateOnQueue();
    }
  });
}

void CastEncoder::stop() {
  d_->accepting = false;
  d_->queue->sync([d = d_.get()] { d->stopOnQueue(); });
}

bool CastEncoder::Impl::openOnQueue() {
  QUILLORA_ON_QUEUE(*queue);
  if (ctx) return true;
  if (stopped) return false;
  const bool legacy = owner->legacy();
  // x264 takes 4:2:0 pictures of even sizes only.
  const int w = owner->width() & ~1, h = owner->height() & ~1;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  int status = codec ? 0 : AVERROR_ENCODER_NOT_FOUND;
  if (codec && w > 0 && h > 0) {
    ctx = avcodec_alloc_context3(codec);
    picture = av_frame_alloc();
    packet = av_packet_alloc();
    if (!ctx || !picture || !packet) status = AVERROR(ENOMEM);
  } else if (codec) {
    status = AVERROR(EINVAL);
  }
  if (status == 0) {
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Presentation times are handed over in microseconds, as the sidecar takes them.
    ctx->time_base = AVRational{1, 1000000};
    ctx->framerate = AVRational{fps, 1};
    ctx->max_b_frames = 0;
    ctx->gop_size = legacy ? 30 : 60;
    ctx->qmin = 15;
    ctx->qmax = legacy ? 50 : 38;
    // Parameter sets go in front of every key frame, not into extradata: a receiver may join at any IDR.
    ctx->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    // Screen content at 30 fps in real time: the fastest preset, no look-ahead or frame threads (zerolatency
    // slices each picture across threads instead), so each frame's access unit leaves as soon as it is coded.
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", legacy ? "baseline" : "high", 0);
    // The HLS fallback's decoders want Baseline; otherwise the 8x8 transform makes the stream High, which
    // keeps text sharper per bit for little encoding time.
    if (!legacy) av_dict_set(&opts, "x264-params", "8x8dct=1", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    keyIntervalUS = legacy ? 1000000 : 2000000;
    applyBitrateOnQueue();
    // x264 reports its settings on every open and each VBV underflow; only errors are worth stderr.
    av_log_set_level(AV_LOG_ERROR);
    status = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
  }
  if (status == 0) {
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = w;
    picture->height = h;
    status = av_frame_get_buffer(picture, 0);
  }
  if (status < 0) {
    HostLog::write(QStringLiteral("cast encoder create failed ") + QString::number(status));
    release();
    return false;
  }
  keepalive = queue->repeating(kKeepalive, kKeepalive, [w = weak_from_this()] {
    if (auto d = w.lock()) d->keepaliveOnQueue();
  });
  accepting = true;
  return true;
}

void CastEncoder::Impl::applyBitrateOnQueue() {
  QUILLORA_ON_QUEUE(*queue);
  if (!ctx) return;
  // The codec reads these before each frame and reconfigures itself when they changed. Any one-second window
  // can carry at most a full VBV buffer plus one second at the peak rate: a still screen fills the buffer,
  // and the first second of change may spend it all on top of the peak. So the two add up to the allowance:
  // the peak is the average, the buffer the remaining 0.4 of it.
  ctx->bit_rate = bitrate;
  ctx->rc_max_rate = bitrate;
  ctx->rc_buffer_size = int(std::min<double>(double(bitrate) * (kRateAllowance - 1.0), INT32_MAX));
}

void CastEncoder::Impl::encodeOnQueue(const platform::ScreenFrame& frame) {
  QUILLORA_ON_QUEUE(*queue);
  if (!ctx) return;
  submitOnQueue(frame.grabbedAt, &frame);
}

void CastEncoder::Impl::keepaliveOnQueue() {
  QUILLORA_ON_QUEUE(*queue);
  if (!ctx || !hasPicture) return;
  const int64_t now = base::mainQueue().now().count();
  if (now - lastRaw >= kKeepalive.count()) submitOnQueue(now, nullptr);
}

bool CastEncoder::Impl::submitOnQueue(int64_t raw, const platform::ScreenFrame* fresh) {
  QUILLORA_ON_QUEUE(*queue);
  if (!firstRaw) firstRaw = raw;
  int64_t ptsUS = (raw - *firstRaw) / 1000;
  if (lastPtsUS && ptsUS <= *lastPtsUS) {
    // A picture grabbed just before a repeat fired but queued behind it is still newer than anything sent:
    // dropped, a still screen would go on showing the older one. It goes out right after the repeat.
    if (!fresh || (lastFreshUS && ptsUS <= *lastFreshUS)) return false;
    ptsUS = *lastPtsUS + kAfterRepeatUS;
  }
  if (fresh) {
    // The codec may still hold a reference to the previous image; then this writes into a fresh buffer.
    if (av_frame_make_writable(picture) < 0) return false;
    const uint8_t* src = fresh->data;
    int stride = fresh->stride;
    if (fresh->width != ctx->width || fresh->height != ctx->height) {
      scaled.resize(size_t(ctx->width) * ctx->height * 4);
      libyuv::ARGBScale(fresh->data, fresh->stride, fresh->width, fresh->height, scaled.data(), ctx->width * 4,
                        ctx->width, ctx->height, libyuv::kFilterBilinear);
      src = scaled.data();
      stride = ctx->width * 4;
    }
    // Top-down BGRA bytes are libyuv's ARGB (a little-endian word).
    libyuv::ARGBToI420(src, stride, picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                       picture->data[2], picture->linesize[2], ctx->width, ctx->height);
    hasPicture = true;
    lastFreshUS = (raw - *firstRaw) / 1000;
  }
  lastRaw = std::max(lastRaw, raw);
  lastPtsUS = ptsUS;
  // A key frame by time as well as by count: on a still screen the keep-alive alone comes at 2.5 fps, and
  // a receiver joining or recovering must not wait for 30 or 60 of those.
  const bool keyDue = !lastKeyUS || ptsUS - *lastKeyUS >= keyIntervalUS;
  picture->pict_type = keyDue ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  picture->pts = ptsUS;
  if (avcodec_send_frame(ctx, picture) < 0) return false;
  drainOnQueue();
  return true;
}

void CastEncoder::Impl::drainOnQueue() {
  QUILLORA_ON_QUEUE(*queue);
  while (avcodec_receive_packet(ctx, packet) == 0) {
    const QByteArray unit = withLongStartCodes(packet->data, packet->size);
    const int64_t pts = std::max<int64_t>(packet->pts, 0);
    if (packet->flags & AV_PKT_FLAG_KEY) lastKeyUS = packet->pts;
    av_packet_unref(packet);
    if (!unit.isEmpty() && owner->onAccessUnit) owner->onAccessUnit(unit, uint64_t(pts));
  }
}

void CastEncoder::Impl::stopOnQueue() {
  QUILLORA_ON_QUEUE(*queue);
  keepalive.cancel();
  if (ctx && avcodec_send_frame(ctx, nullptr) == 0) drainOnQueue();
  release();
  stopped = true;
}

void CastEncoder::Impl::release() {
  avcodec_free_context(&ctx);
  av_frame_free(&picture);
  av_packet_free(&packet);
  hasPicture = false;
}
