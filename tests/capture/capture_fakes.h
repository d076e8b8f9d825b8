#pragma once
// Test doubles for the screen view: displays and a pointer set by the test, a grabber whose streams emit
// frames on demand, and a caret source answering from a scripted element.
#include <QRectF>
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/caret_source.h"
#include "platform/displays.h"
#include "platform/screen_grabber.h"
#include "support/fake_desktop.h"

class FakeDisplays : public platform::DisplaySource {
 public:
  std::vector<platform::Display> displays() override {
    std::lock_guard lk(mu);
    return list;
  }
  std::optional<QPointF> pointer() override {
    std::lock_guard lk(mu);
    return pointerAt;
  }
  void set(std::vector<platform::Display> ds) {
    std::lock_guard lk(mu);
    list = std::move(ds);
  }
  void movePointer(QPointF p) {
    std::lock_guard lk(mu);
    pointerAt = p;
  }

  std::mutex mu;
  std::vector<platform::Display> list{{1, QRect(0, 0, 1440, 900), true, "main"}};
  std::optional<QPointF> pointerAt = QPointF(700, 450);
};

class FakeGrabber : public platform::ScreenGrabber {
 public:
  struct Stream : platform::ScreenStream {
    explicit Stream(FakeGrabber* g, platform::ScreenStreamConfig c, platform::ScreenStreamHandlers h)
        : owner(g), config(c), handlers(std::move(h)) {}
    ~Stream() override { owner->live = nullptr; }
    void updateConfiguration(const platform::ScreenStreamConfig& c) override {
      config = c;
      ++updates;
    }
    void redeliver() override { ++redelivers; }
    // A solid frame of the configured output size.
    void emitFrame(uint32_t bgra = 0xff336699u) {
      auto px = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(config.width) * config.height, bgra);
      platform::ScreenFrame f;
      f.width = config.width;
      f.height = config.height;
      f.stride = config.width * 4;
      f.data = reinterpret_cast<const uint8_t*>(px->data());
      f.hold = px;
      handlers.onFrame(f);
    }
    FakeGrabber* owner;
    platform::ScreenStreamConfig config;
    platform::ScreenStreamHandlers handlers;
    int updates = 0;
    int redelivers = 0;
  };

  bool canGrab() override { return grantable; }
  // The displays a stream can show; empty: every one.
  bool canCapture(const QRect& display) override {
    return shared.empty() || std::find(shared.begin(), shared.end(), display) != shared.end();
  }
  std::unique_ptr<platform::ScreenStream> startStream(const platform::ScreenStreamConfig& c,
                                                      platform::ScreenStreamHandlers h, QString* error) override {
    ++starts;
    if (failStarts) {
      *error = QStringLiteral("refused by the test");
      return nullptr;
    }
    auto s = std::make_unique<Stream>(this, c, std::move(h));
    live = s.get();
    return s;
  }

  bool grantable = true;
  std::vector<QRect> shared;
  bool failStarts = false;
  int starts = 0;
  Stream* live = nullptr;
};

// Answers every query from scripted values; `hang` makes queries time out as a frozen application would.
class FakeCaretSource : public platform::CaretSource {
 public:
  struct Element : platform::CaretElement {
    std::optional<platform::TextRange> range;
    std::vector<std::pair<std::pair<int, int>, QRectF>> bounds;  // (location, length) -> rect
    std::optional<QRectF> marker;
    std::optional<platform::TextRange> selectedTextRange() override { return range; }
    std::optional<QRectF> boundsForRange(int loc, int len) override {
      for (auto& [k, r] : bounds)
        if (k == std::make_pair(loc, len)) return r;
      return std::nullopt;
    }
    std::optional<QRectF> textMarkerBounds() override { return marker; }
    bool unanswered() const override { return noReply; }
    bool noReply = false;  // as an application that let a call time out
  };

  Outcome query(std::function<void(platform::CaretElement*)> q, std::chrono::milliseconds limit) override {
    ++queries;
    lastLimit = limit;
    if (hang) return Outcome::TimedOut;
    q(focused ? &element : nullptr);
    return Outcome::Answered;
  }

  bool focused = false;
  bool hang = false;
  int queries = 0;
  std::chrono::milliseconds lastLimit{-1};
  Element element;
};
