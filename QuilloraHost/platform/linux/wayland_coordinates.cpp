/*
 * Pairs each portal stream with the RandR monitor that shows it and converts points and rectangles
 * between global units, layout units and buffer pixels. Mapping gathers the changing inputs, which
 * are GNOME's layout and the noted buffer sizes, in a State guarded by one mutex. For each request
 * it copies them out and builds a new Coordinates from them, the streams and the RandR frames. A
 * Coordinates never changes afterwards and needs no lock, so a later size or layout shows only in
 * the next one built.
 */
#include "platform/linux/wayland_coordinates.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/displays.h"

namespace platform::wayland {

namespace {

// Layout and global positions agree within this (rounding of a scaled layout).
constexpr double kSlack = 1.5;

bool close(double a, double b) { return std::abs(a - b) <= kSlack; }

// Matches by the top-left corner alone, within the slack; sizes are not compared, and the first
// monitor listed at that corner wins.
const DesktopMonitor* desktopMonitorAt(const std::optional<DesktopLayout>& layout, const QRectF& r) {
  if (!layout) return nullptr;
  for (const DesktopMonitor& m : layout->monitors)
    if (close(m.layout.x(), r.x()) && close(m.layout.y(), r.y())) return &m;
  return nullptr;
}

// The coordinate kept on [0, size), one unit short of the end; an unknown size keeps it at 0 or above.
double keep(double v, double size) {
  if (size <= 0) return std::max(0.0, v);
  // The inner max keeps the upper bound from falling below 0, which std::clamp requires. A size of
  // 1920 gives 0 to 1919.
  return std::clamp(v, 0.0, std::max(0.0, size - 1));
}

}  // namespace

AbsoluteRule absoluteRuleOf(Compositor compositor) {
  return compositor == Compositor::Kde ? AbsoluteRule::logicalPixels : AbsoluteRule::streamPixels;
}

// Taken from the widths alone and used for both axes. With an unknown width on either side it is
// 1, so callers can multiply without a check.
double SharedMonitor::pixelsPerUnit() const {
  if (buffer.width() <= 0 || global.width() <= 0) return 1.0;
  return double(buffer.width()) / global.width();
}

Coordinates::Coordinates(const std::vector<portal::CastStream>& streams, const std::vector<QRect>& randr,
                         const std::map<uint32_t, QSize>& buffers, const std::optional<DesktopLayout>& layout,
                         AbsoluteRule rule)
    : rule_(rule) {
  for (const portal::CastStream& s : streams) {
    SharedMonitor m;
    m.nodeId = s.nodeId;
    m.mappingId = s.mappingId;
    const bool sized = s.width > 0 && s.height > 0;
    if (sized) {
      m.layout = QRectF(s.x, s.y, s.width, s.height);
      // The RandR monitor at the same place, at one factor between the two spaces; 1 first.
      const QRect* best = nullptr;
      double bestK = 0;
      for (const QRect& d : randr) {
        // The width proposes the factor; height and position must then confirm it. A 1280x720
        // stream at (1280,0) fits a 2560x1440 monitor at (2560,0) with k = 2.
        const double k = double(d.width()) / s.width;
        // A RandR monitor of zero width gives k = 0 and drops out here too.
        if (k < 0.2 || k > 5) continue;
        if (!close(d.height(), s.height * k) || !close(d.x(), s.x * k) || !close(d.y(), s.y * k)) continue;
        // Strictly nearer to 1 wins, so of two equal fits the first in the RandR list stays.
        if (!best || std::abs(k - 1) < std::abs(bestK - 1)) {
          best = &d;
          bestK = k;
        }
      }
      if (best) {
        m.global = *best;
        m.unitsPerLayout = bestK;
      } else {
        // Without a match the layout itself serves as global space, and unitsPerLayout keeps its
        // default of 1.
        m.global = m.layout.toRect();
      }
    } else {
      // No place given: the RandR monitor at the given position (0,0 when none), the layout taken as it.
      auto it = std::find_if(randr.begin(), randr.end(), [&](const QRect& d) { return d.contains(s.x, s.y); });
      if (it == randr.end() && !randr.empty()) it = randr.begin();
      // A width and height of 0 stand for an unknown extent; pixelsPerUnit() and absolute() both
      // handle that case.
      m.global = it != randr.end() ? *it : QRect(s.x, s.y, 0, 0);
      m.layout = QRectF(m.global);
    }
    const DesktopMonitor* dm = desktopMonitorAt(layout, m.layout);
    const double scale = dm && dm->scale > 0 ? dm->scale : 1.0;
    // In a physical layout at scale 2 a layout unit is half a logical pixel, so unitsPerPoint()
    // becomes 1 / 0.5 = 2.
    if (layout && layout->physical) m.pointsPerLayout = 1.0 / scale;
    if (auto b = buffers.find(s.nodeId); b != buffers.end() && b->second.width() > 0) {
      m.buffer = b->second;
    } else {
      // Not negotiated yet: as large as the desktop draws the monitor.
      const double f = layout && !layout->physical ? scale : 1.0;
      // A logical 1280x720 monitor at scale 1.5 is estimated as 1920x1080. A physical layout
      // already counts pixels, so its factor stays 1.
      m.buffer = QSize(int(std::lround(m.layout.width() * f)), int(std::lround(m.layout.height() * f)));
    }
    monitors_.push_back(m);
  }
}

// The pointer goes into monitors_: it holds only while this Coordinates lives and is not assigned
// to.
const SharedMonitor* Coordinates::byNode(uint32_t node) const {
  for (const SharedMonitor& m : monitors_)
    if (m.nodeId == node) return &m;
  return nullptr;
}

// Compares the whole rectangle exactly, without slack, so the frame must come from the same RandR
// list the mapping was built from.
const SharedMonitor* Coordinates::forDisplay(const QRect& display) const {
  for (const SharedMonitor& m : monitors_)
    if (m.global == display) return &m;
  return nullptr;
}

std::optional<StreamPoint> Coordinates::absolute(QPointF p) const {
  const SharedMonitor* best = nullptr;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const SharedMonitor& m : monitors_) {
    const QRect& g = m.global;
    // The last unit still on the monitor; an unknown extent has no end on this axis.
    const double hiX = g.width() > 0 ? g.x() + g.width() - 1 : std::numeric_limits<double>::max();
    const double hiY = g.height() > 0 ? g.y() + g.height() - 1 : std::numeric_limits<double>::max();
    const QPointF on(std::clamp(p.x(), double(g.x()), std::max(double(g.x()), hiX)),
                     std::clamp(p.y(), double(g.y()), std::max(double(g.y()), hiY)));
    const double d = std::hypot(on.x() - p.x(), on.y() - p.y());
    // A point on a monitor has distance 0. The comparison is strict, so where monitors overlap, as
    // mirrored ones do, the first stream wins.
    if (d < bestDistance) {
      best = &m;
      bestDistance = d;
    }
  }
  if (!best) return std::nullopt;
  const SharedMonitor& m = *best;
  const double ppu = m.pixelsPerUnit();
  // Starts from the point as asked, not the clamped one: keep() does the clamping in buffer
  // pixels, so a point past the right edge lands on the last buffer pixel.
  const QPointF local = p - QPointF(m.global.topLeft());
  const QPointF px(keep(local.x() * ppu, m.global.width() > 0 ? m.buffer.width() : 0),
                   keep(local.y() * ppu, m.global.height() > 0 ? m.buffer.height() : 0));
  if (rule_ == AbsoluteRule::streamPixels) {
    const double ppl = ppu * m.unitsPerLayout;  // buffer pixels per layout unit
    const double limW = m.layout.width(), limH = m.layout.height();
    if (ppl > 1 && limW > 0 && limH > 0 && (px.x() > limW - 1 || px.y() > limH - 1)) {
      // Layout 1280x720, buffer 2560x1440: global (1000,100) is pixel (2000,200). The farthest
      // allowed point is (1279,200), and the remaining 721 pixels over 2 leave a relative move of
      // (360.5,0).
      const QPointF allowed(std::min(px.x(), limW - 1), std::min(px.y(), limH - 1));
      // The relative move counts logical pixels, the layout's units here.
      return StreamPoint{m.nodeId, allowed, (px - allowed) / ppl};
    }
    return StreamPoint{m.nodeId, px, {}};
  }
  // Logical pixels of the layout: the buffer point over the buffer's pixels per layout unit.
  const double ppl = ppu * m.unitsPerLayout;
  // With a layout 1280 wide and global and buffer 2560 wide, ppu is 1 and ppl is 2, so a local x
  // of 1000 is sent as 500.
  return StreamPoint{m.nodeId, ppl > 0 ? px / ppl : px, {}};
}

