#include "webrtc/webrtc_sender.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "webrtc/candidate_filter.h"
#include "webrtc/pacer_element.h"
#include "webrtc/sdp_edit.h"
#include "webrtc/sdp_log.h"
#include "webrtc/twcc_feedback.h"

namespace sidecar {
namespace {

constexpr uint64_t kAudioPacketNs = uint64_t(opusFrameMS) * 1'000'000;
// Audio this far behind the video line is heard late enough to matter; less is left to the receiver's
// jitter buffer rather than cut into the sound.
constexpr uint64_t kAudioReanchorNs = 200'000'000;
// A lasting lag above this is moved out; below it the receiver's hold is shorter than a video frame.
constexpr uint64_t kAudioSettleNs = 20'000'000;
constexpr int kAudioSettleWindowPackets = 25;  // half a second

const char* iceStateName(int s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
    default: return nullptr;
  }
}

// Waits for a promise that this thread handed to webrtcbin (never called from one of its callbacks, where
// the reply could only come after the wait). Empty on success, else the stack's reason.
std::string await(GstPromise* promise, GstWebRTCSessionDescription** offer = nullptr) {
  g_autoptr(GstPromise) p = promise;
  const GstPromiseResult r = gst_promise_wait(p);
  std::string err;
  if (r != GST_PROMISE_RESULT_REPLIED) {
    err = "no reply from webrtcbin";
  } else if (const GstStructure* s = gst_promise_get_reply(p)) {
    if (gst_structure_has_field_typed(s, "error", G_TYPE_ERROR)) {
      g_autoptr(GError) e = nullptr;
      gst_structure_get(s, "error", G_TYPE_ERROR, &e, nullptr);
      err = e && e->message ? e->message : "refused";
    } else if (offer) {
      gst_structure_get(s, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, offer, nullptr);
      if (!*offer) err = "webrtcbin made no offer";
    }
  } else if (offer) {
    err = "webrtcbin made no offer";
  }
  return err;
}

std::string sdpText(const GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  g_autofree gchar* t = gst_sdp_message_as_text(d->sdp);
  return t ? t : "";
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* m, gpointer) {
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
    g_autoptr(GError) e = nullptr;
    g_autofree gchar* dbg = nullptr;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &e, &dbg);
    else gst_message_parse_warning(m, &e, &dbg);
    std::fprintf(stderr, "[cast] webrtc %s from %s: %s\n",
                 GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? "error" : "warning", GST_OBJECT_NAME(GST_MESSAGE_SRC(m)),
                 e ? e->message : "");
  }
  return GST_BUS_DROP;  // nobody pops the bus: keep it from filling up
}

GstElement* make(const char* factory, const char* name, std::string& err) {
  GstElement* e = gst_element_factory_make(factory, name);
  if (!e && err.empty()) err = std::string("webrtc: GStreamer element ") + factory + " is not installed";
  return e;
}

void addTwccExtension(GstElement* payloader) {
  g_autoptr(GstRTPHeaderExtension) ext = gst_rtp_header_extension_create_from_uri(sdp::kTwccUri);
  if (!ext) return;
  gst_rtp_header_extension_set_id(ext, sdp::kTwccExtensionId);
  g_signal_emit_by_name(payloader, "add-extension", ext);
}

// What the offer promises for each kind, before any media has fixed the payloader's caps. The H.264 profile
// stays out: the offer's fmtp line carries it.
GstCaps* codecPreferences(bool video) {
  const std::string twcc = "extmap-" + std::to_string(sdp::kTwccExtensionId);
  GstCaps* c =
      video ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                  "H264", "payload", G_TYPE_INT, sdp::kVideoPayloadType, "clock-rate", G_TYPE_INT,
                                  90000, "packetization-mode", G_TYPE_STRING, "1", "level-asymmetry-allowed",
                                  G_TYPE_STRING, "1", "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli",
                                  G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr)
            : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                                  "OPUS", "payload", G_TYPE_INT, sdp::kAudioPayloadType, "clock-rate", G_TYPE_INT,
                                  48000, "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                                  "useinbandfec", G_TYPE_STRING, "1", "stereo", G_TYPE_STRING, "1",
                                  "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  gst_caps_set_simple(c, twcc.c_str(), G_TYPE_STRING, sdp::kTwccUri, nullptr);
  return c;
}

}  // namespace

WebRTCSender::WebRTCSender(WebRTCSenderConfig config, Emit emit, std::function<void()> stopSoon)
    : config_(std::move(config)), emit_(std::move(emit)), stopSoon_(std::move(stopSoon)), media_(config_.fps) {}

