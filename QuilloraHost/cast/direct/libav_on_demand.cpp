// libavcodec and libavutil are opened the first time a cast encoder needs them, not when the host starts: with
// the codec libraries they pull in (about a hundred) they would add well over 100 ms to every start before
// main() even runs, for casts that most sessions never make. The host is not linked against them;
// libav_on_demand.h renames the few functions the encoders call to the ones defined here, each forwarding to
// the library's own, resolved once. When the libraries cannot be opened the encoders see what they see for a
// missing codec: no encoder, failed allocations and calls, which they already report.
#include <dlfcn.h>

#include <cerrno>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#define QUILLORA_LIBAV_ON_DEMAND_DEFINES_THEM
#include "cast/direct/libav_on_demand.h"
#include "protocol/host_log.h"

namespace {

struct Libav {
  void* codec = nullptr;
  void* util = nullptr;
};

const Libav& libav() {
  static Libav lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // libavutil first: libavcodec needs it, and its functions are looked up in it.
    lib.util = dlopen(QUILLORA_LIBAVUTIL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib.util) lib.codec = dlopen(QUILLORA_LIBAVCODEC_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib.codec)
      HostLog::write(QStringLiteral("cast encoder: cannot load libavcodec: %1").arg(QString::fromLocal8Bit(dlerror())));
  });
  return lib;
}

template <typename F>
F* resolve(void* Libav::*which, const char* name) {
  void* handle = libav().*which;
  return handle ? reinterpret_cast<F*>(dlsym(handle, name)) : nullptr;
}

}  // namespace

// The library's type for each, so a changed signature fails to compile here.
#define QUILLORA_FORWARD(lib, ret, name, params, args, fallback)             \
  ret quillora_##name params {                                               \
    static auto* const real = resolve<decltype(::name)>(&Libav::lib, #name); \
    if (!real) return fallback;                                              \
    return real args;                                                        \
  }
#define QUILLORA_FORWARD_VOID(lib, name, params, args)                       \
  void quillora_##name params {                                              \
    static auto* const real = resolve<decltype(::name)>(&Libav::lib, #name); \
    if (real) real args;                                                     \
  }

QUILLORA_FORWARD(codec, const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name), nullptr)
QUILLORA_FORWARD(codec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec), nullptr)
QUILLORA_FORWARD(codec, int, avcodec_open2, (AVCodecContext * ctx, const AVCodec* codec, AVDictionary** options),
                 (ctx, codec, options), AVERROR(ENOSYS))
QUILLORA_FORWARD(codec, int, avcodec_send_frame, (AVCodecContext * ctx, const AVFrame* frame), (ctx, frame),
                 AVERROR(ENOSYS))
QUILLORA_FORWARD(codec, int, avcodec_receive_packet, (AVCodecContext * ctx, AVPacket* pkt), (ctx, pkt), AVERROR(ENOSYS))
QUILLORA_FORWARD_VOID(codec, avcodec_free_context, (AVCodecContext * *ctx), (ctx))
QUILLORA_FORWARD(codec, AVPacket*, av_packet_alloc, (void), (), nullptr)
QUILLORA_FORWARD_VOID(codec, av_packet_free, (AVPacket * *pkt), (pkt))
QUILLORA_FORWARD_VOID(codec, av_packet_unref, (AVPacket * pkt), (pkt))

QUILLORA_FORWARD(util, AVFrame*, av_frame_alloc, (void), (), nullptr)
QUILLORA_FORWARD_VOID(util, av_frame_free, (AVFrame * *frame), (frame))
QUILLORA_FORWARD(util, int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align), AVERROR(ENOSYS))
QUILLORA_FORWARD(util, int, av_frame_make_writable, (AVFrame * frame), (frame), AVERROR(ENOSYS))
QUILLORA_FORWARD(util, int, av_dict_set, (AVDictionary * *pm, const char* key, const char* value, int flags),
                 (pm, key, value, flags), AVERROR(ENOSYS))
QUILLORA_FORWARD_VOID(util, av_dict_free, (AVDictionary * *m), (m))
QUILLORA_FORWARD_VOID(util, av_log_set_level, (int level), (level))
QUILLORA_FORWARD_VOID(util, av_channel_layout_default, (AVChannelLayout * ch_layout, int nb_channels),
                      (ch_layout, nb_channels))
QUILLORA_FORWARD(util, int, av_channel_layout_copy, (AVChannelLayout * dst, const AVChannelLayout* src), (dst, src),
                 AVERROR(ENOSYS))
