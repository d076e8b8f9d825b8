/*
 * Puts the pacer between a sink pad and a source pad as a GStreamer element. chain either sends a
 * packet straight on, when nothing waits and the budget allows it, or queues it for sendLoop, the
 * source pad's task. The pacer holds the sizes and items the objects, so both queues have to be
 * pushed, popped and cleared together under mu. result carries the flow state between the pads,
 * and pushing keeps the two threads from sending at once. A probe on the RTX sender draws on a
 * second budget in the same state.
 */
#include "webrtc/pacer_element.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "webrtc/pacer.h"
#include "webrtc/retransmission_budget.h"

namespace {

using std::chrono::steady_clock;

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct PacerState {
  explicit PacerState(int64_t bps) : pacer({}, bps, nowUs()), retransmissions({}, bps, nowUs()) {}
  ~PacerState() { clear(); }

  // Empties both queues in one step so they stay matched. Callers hold mu, except the destructor.
  // The retransmission budget is left as it is.
  void clear() {
    for (GstMiniObject* o : items) gst_mini_object_unref(o);
    items.clear();
    pacer.clear();
  }

  std::mutex mu;
  std::condition_variable wake;
  sidecar::Pacer pacer;
  sidecar::RetransmissionBudget retransmissions;
  std::map<unsigned, bool> isRetransmissionType;  // payload type -> whether the RTX sender's map names it
  std::deque<GstMiniObject*> items;               // buffers and serialized events, one for each of the pacer's items
  // Why the stream is not flowing (OK while it is): the chain function hands it upstream.
  GstFlowReturn result = GST_FLOW_FLUSHING;
  bool pushing = false;  // an item is on its way downstream: the next waits its turn, whichever thread has it
  sidecar::PacerStats stats;
  GstElement* element = nullptr;
  GstPad* srcpad = nullptr;
};

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

}  // namespace

struct QlPacer {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  // Complete, pads included, before it is published. The streaming threads come from GLib's thread pool,
  // whose hand-over the race checker cannot see, so they reach the element's state through this atomic
  // pointer alone.
  PacerState* st;
};

struct QlPacerClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(QlPacer, ql_pacer, GST_TYPE_ELEMENT)