WebRTCSender::MediaLine::MediaLine(int fps)
    : videoTiming(fps), audioTiming(kAudioPacketNs, kAudioReanchorNs, kAudioSettleNs, kAudioSettleWindowPackets) {}

WebRTCSender::~WebRTCSender() {
  close();
  if (bweQueue_) bweQueue_->finish();
  if (twccPad_) gst_object_unref(twccPad_);
  if (rtpSession_) g_object_unref(rtpSession_);
  if (pipeline_) gst_object_unref(pipeline_);
}

std::string WebRTCSender::start() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lk(mediaMu_);
    if (media_.closed) return "webrtc: closed";
  }
  return build();
}

std::string WebRTCSender::build() {
  g_autoptr(GError) gerr = nullptr;
  if (!gst_init_check(nullptr, nullptr, &gerr))
    return std::string("webrtc: GStreamer: ") + (gerr ? gerr->message : "init failed");
  Payloaders pay;
  if (std::string e = makeElements(pay); !e.empty()) return e;
  if (std::string e = restrictIce(); !e.empty()) return e;
  if (std::string e = linkTracks(pay); !e.empty()) return e;
  watchSignals(pay.video);
  if (std::string e = play(); !e.empty()) return e;
  if (std::string e = makeOffer(); !e.empty()) return e;
  watchFeedback();
  startEstimator();
  announceOffer();
  return {};
}

int64_t WebRTCSender::startBps() const { return config_.legacy ? 2'500'000 : 4'000'000; }

std::string WebRTCSender::makeElements(Payloaders& pay) {
  std::string err;
  GstElement*& vpay = pay.video;
  GstElement*& apay = pay.audio;
  pipeline_ = gst_pipeline_new("cast");
  gst_object_ref_sink(pipeline_);
  webrtc_ = make("webrtcbin", "webrtc", err);
  vsrc_ = make("appsrc", "vsrc", err);
  vpay = make("rtph264pay", "vpay", err);
  pacer_ = newPacerElement("vpace", startBps());
  if (config_.audio) {
    asrc_ = make("appsrc", "asrc", err);
    apay = make("rtpopuspay", "apay", err);
  }
  for (GstElement* e : {webrtc_, vsrc_, vpay, pacer_, asrc_, apay})
    if (e) gst_bin_add(GST_BIN(pipeline_), e);
  if (!err.empty()) return err;

  // webrtcbin paces what it sends against the clock; the host's frames are already live, so that would only
  // hold each one back until its timestamp comes round. Send as they come.
  // Retransmissions leave from webrtcbin's own RTX sender, past the pacer: the pacer's budget holds them.
  g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer pacer) {
                     GstElementFactory* f = gst_element_get_factory(e);
                     if (f && g_str_equal(GST_OBJECT_NAME(f), "clocksync")) g_object_set(e, "sync", FALSE, nullptr);
                     if (f && g_str_equal(GST_OBJECT_NAME(f), "rtprtxsend") && pacer)
                       limitRetransmissions(static_cast<GstElement*>(pacer), e);
                   }),
                   pacer_);

  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, onBusMessage, nullptr, nullptr);
  return {};
}

std::string WebRTCSender::restrictIce() {
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  g_autoptr(GstWebRTCICE) ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (!ice) return "webrtc: webrtcbin has no ICE agent";
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  // libnice gathers on every interface unless it is given some; with nothing allowed, gather nothing.
  if (config_.localAddresses.empty()) g_object_set(ice, "ice-udp", FALSE, nullptr);
  for (const std::string& a : config_.localAddresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    if (!ok) std::fprintf(stderr, "[cast] ICE refused local address %s\n", a.c_str());
  }
  return {};
}

