#include "cast/direct/cast_audio_aac.h"

#include <vector>

#include "base/queue_check.h"
#include "base/serial_queue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include "cast/direct/libav_on_demand.h"  // the libraries are opened on first use

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kBytesPerFrame = 2 * kChannels;
constexpr int64_t kBitrate = 128000;
constexpr int kHeaderSize = 7;
// The 13-bit length field of the header.
constexpr int kMaxFrameLength = (1 << 13) - 1;

}  // namespace

struct CastAudioAAC::Impl {
  explicit Impl(base::SerialQueue::Runs runs) : queue(std::make_unique<base::SerialQueue>("quillora.cast.aac", runs)) {}
  ~Impl() { release(); }

  void startOnQueue(FrameHandler handler);
  void feedOnQueue(const QByteArray& pcm);
  void encodePendingOnQueue();
  void emitOnQueue();
  void release();

  // All on queue.
  FrameHandler onFrame;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Input not yet handed to the codec, one plane per channel: the encoder takes planar float only, in
  // frames of exactly frame_size samples.
  std::vector<float> pending[kChannels];
  int64_t nextPts = 0;

  std::unique_ptr<base::SerialQueue> queue;
};

CastAudioAAC::CastAudioAAC(base::SerialQueue::Runs runs) : d_(std::make_shared<Impl>(runs)) {}

CastAudioAAC::~CastAudioAAC() {
  // Joins the queue's thread before the state goes, so no task can be the one to release it.
  d_->queue->finish([] {});
}

void CastAudioAAC::start(FrameHandler onFrame) {
  d_->queue->async([w = std::weak_ptr<Impl>(d_), onFrame = std::move(onFrame)]() mutable {
    if (auto d = w.lock()) d->startOnQueue(std::move(onFrame));
  });
}

void CastAudioAAC::feed(QByteArray pcm) {
  d_->queue->async([w = std::weak_ptr<Impl>(d_), pcm = std::move(pcm)] {
    if (auto d = w.lock()) d->feedOnQueue(pcm);
  });
}

void CastAudioAAC::stop() {
  d_->queue->async([w = std::weak_ptr<Impl>(d_)] {
    if (auto d = w.lock()) d->release();
  });
}

QByteArray CastAudioAAC::adtsHeader(int frameLength) {
  const int l = frameLength;
  const char h[kHeaderSize] = {
      char(0xFF),
      char(0xF1),                    // MPEG-4, layer 0, no CRC
      char(0x4C),                    // AAC LC, 48 kHz, channel configuration bit 2 clear
      char(0x80 | ((l >> 11) & 3)),  // channel configuration 2
      char((l >> 3) & 0xFF),
      char(((l & 7) << 5) | 0x1F),  // buffer fullness 0x7FF: variable rate
      char(0xFC),                   // one raw data block
  };
  return QByteArray(h, kHeaderSize);
}

void CastAudioAAC::Impl::startOnQueue(FrameHandler handler) {
  QUILLORA_ON_QUEUE(*queue);
  release();
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return;
  ctx = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (!ctx || !frame || !packet) return release();
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = kSampleRate;
  av_channel_layout_default(&ctx->ch_layout, kChannels);
  ctx->bit_rate = kBitrate;
  ctx->profile = FF_PROFILE_AAC_LOW;
  ctx->time_base = AVRational{1, kSampleRate};
  av_log_set_level(AV_LOG_ERROR);
  if (avcodec_open2(ctx, codec, nullptr) < 0) return release();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = ctx->frame_size;
  frame->sample_rate = kSampleRate;
  if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0)
    return release();
  onFrame = std::move(handler);
}

void CastAudioAAC::Impl::feedOnQueue(const QByteArray& pcm) {
  QUILLORA_ON_QUEUE(*queue);
  if (!ctx || !onFrame) return;
  // Whole frames only: a trailing partial frame is dropped rather than carried into the next chunk, whose
  // first bytes would otherwise pair with it into a frame that never was.
  const int frames = int(pcm.size() / kBytesPerFrame);
  if (frames == 0) return;
  const auto* s = reinterpret_cast<const uint8_t*>(pcm.constData());
  for (int c = 0; c < kChannels; ++c) {
    std::vector<float>& plane = pending[c];
    const size_t at = plane.size();
    plane.resize(at + size_t(frames));
    for (int i = 0; i < frames; ++i) {
      const uint8_t* p = s + size_t(i) * kBytesPerFrame + size_t(c) * 2;
      plane[at + size_t(i)] = float(int16_t(uint16_t(p[0] | (p[1] << 8)))) / 32768.0f;
    }
  }
  encodePendingOnQueue();
}

void CastAudioAAC::Impl::encodePendingOnQueue() {
  QUILLORA_ON_QUEUE(*queue);
  const size_t n = size_t(ctx->frame_size);
  size_t taken = 0;
  while (ctx && pending[0].size() - taken >= n) {
    if (av_frame_make_writable(frame) < 0) break;
    for (int c = 0; c < kChannels; ++c)
      std::copy_n(pending[c].begin() + ptrdiff_t(taken), n, reinterpret_cast<float*>(frame->data[c]));
    taken += n;
    frame->pts = nextPts;
    nextPts += int64_t(n);
    if (avcodec_send_frame(ctx, frame) < 0) continue;  // this block is lost; the next one may go through
    emitOnQueue();
  }
  if (!ctx) return;  // the handler stopped the encoder
  for (int c = 0; c < kChannels; ++c) pending[c].erase(pending[c].begin(), pending[c].begin() + ptrdiff_t(taken));
}

void CastAudioAAC::Impl::emitOnQueue() {
  QUILLORA_ON_QUEUE(*queue);
  while (ctx && avcodec_receive_packet(ctx, packet) == 0) {
    const int length = packet->size + kHeaderSize;
    if (packet->size > 0 && length <= kMaxFrameLength && onFrame) {
      QByteArray adts = adtsHeader(length);
      adts.append(reinterpret_cast<const char*>(packet->data), packet->size);
      av_packet_unref(packet);
      onFrame(adts);
    } else {
      av_packet_unref(packet);
    }
  }
}

void CastAudioAAC::Impl::release() {
  onFrame = nullptr;
  avcodec_free_context(&ctx);
  av_frame_free(&frame);
  av_packet_free(&packet);
  for (auto& plane : pending) plane.clear();
  nextPts = 0;
}