namespace {

QlPacer* pacerOf(gpointer p) { return reinterpret_cast<QlPacer*>(p); }
PacerState* stateOf(gpointer p) { return static_cast<PacerState*>(g_atomic_pointer_get(&pacerOf(p)->st)); }

// Sets the flow state and wakes a sleeping sendLoop to see it. Despite the name it also opens the
// flow, when given GST_FLOW_OK.
void stopFlowing(PacerState* st, GstFlowReturn why) {
  std::lock_guard lk(st->mu);
  st->result = why;
  st->wake.notify_all();
}

// Sends at most one item per call; the pad's task keeps calling it until it is paused. The wait
// and the pop happen under mu, the push downstream without it.
void sendLoop(gpointer data) {
  PacerState* st = static_cast<PacerState*>(data);
  GstMiniObject* item = nullptr;
  GstPad* srcpad = nullptr;
  GstElement* element = nullptr;
  {
    std::unique_lock lk(st->mu);
    srcpad = st->srcpad;
    element = st->element;
    for (;;) {
      if (st->result != GST_FLOW_OK) {
        lk.unlock();
        // Without the pause the task would call straight back in and spin for as long as the flow
        // is stopped.
        gst_pad_pause_task(srcpad);
        return;
      }
      if (st->pushing) {
        // chain is sending a packet from its own thread; taking the next item now could let it
        // overtake that packet.
        st->wake.wait(lk);
        continue;
      }
      const int64_t now = nowUs();
      const std::optional<int64_t> due = st->pacer.nextSendUs(now);
      if (!due) {
        st->wake.wait(lk);
        continue;
      }
      if (*due > now) {
        // Waits on the clock nowUs reads, so the due time converts back unchanged. A new item or
        // estimate can end the wait early, hence the due time is worked out afresh.
        st->wake.wait_until(lk, steady_clock::time_point(std::chrono::microseconds(*due)));
        continue;
      }
      // Asked with the same time that nextSendUs just approved, under the same lock, so the pop
      // succeeds and matches the object taken from items.
      const std::optional<sidecar::Pacer::Sent> sent = st->pacer.pop(now);
      item = st->items.front();
      st->items.pop_front();
      // Events have size 0 and stay out of the packet statistics.
      if (sent && sent->bytes > 0) {
        ++st->stats.sent;
        st->stats.maxWaitUs = std::max(st->stats.maxWaitUs, sent->waitedUs);
      }
      st->pushing = true;
      break;
    }
  }
  GstFlowReturn r = GST_FLOW_OK;
  if (GST_IS_BUFFER(item)) {
    r = gst_pad_push(srcpad, GST_BUFFER_CAST(item));
  } else {
    GstEvent* ev = GST_EVENT_CAST(item);
    const bool eos = GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
    gst_pad_push_event(srcpad, ev);
    // End of stream becomes the flow result, so the task pauses and chain turns later buffers away
    // with GST_FLOW_EOS.
    if (eos) r = GST_FLOW_EOS;
  }
  {
    std::lock_guard lk(st->mu);
    st->pushing = false;
    // Keeps the first reason: a flush that arrived during the push must not be overwritten by the
    // push's own result.
    if (r != GST_FLOW_OK && st->result == GST_FLOW_OK) st->result = r;
  }
  if (r == GST_FLOW_OK) return;
  // Flushing and end of stream are normal ways to stop and post no error; an unlinked pad or a
  // code below GST_FLOW_EOS does.
  if (r == GST_FLOW_NOT_LINKED || r < GST_FLOW_EOS) GST_ELEMENT_FLOW_ERROR(element, r);
  gst_pad_pause_task(srcpad);
}

// Owns buf, so each path pushes, queues or unrefs it. A failure met by sendLoop reaches upstream
// here, as the stored result returned for a later buffer.
GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buf) {
  PacerState* st = stateOf(parent);
  std::unique_lock lk(st->mu);
  if (st->result != GST_FLOW_OK) {
    const GstFlowReturn r = st->result;
    lk.unlock();
    gst_buffer_unref(buf);
    return r;
  }
  const int64_t now = nowUs();
  if (!st->pacer.push(int(gst_buffer_get_size(buf)), now)) {
    const int64_t n = ++st->stats.refused;
    lk.unlock();
    // Logs the first refusal and then each hundredth, so a long overload does not flood the
    // output.
    if (n == 1 || n % 100 == 0)
      std::fprintf(stderr, "[cast] pacer queue full, video packets dropped: %lld\n", static_cast<long long>(n));
    gst_buffer_unref(buf);
    // A refused packet still returns OK, since an error here would stop the stream upstream.
    return GST_FLOW_OK;
  }
  // Nothing ahead of it and the budget lets it go: it leaves from this thread, sparing the hand-over to the
  // pacing thread, a wake-up a busy machine may grant only milliseconds later.
  if (st->items.empty() && !st->pushing && st->pacer.nextSendUs(now) == now) {
    // The packet entered the pacer just above and is its only item. Popping it charges its bytes
    // to the pacing debt, although it never goes through items.
    st->pacer.pop(now);
    ++st->stats.sent;
    st->pushing = true;
    // Downstream may take long or block, so mu is released; pushing holds sendLoop back meanwhile.
    lk.unlock();
    const GstFlowReturn r = gst_pad_push(st->srcpad, buf);
    lk.lock();
    st->pushing = false;
    if (r != GST_FLOW_OK && st->result == GST_FLOW_OK) st->result = r;
    // sendLoop may be waiting for pushing to clear, a wait that has no deadline.
    st->wake.notify_one();
    return r;
  }
  st->items.push_back(GST_MINI_OBJECT_CAST(buf));
  st->wake.notify_one();
  return GST_FLOW_OK;
}