std::string WebRTCSender::linkTracks(const Payloaders& payloaders) {
  GstElement* vpay = payloaders.video;
  GstElement* apay = payloaders.audio;
  std::string err;
  // src -> payloader [-> pacer] -> webrtcbin
  const auto linkToWebrtc = [&](GstElement* src, GstElement* pay, GstElement* pace, const char* caps) -> bool {
    g_autoptr(GstCaps) c = gst_caps_from_string(caps);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", c, nullptr);
    addTwccExtension(pay);
    if (!gst_element_link(src, pay)) return false;
    if (pace && !gst_element_link(pay, pace)) return false;
    g_autoptr(GstPad) sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    g_autoptr(GstPad) out = gst_element_get_static_pad(pace ? pace : pay, "src");
    return sink && out && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
  };
  g_object_set(vpay, "pt", sdp::kVideoPayloadType, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */,
               nullptr);
  if (!linkToWebrtc(vsrc_, vpay, pacer_, "video/x-h264,stream-format=byte-stream,alignment=au"))
    return "webrtc: cannot link the video track";
  if (config_.audio) {
    g_object_set(apay, "pt", sdp::kAudioPayloadType, nullptr);
    if (!linkToWebrtc(asrc_, apay, nullptr, "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000"))
      return "webrtc: cannot link the audio track";
    opus_ = newOpusEncoder(err);
    if (!opus_) return err;
    std::lock_guard lk(mediaMu_);
    media_.packetizer = std::make_unique<OpusPacketizer>(*opus_);
  }
  for (int i = 0; i < (config_.audio ? 2 : 1); ++i) {
    g_autoptr(GstWebRTCRTPTransceiver) t = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", i, &t);
    if (!t) return "webrtc: no transceiver for a track";
    g_autoptr(GstCaps) prefs = codecPreferences(i == 0);
    g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", prefs, nullptr);
    if (i == 0) g_object_set(t, "do-nack", TRUE, nullptr);  // retransmissions (RTX) for the video
  }
  return {};
}

void WebRTCSender::watchSignals(GstElement* vpay) {
  // The transport-wide feedback travels upstream from the RTP session as a custom event.
  GstPad* vout = gst_element_get_static_pad(vpay, "src");
  twccPad_ = vout;
  twccProbe_ = gst_pad_add_probe(
      vout, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer self) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM) {
          const GstStructure* s = gst_event_get_structure(ev);
          if (s && gst_structure_has_name(s, "RTPTWCCPackets")) static_cast<WebRTCSender*>(self)->onTwcc(s);
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);

  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer self) {
                     static_cast<WebRTCSender*>(self)->onIceCandidate(mline, c);
                   }),
                   this);
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer self) {
                     GstWebRTCICEConnectionState s{};
                     g_object_get(w, "ice-connection-state", &s, nullptr);
                     static_cast<WebRTCSender*>(self)->onIceState(int(s));
                   }),
                   this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer self) {
                     GstWebRTCICEGatheringState s{};
                     g_object_get(w, "ice-gathering-state", &s, nullptr);
                     static_cast<WebRTCSender*>(self)->onGatheringState(int(s));
                   }),
                   this);
}

std::string WebRTCSender::play() {
  // The sender reports map each stream's RTP time to the wall clock, and the receiver plays sound and picture
  // in step by them. With rtpbin's default send-time mapping the reports of this pipeline carry RTP times
  // that run at twice the clock rate (96,000 a second for the 48 kHz sound, 180,000 for the 90 kHz
  // picture), so the two mappings drift apart and the receiver holds the picture back longer and longer
  // (to some 400 ms within 15 s). The capture-time mapping ties each report to the buffers' own times.
  if (g_autoptr(GstElement) rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"))
    g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return "webrtc: the pipeline does not start";
  return {};
}

std::string WebRTCSender::makeOffer() {
  g_autoptr(GstWebRTCSessionDescription) offer = nullptr;
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
  if (std::string e = await(p, &offer); !e.empty()) return "webrtc: create offer: " + e;
  const std::string edited = sdp::editOffer(sdpText(offer));
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(edited.c_str(), &msg) != GST_SDP_OK)
    return "webrtc: the edited offer does not parse";
  {
    std::lock_guard lk(offerMu_);
    offer_.sdp = edited;
  }
  g_autoptr(GstWebRTCSessionDescription) local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", local, p);
  if (std::string e = await(p); !e.empty()) return "webrtc: set local description: " + e;
  return {};
}

void WebRTCSender::watchFeedback() {
  if (g_autoptr(GstElement) rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session) {
      g_signal_connect(session, "on-feedback-rtcp",
                       G_CALLBACK(+[](GObject*, guint type, guint fbtype, guint, guint, GstBuffer*, gpointer self) {
                         static_cast<WebRTCSender*>(self)->onFeedback(type, fbtype);
                       }),
                       this);
      rtpSession_ = session;
    }
  }
}

void WebRTCSender::startEstimator() {
  {
    std::lock_guard lk(estimatorMu_);
    estimator_ = std::make_unique<BandwidthEstimator>(BandwidthEstimator::Config{.startBps = startBps()});
  }
  bweQueue_ = std::make_unique<common::SerialQueue>("bandwidth report");
  bweTimer_ = bweQueue_->repeating(std::chrono::seconds(1), std::chrono::seconds(1), [this] { reportBWE(); });
}