QRect Coordinates::bufferRect(uint32_t node, const QRect& display, const QRectF& local, QSize buffer) const {
  const SharedMonitor* m = byNode(node);
  if (!m || buffer.isEmpty()) return {};
  const QRectF clipped = local.intersected(QRectF(0, 0, display.width(), display.height()));
  if (clipped.isEmpty()) return {};
  // Uses the size the caller passes, not m->buffer, which may still be an estimate, and scales
  // each axis by itself.
  const double sx = m->global.width() > 0 ? double(buffer.width()) / m->global.width() : 1.0;
  const double sy = m->global.height() > 0 ? double(buffer.height()) / m->global.height() : 1.0;
  // Not zero when the display frame and the stream's monitor start at different places.
  const QPointF origin = QPointF(display.topLeft() - m->global.topLeft());
  const QRectF r(QPointF((origin.x() + clipped.left()) * sx, (origin.y() + clipped.top()) * sy),
                 QPointF((origin.x() + clipped.right()) * sx, (origin.y() + clipped.bottom()) * sy));
  // Tiny rounding of a scaled edge (1711.9999) does not cost a whole pixel more.
  const auto lo = [](double v) { return int(std::floor(v + 1e-6)); };
  const auto hi = [](double v) { return int(std::ceil(v - 1e-6)); };
  // QRect's corner constructor takes inclusive corners, hence the - 1. Edges 10.5 to 20.2 become
  // pixels 10 to 20, a width of 11.
  const QRect whole(QPoint(lo(r.left()), lo(r.top())), QPoint(hi(r.right()) - 1, hi(r.bottom()) - 1));
  return whole.intersected(QRect(QPoint(0, 0), buffer));
}