gboolean sinkEvent(GstPad*, GstObject* parent, GstEvent* ev) {
  PacerState* st = stateOf(parent);
  switch (GST_EVENT_TYPE(ev)) {
    case GST_EVENT_FLUSH_START: {
      // Forwarded first, so that a push blocked downstream returns; only then is the flow closed
      // and the task paused.
      const gboolean ok = gst_pad_push_event(st->srcpad, ev);
      stopFlowing(st, GST_FLOW_FLUSHING);
      gst_pad_pause_task(st->srcpad);
      return ok;
    }
    case GST_EVENT_FLUSH_STOP: {
      {
        std::lock_guard lk(st->mu);
        // Drops packets and events left from before the flush. The pacing debt stays, because
        // Pacer::clear only empties the queue.
        st->clear();
        st->result = GST_FLOW_OK;
      }
      const gboolean ok = gst_pad_push_event(st->srcpad, ev);
      // Started after the event has gone downstream, so the task does not push into pads that are
      // still flushing.
      gst_pad_start_task(st->srcpad, sendLoop, st, nullptr);
      return ok;
    }
    default: break;
  }
  // GST_EVENT_IS_SERIALIZED, without its mix of two enumeration types (deprecated in C++20).
  const bool serialized = (static_cast<unsigned>(GST_EVENT_TYPE(ev)) & GST_EVENT_TYPE_SERIALIZED) != 0;
  if (!serialized) return gst_pad_push_event(st->srcpad, ev);
  // In its place among the packets.
  std::unique_lock lk(st->mu);
  if (st->result != GST_FLOW_OK) {
    lk.unlock();
    gst_event_unref(ev);
    return FALSE;
  }
  // Size 0 passes the pacer's byte limit, so this push is not refused and the event below gets its
  // matching entry.
  st->pacer.push(0, nowUs());
  st->items.push_back(GST_MINI_OBJECT_CAST(ev));
  st->wake.notify_one();
  // Means queued, not delivered: what downstream answers to the event is not reported back.
  return TRUE;
}

// Closes the flow on deactivation so chain refuses buffers; opening it is left to the source pad,
// which also starts the task.
gboolean sinkActivateMode(GstPad*, GstObject* parent, GstPadMode mode, gboolean active) {
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  if (!active) stopFlowing(stateOf(parent), GST_FLOW_FLUSHING);
  return TRUE;
}

gboolean srcActivateMode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  PacerState* st = stateOf(parent);
  if (active) {
    // Opened before the task starts, or the first sendLoop call would see a stopped flow and pause
    // itself.
    stopFlowing(st, GST_FLOW_OK);
    return gst_pad_start_task(pad, sendLoop, st, nullptr);
  }
  // Has to come before gst_pad_stop_task, which waits for sendLoop to return; a loop asleep on
  // wake would otherwise hold it up.
  stopFlowing(st, GST_FLOW_FLUSHING);
  const gboolean ok = gst_pad_stop_task(pad);
  std::lock_guard lk(st->mu);
  // Cleared once the task has stopped, so nothing queued survives into the next activation.
  st->clear();
  return ok;
}

}  // namespace

static void ql_pacer_finalize(GObject* o) {
  delete pacerOf(o)->st;
  G_OBJECT_CLASS(ql_pacer_parent_class)->finalize(o);
}

static void ql_pacer_class_init(QlPacerClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = ql_pacer_finalize;
  GstElementClass* ec = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(ec, &sinkTemplate);
  gst_element_class_add_static_pad_template(ec, &srcTemplate);
  gst_element_class_set_static_metadata(ec, "RTP pacer", "Filter/Network/RTP",
                                        "Lets RTP packets out at a multiple of the bandwidth estimate",
                                        "Quillora Host");
}