void WebRTCSender::announceOffer() {
  if (!config_.hostDriven) {
    std::lock_guard lk(offerMu_);
    emit_(offerEvent(localDescription()));
    offer_.emitted = true;
    for (const auto& [mline, c] : offer_.earlyCandidates) emitCandidate(mline, c);
    offer_.earlyCandidates.clear();
  }
}

std::string WebRTCSender::localDescription() {
  if (!webrtc_) return {};
  g_autoptr(GstWebRTCSessionDescription) d = nullptr;
  g_object_get(webrtc_, "local-description", &d, nullptr);
  return sdpText(d);
}

void WebRTCSender::logOfferOnce(int fd) {
  std::call_once(offerLogged_, [&] { logOfferSdp(fd, localDescription()); });
}

std::string WebRTCSender::setRemoteAnswer(const std::string& sdpText) {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lk(mediaMu_);
    if (media_.closed || !webrtc_) return "the peer connection is closed";
  }
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdpText.c_str(), &msg) != GST_SDP_OK) return "the SDP does not parse";
  g_autoptr(GstWebRTCSessionDescription) d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", d, p);
  return await(p);
}

bool WebRTCSender::addRemoteCandidate(const RemoteCandidate& c) {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lk(mediaMu_);
    if (media_.closed || !webrtc_) return false;
  }
  std::optional<int> mline;
  {
    std::lock_guard lk(offerMu_);
    mline = candidateMLine(c, offer_.sdp);
  }
  if (!mline) return false;
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(*mline), c.candidate.c_str());
  return true;
}

void WebRTCSender::close() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lk(mediaMu_);
    if (media_.closed) return;
    media_.closed = true;
  }
  // The process ends right after the session's stop, destroying nothing: the reporter is joined here.
  if (bweQueue_) bweQueue_->finish();
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  if (pacer_) {
    const PacerStats p = pacerStats(pacer_);
    std::fprintf(stderr, "[cast] paced video packets: %lld sent, longest wait %lld ms, %lld dropped\n",
                 static_cast<long long>(p.sent), static_cast<long long>(p.maxWaitUs / 1000),
                 static_cast<long long>(p.refused));
    std::fprintf(stderr, "[cast] video retransmissions: %lld sent, %lld over the budget\n",
                 static_cast<long long>(p.retransmitted), static_cast<long long>(p.retransmissionsDropped));
  }
  if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
  if (rtpSession_) g_signal_handlers_disconnect_by_data(rtpSession_, this);
  if (twccPad_ && twccProbe_) gst_pad_remove_probe(twccPad_, twccProbe_);
  if (opus_) opus_->close();
  // Waits out a candidate handler that was already running when its signal was disconnected.
  std::lock_guard offer(offerMu_);
}

void WebRTCSender::onIceCandidate(unsigned mline, const char* candidate) {
  // Under the lock from the first read: close() takes it after disconnecting, so a candidate being handled
  // on webrtcbin's thread is done before the sender can go.
  std::lock_guard lk(offerMu_);
  if (config_.hostDriven || !candidate) return;
  const std::string c = candidate;
  // The agent was given private addresses only; this keeps any other out of the events regardless.
  if (!isPrivateLANv4(candidateAddress(c))) return;
  if (!offer_.emitted) {
    offer_.earlyCandidates.emplace_back(mline, c);
    return;
  }
  emitCandidate(mline, c);
}

void WebRTCSender::emitCandidate(unsigned mline, const std::string& c) {
  const std::optional<std::string> mid = sdp::midAt(offer_.sdp, int(mline));
  const std::optional<std::string> ufrag = sdp::ufragAt(offer_.sdp, int(mline));
  emit_(iceEvent(c, mid ? &*mid : nullptr, int(mline), ufrag ? &*ufrag : nullptr));
}

std::vector<std::string> iceStateReports(int state, bool& connectedReported) {
  const char* name = iceStateName(state);
  if (!name) return {};
  std::vector<std::string> out;
  const bool up =
      state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
  // The stack may go from checking straight to completed; the host opens its media connection on
  // "connected", so that comes first whichever it was.
  if (up && !connectedReported && state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) out.emplace_back("connected");
  if (up) connectedReported = true;
  out.emplace_back(name);
  return out;
}

void WebRTCSender::onIceState(int state) {
  std::vector<std::string> reports;
  {
    std::lock_guard lk(iceMu_);
    reports = iceStateReports(state, ice_.connectedReported);
  }
  for (const std::string& r : reports) emit_(stateEvent(r));
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED || state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) stopSoon_();
}

void WebRTCSender::onGatheringState(int state) {
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::function<void()> f;
  {
    std::lock_guard lk(iceMu_);
    if (ice_.gathered) return;
    ice_.gathered = true;
    f = std::move(ice_.onGathered);
  }
  if (f) f();
}

