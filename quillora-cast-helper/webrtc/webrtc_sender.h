#pragma once
// The WebRTC sender of a cast session: one send-only H.264 track fed with the host's access units as they
// come, its packets paced at a multiple of the bandwidth estimate (webrtc/pacer.h), and with audio one Opus
// track fed with its PCM, over GStreamer's webrtcbin. The sender offers; the answer and the remote
// candidates come back through setRemoteAnswer and addRemoteCandidate.
//
// Threads: start, setRemoteAnswer, addRemoteCandidate and close run on the session's tasks; video and pcm on
// the media task; webrtcbin calls back on threads of its own, and those callbacks only emit events or ask
// for a stop through stopSoon, which must hand the stop to another thread (tearing the pipeline down from
// one of webrtcbin's own threads deadlocks it).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bwe/bandwidth_estimator.h"
#include "serial_queue.h"
#include "events.h"
#include "media_route.h"
#include "webrtc/media_timing.h"
#include "webrtc/opus_encoder.h"
#include "webrtc/remote_signal.h"

typedef struct _GstElement GstElement;
typedef struct _GstStructure GstStructure;
typedef struct _GstPad GstPad;
typedef struct _GObject GObject;

namespace sidecar {

struct WebRTCSenderConfig {
  bool audio = false;
  bool legacy = false;      // the bandwidth estimate starts at 2,500,000 bit/s instead of 4,000,000
  bool hostDriven = false;  // the session signals to the Cast device itself: no "offer" or "ice" events
  int fps = 24;             // video durations where presentation times do not advance
  // The only local addresses ICE may gather on; empty means no candidates at all.
  std::vector<std::string> localAddresses;
};

// The "state" reports for one change of webrtcbin's ICE connection state (its enum value): its standard
// name, preceded by "connected" when the state reaches completed without having passed connected.
std::vector<std::string> iceStateReports(int state, bool& connectedReported);

class WebRTCSender final : public MediaSink {
 public:
  using Emit = std::function<void(const Event&)>;
  WebRTCSender(WebRTCSenderConfig config, Emit emit, std::function<void()> stopSoon);
  ~WebRTCSender() override;
  WebRTCSender(const WebRTCSender&) = delete;
  WebRTCSender& operator=(const WebRTCSender&) = delete;

  // Builds the peer connection, makes the offer before any media flows and sets it as the local
  // description; in relay mode emits "offer" and then trickles "ice". Empty on success, else the error.
  std::string start();
  // The current local description (the offer with the candidates found so far).
  std::string localDescription();
  // Empty on success, else the stack's reason.
  std::string setRemoteAnswer(const std::string& sdp);
  // False when the candidate names no m-line of the offer or the stack refuses it.
  bool addRemoteCandidate(const RemoteCandidate& c);
  // The offer's text once to the private log (later calls do nothing).
  void logOfferOnce(int fd);
  // Runs f once ICE gathering has completed: at once when it already has, else on the webrtcbin thread that
  // sees it complete, so f must only signal.
  void onGatheringComplete(std::function<void()> f);
  // Tears the pipeline down and frees the encoder; safe from any thread but webrtcbin's, any number of times.
  void close();

  void video(std::span<const uint8_t> accessUnit, uint64_t ptsUS, bool keyFrame) override;
  void pcm(std::span<const uint8_t> samples) override;
  void aac(std::span<const uint8_t>) override {}

  // The pipeline, for measurements that look at what leaves it.
  GstElement* pipeline() const { return pipeline_; }
  int pliCount() const { return pliCount_.load(); }
  int nackCount() const { return nackCount_.load(); }

 private:
  // The pipeline is made in steps: elements, ICE limits, tracks, callbacks, PLAYING, the offer, the RTCP
  // feedback, the estimator, then the offer goes out.
  struct Payloaders {
    GstElement* video = nullptr;
    GstElement* audio = nullptr;
  };
  std::string build();
  int64_t startBps() const;
  std::string makeElements(Payloaders& pay);
  std::string restrictIce();
  std::string linkTracks(const Payloaders& payloaders);
  void watchSignals(GstElement* vpay);
  std::string play();
  std::string makeOffer();
  void watchFeedback();
  void startEstimator();
  void announceOffer();
  void onIceCandidate(unsigned mline, const char* candidate);
  void onIceState(int state);
  void onGatheringState(int state);
  void onFeedback(unsigned type, unsigned fbtype);
  void onTwcc(const GstStructure* packets);
  void reportBWE();
  void emitCandidate(unsigned mline, const std::string& candidate);

  const WebRTCSenderConfig config_;
  const Emit emit_;
  const std::function<void()> stopSoon_;

  // start, setRemoteAnswer, addRemoteCandidate and close never overlap (each uses the pipeline below).
  std::mutex lifeMu_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* vsrc_ = nullptr;
  GstElement* pacer_ = nullptr;  // between the video payloader and webrtcbin
  GstElement* asrc_ = nullptr;
  // What calls back into this object from the stack's threads, held so close() can cut it off: the
  // pipeline may live on in the stack's own references after the sender has gone.
  GstPad* twccPad_ = nullptr;
  unsigned long twccProbe_ = 0;
  GObject* rtpSession_ = nullptr;
  std::unique_ptr<opusEncoder> opus_;

  // What the media task's pushes stamp and count; also whether the sender is closed, so that mediaMu_ fences
  // the pushes against close.
  struct MediaLine {
    explicit MediaLine(int fps);
    bool closed = false;
    VideoTiming videoTiming;
    AudioTiming audioTiming;
    int64_t videoLeadNs = 0;  // the video line's last PTS minus the running time at its push
    std::unique_ptr<OpusPacketizer> packetizer;
    int audioIn = 0, audioOut = 0;
    bool audioWarned = false;
  };
  std::mutex mediaMu_;
  MediaLine media_;  // under mediaMu_

  // The offer and the candidates found before it went out, which wait for it so that the host never relays
  // one before its offer. close() takes offerMu_ last to wait out a candidate handler still running.
  struct Offer {
    std::string sdp;  // as set locally; read after start only
    bool emitted = false;
    std::vector<std::pair<unsigned, std::string>> earlyCandidates;
  };
  std::mutex offerMu_;
  Offer offer_;  // under offerMu_
  std::once_flag offerLogged_;

  // What webrtcbin's threads report of the ICE connection and of gathering.
  struct IceProgress {
    bool connectedReported = false;
    bool gathered = false;
    std::function<void()> onGathered;
  };
  std::mutex iceMu_;
  IceProgress ice_;  // under iceMu_
  std::atomic<int> pliCount_{0}, nackCount_{0};

  std::mutex estimatorMu_;  // the feedback thread feeds it, the reporter reads it
  std::unique_ptr<BandwidthEstimator> estimator_;
  // The one-second "bwe" report; its queue exists from a successful start and is joined by close().
  std::unique_ptr<common::SerialQueue> bweQueue_;
  common::Timer bweTimer_;
};

}  // namespace sidecar