static void ql_pacer_init(QlPacer* self) {
  // A starting rate of 1 Mbit/s, which newPacerElement replaces at once with the caller's
  // estimate.
  PacerState* st = new PacerState(1'000'000);
  st->element = GST_ELEMENT(self);
  self->sinkpad = gst_pad_new_from_static_template(&sinkTemplate, "sink");
  gst_pad_set_chain_function(self->sinkpad, chain);
  gst_pad_set_event_function(self->sinkpad, sinkEvent);
  gst_pad_set_activatemode_function(self->sinkpad, sinkActivateMode);
  GST_PAD_SET_PROXY_CAPS(self->sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&srcTemplate, "src");
  gst_pad_set_activatemode_function(self->srcpad, srcActivateMode);
  GST_PAD_SET_PROXY_CAPS(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  st->srcpad = self->srcpad;
  g_atomic_pointer_set(&self->st, st);
}

namespace sidecar {

GstElement* newPacerElement(const char* name, int64_t estimateBps) {
  GstElement* e = GST_ELEMENT(g_object_new(ql_pacer_get_type(), "name", name, nullptr));
  setPacerEstimate(e, estimateBps);
  return e;
}

void setPacerEstimate(GstElement* e, int64_t bps, std::optional<int64_t> capacityBps) {
  PacerState* st = stateOf(e);
  std::lock_guard lk(st->mu);
  const int64_t now = nowUs();
  st->pacer.setEstimate(bps, now, capacityBps);
  st->retransmissions.setEstimate(bps, now);
  // A higher rate can make the head due sooner than the deadline sendLoop is sleeping towards.
  st->wake.notify_one();
}

PacerStats pacerStats(GstElement* e) {
  PacerState* st = stateOf(e);
  std::lock_guard lk(st->mu);
  sidecar::PacerStats s = st->stats;
  // These two counts are kept by the budget and not in stats, so they are filled into the copy.
  s.retransmitted = st->retransmissions.sent();
  s.retransmissionsDropped = st->retransmissions.refused();
  return s;
}

// Installs a buffer probe on the sender's source pad. The probe holds its own reference to the
// pacer, released with the probe, so the state it uses outlives the caller's reference.
void limitRetransmissions(GstElement* pacer, GstElement* rtxSender) {
  g_autoptr(GstPad) src = gst_element_get_static_pad(rtxSender, "src");
  if (!src) return;
  // The original packets pass the same pad; only those of a retransmission payload type are counted.
  gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        // A buffer that cannot be read as RTP passes uncounted.
        if (!buf || !gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        const unsigned pt = gst_rtp_buffer_get_payload_type(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        PacerState* st = stateOf(data);
        std::optional<bool> known;
        {
          std::lock_guard lk(st->mu);
          if (auto it = st->isRetransmissionType.find(pt); it != st->isRetransmissionType.end()) known = it->second;
        }
        if (!known) {
          // The map is set at negotiation, before anything is lost and asked for again.
          bool rtx = false;
          g_autoptr(GstStructure) map = nullptr;
          g_autoptr(GstObject) sender = gst_pad_get_parent(pad);
          // Read without holding mu, as this calls into another element; only the lookup and the
          // store take the lock.
          if (sender) g_object_get(sender, "payload-type-map", &map, nullptr);
          for (int i = 0; map && i < gst_structure_n_fields(map); ++i) {
            guint v = 0;
            // The map's values are the retransmission types: with 96 mapped to 97, a packet of
            // type 97 matches and one of type 96 does not.
            if (gst_structure_get_uint(map, gst_structure_nth_field_name(map, i), &v) && v == pt) rtx = true;
          }
          known = rtx;
          std::lock_guard lk(st->mu);
          // Remembered for both answers, so later packets of this type skip the property read. A
          // map changed afterwards would not be noticed for it.
          st->isRetransmissionType[pt] = rtx;
        }
        if (!*known) return GST_PAD_PROBE_OK;
        std::lock_guard lk(st->mu);
        return st->retransmissions.take(int(gst_buffer_get_size(buf)), nowUs()) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
      },
      gst_object_ref(pacer), [](gpointer p) { gst_object_unref(p); });
}

}  // namespace sidecar