// The way back from bufferRect()'s scaling, but without clipping: a point outside the buffer gives
// a point outside the monitor. For an unknown node the point comes back unconverted.
QPointF Coordinates::globalFromBuffer(uint32_t node, QPointF px, QSize buffer) const {
  const SharedMonitor* m = byNode(node);
  if (!m) return px;
  const double sx = buffer.width() > 0 && m->global.width() > 0 ? double(m->global.width()) / buffer.width() : 1.0;
  const double sy = buffer.height() > 0 && m->global.height() > 0 ? double(m->global.height()) / buffer.height() : 1.0;
  return QPointF(m->global.x() + px.x() * sx, m->global.y() + px.y() * sy);
}

// ---- GNOME's display configuration

namespace {

const QString kDisplayConfigService = QStringLiteral("org.gnome.Mutter.DisplayConfig");
const QString kDisplayConfigPath = QStringLiteral("/org/gnome/Mutter/DisplayConfig");

// GetCurrentState's reply: (u serial, a((ssss)a(siiddada{sv})a{sv}) monitors,
// a(iiduba(ssss)a{sv}) logical monitors, a{sv} properties).
std::optional<DesktopLayout> parseCurrentState(const QDBusMessage& reply) {
  const QList<QVariant> args = reply.arguments();
  if (reply.type() != QDBusMessage::ReplyMessage || args.size() < 4) return std::nullopt;
  DesktopLayout out;
  const QVariantMap props = qdbus_cast<QVariantMap>(args.at(3));
  // layout-mode: 1 logical, 2 physical; mutter leaves it out only where it cannot be anything but physical.
  out.physical = props.value(QStringLiteral("layout-mode"), 2u).toUInt() != 1;

  // Each connector's current mode size.
  std::map<QString, QSize> modeOf;
  {
    // Const, so that the begin and end calls pick QDBusArgument's reading overloads. Fields are
    // then taken strictly in the order of the signature above.
    const QDBusArgument a = args.at(1).value<QDBusArgument>();
    a.beginArray();
    while (!a.atEnd()) {
      a.beginStructure();
      QString connector, vendor, product, serial;
      a.beginStructure();
      a >> connector >> vendor >> product >> serial;
      a.endStructure();
      a.beginArray();
      while (!a.atEnd()) {
        a.beginStructure();
        QString id;
        int w = 0, h = 0;
        double refresh = 0, preferred = 0;
        QList<double> scales;
        QVariantMap modeProps;
        a >> id >> w >> h >> refresh >> preferred >> scales >> modeProps;
        a.endStructure();
        // A connector without a current mode gets no entry, and a logical monitor made only of
        // such connectors ends up with an empty size.
        if (modeProps.value(QStringLiteral("is-current")).toBool()) modeOf[connector] = QSize(w, h);
      }
      a.endArray();
      QVariantMap monitorProps;
      a >> monitorProps;
      a.endStructure();
    }
    a.endArray();
  }
  {
    const QDBusArgument a = args.at(2).value<QDBusArgument>();
    a.beginArray();
    while (!a.atEnd()) {
      a.beginStructure();
      int x = 0, y = 0;
      double scale = 1;
      uint transform = 0;
      bool primary = false;
      a >> x >> y >> scale >> transform >> primary;
      QSize size;
      a.beginArray();
      while (!a.atEnd()) {
        QString connector, vendor, product, serial;
        a.beginStructure();
        a >> connector >> vendor >> product >> serial;
        a.endStructure();
        // Mirrored connectors share one logical monitor; the first with a known mode gives the
        // size.
        if (auto it = modeOf.find(connector); it != modeOf.end() && size.isEmpty()) size = it->second;
      }
      a.endArray();
      QVariantMap lmProps;
      a >> lmProps;
      a.endStructure();
      if (transform % 2 == 1) size.transpose();  // 90 and 270 degrees
      // The reply carries no size for a logical monitor, so it is derived from the mode: 3840x2160
      // turned by 90 degrees is 2160x3840, and at scale 2 in a logical layout 1080x1920.
      if (!out.physical && scale > 0)
        size = QSize(int(std::lround(size.width() / scale)), int(std::lround(size.height() / scale)));
      out.monitors.push_back({QRect(QPoint(x, y), size), scale > 0 ? scale : 1.0});
    }
    a.endArray();
  }
  return out;
}

QDBusMessage currentStateCall() {
  return QDBusMessage::createMethodCall(kDisplayConfigService, kDisplayConfigPath, kDisplayConfigService,
                                        QStringLiteral("GetCurrentState"));
}

using Clock = std::chrono::steady_clock;
constexpr auto kLayoutMaxAge = std::chrono::milliseconds(500);

bool onGuiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace

// Waits up to 2 seconds. A timeout arrives as an error message, which the parser turns into
// nullopt.
std::optional<DesktopLayout> readGnomeLayout() {
  const QDBusMessage reply = QDBusConnection::sessionBus().call(currentStateCall(), QDBus::Block, 2000);
  return parseCurrentState(reply);
}

struct Mapping::State {
  std::mutex mu;
  std::optional<DesktopLayout> layout;        // under mu
  std::optional<Clock::time_point> layoutAt;  // under mu
  bool asking = false;                        // under mu: an asynchronous read is out
  std::map<uint32_t, QSize> buffers;          // under mu