void WebRTCSender::onGatheringComplete(std::function<void()> f) {
  {
    // Gathering may finish before anyone asks (with no address to gather on it ends at once).
    std::lock_guard lk(iceMu_);
    if (!ice_.gathered) {
      ice_.onGathered = std::move(f);
      return;
    }
  }
  if (f) f();
}

void WebRTCSender::onFeedback(unsigned type, unsigned fbtype) {
  if (type == GST_RTCP_TYPE_RTPFB && fbtype == GST_RTCP_RTPFB_TYPE_NACK) {
    const int n = ++nackCount_;
    if (n % 50 == 0) std::fprintf(stderr, "[cast] receiver NACKs (lost packets): %d\n", n);
  } else if (type == GST_RTCP_TYPE_PSFB && fbtype == GST_RTCP_PSFB_TYPE_PLI) {
    const int n = ++pliCount_;
    if (n == 1 || n % 10 == 0) std::fprintf(stderr, "[cast] receiver PLI (keyframe requests): %d\n", n);
  }
}

void WebRTCSender::onTwcc(const GstStructure* s) {
  const std::vector<PacketFeedback> packets = feedbackFromTwcc(s);
  if (packets.empty()) return;
  std::lock_guard lk(estimatorMu_);
  if (!estimator_) return;
  estimator_->onFeedback(packets, twccClockNowUs());
  setPacerEstimate(pacer_, estimator_->targetBps(), estimator_->linkCapacityBps());
}

void WebRTCSender::video(std::span<const uint8_t> au, uint64_t ptsUS, bool) {
  std::lock_guard lk(mediaMu_);
  if (media_.closed || !vsrc_) return;
  const GstClockTime now = gst_element_get_current_running_time(pipeline_);
  const uint64_t nowNs = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
  const VideoTiming::Sample t = media_.videoTiming.next(ptsUS, nowNs);
  // The first frame anchors the line but often arrives late (encoder start), leaving later frames stamped
  // ahead of the running time; the audio follows that lead so the two stay in step.
  media_.videoLeadNs = int64_t(t.ptsNs) - int64_t(nowNs);
  GstBuffer* b = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(b) = t.ptsNs;
  GST_BUFFER_DURATION(b) = t.durationNs;
  gst_app_src_push_buffer(GST_APP_SRC(vsrc_), b);
}

void WebRTCSender::pcm(std::span<const uint8_t> samples) {
  std::lock_guard lk(mediaMu_);
  if (media_.closed) return;
  if (!asrc_ || !media_.packetizer) {
    if (!media_.audioWarned)
      std::fprintf(stderr, "[cast] AUDIO DROPPED: track=%s opus=%s\n", asrc_ ? "true" : "false",
                   opus_ ? "true" : "false");
    media_.audioWarned = true;
    return;
  }
  if (++media_.audioIn == 1) std::fprintf(stderr, "[cast] first audio frame from host (%zu bytes)\n", samples.size());
  media_.packetizer->push(samples, [&](std::span<const uint8_t> packet) {
    if (++media_.audioOut == 1 || media_.audioOut % 250 == 0)
      std::fprintf(stderr, "[cast] opus packets sent: %d\n", media_.audioOut);
    const GstClockTime now = gst_element_get_current_running_time(pipeline_);
    // A packet's time is that of its first sample, which came this packet and what waits behind it before
    // the end of what was just pushed, not the moment the packet was completed.
    const int64_t heldNs = int64_t(opusFrameInterleaved + media_.packetizer->waitingSamples()) / opusChannels *
                           1'000'000'000 / opusSampleRate;
    const int64_t target = (GST_CLOCK_TIME_IS_VALID(now) ? int64_t(now) : 0) + media_.videoLeadNs - heldNs;
    const int reanchorsBefore = media_.audioTiming.reanchors();
    const uint64_t pts = media_.audioTiming.next(uint64_t(std::max<int64_t>(target, 0)));
    if (media_.audioTiming.reanchors() != reanchorsBefore)
      std::fprintf(stderr, "[cast] audio re-anchored on the video line (%d so far)\n", media_.audioTiming.reanchors());
    GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DURATION(b) = kAudioPacketNs;
    gst_app_src_push_buffer(GST_APP_SRC(asrc_), b);
  });
}

void WebRTCSender::reportBWE() {
  int64_t bps = 0;
  {
    std::lock_guard e(estimatorMu_);
    bps = estimator_->targetBps();
  }
  emit_(bweEvent(bps));
}

}  // namespace sidecar