  // Takes mu itself, so the caller must not hold it. A failed read is stored too: it replaces the
  // earlier layout and counts as fresh, which keeps a failing bus from being asked at every call.
  void store(std::optional<DesktopLayout> l) {
    std::lock_guard lk(mu);
    layout = std::move(l);
    layoutAt = Clock::now();
    asking = false;
  }
};

Mapping::Mapping(Compositor compositor) : compositor_(compositor), state_(std::make_shared<State>()) {}

Mapping::~Mapping() = default;

std::optional<DesktopLayout> Mapping::layoutNow() const {
  // Only GNOME says how its monitors are laid out and scaled.
  if (compositor_ != Compositor::Gnome) return std::nullopt;
  State& st = *state_;
  {
    std::lock_guard lk(st.mu);
    // layoutAt, not layout, tells whether a read was made, since a failed one leaves the layout
    // empty.
    if (st.layoutAt && Clock::now() - *st.layoutAt < kLayoutMaxAge) return st.layout;
    if (onGuiThread()) {
      // The GUI thread does not wait on the bus: it takes what was last read and asks again meanwhile.
      if (!st.asking) {
        // Cleared by store(), so GUI calls put out one request at a time.
        st.asking = true;
        auto* w = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(currentStateCall(), 2000));
        // The handler holds the state weakly: if the mapping is gone by then the reply is dropped.
        // The watcher has no parent and deletes itself either way.
        QObject::connect(w, &QDBusPendingCallWatcher::finished, [w, weak = std::weak_ptr<State>(state_)] {
          if (const auto s = weak.lock()) s->store(parseCurrentState(w->reply()));
          w->deleteLater();
        });
      }
      // Possibly old, and empty before the first reply; Coordinates then works with a scale of 1.
      return st.layout;
    }
  }
  // The lock is released before this wait, so the GUI thread is not held up by it. Two threads may
  // read at once; the later store stays.
  auto l = readGnomeLayout();
  st.store(l);
  return l;
}

// A later size for the same node replaces the earlier one and shows in the next Coordinates built.
void Mapping::noteBufferSize(uint32_t node, QSize size) {
  std::lock_guard lk(state_->mu);
  state_->buffers[node] = size;
}

Coordinates Mapping::current(const portal::ScreenCast& cast, DisplaySource& xwayland) const {
  std::vector<QRect> randr;
  for (const Display& d : xwayland.displays()) randr.push_back(d.frame);
  return currentFor(cast, randr);
}

Coordinates Mapping::currentFor(const portal::ScreenCast& cast, const std::vector<QRect>& randr) const {
  const auto streams = cast.streams();
  // Called before the lock below, because layoutNow() locks the same non-recursive mutex.
  const auto layout = layoutNow();
  std::map<uint32_t, QSize> buffers;
  {
    std::lock_guard lk(state_->mu);
    buffers = state_->buffers;
  }
  return Coordinates(streams, randr, buffers, layout, absoluteRuleOf(compositor_));
}

}  // namespace platform::wayland
