#include "platform/linux/wlr_outputs.h"

#include <algorithm>
#include <cstring>

#include <wayland-client.h>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::wlr {

namespace {

void outGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {}
void outMode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
  if (flags & WL_OUTPUT_MODE_CURRENT) static_cast<Output*>(data)->mode = QSize(w, h);
}
void outDone(void* data, wl_output*) { static_cast<Output*>(data)->done = true; }
void outScale(void* data, wl_output*, int32_t s) { static_cast<Output*>(data)->scale = std::max(1, s); }
void outName(void*, wl_output*, const char*) {}
void outDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {outGeometry, outMode, outDone, outScale, outName, outDescription};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->logical.moveTo(x, y);
}
void xdgSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  static_cast<Output*>(data)->logical.setSize(QSize(w, h));
}
void xdgDone(void* data, zxdg_output_v1*) { static_cast<Output*>(data)->done = true; }
void xdgName(void* data, zxdg_output_v1*, const char* name) {
  static_cast<Output*>(data)->connector = QString::fromUtf8(name);
}
void xdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

}  // namespace

Outputs::~Outputs() {
  for (auto& o : outputs_) {
    if (o->xdg) zxdg_output_v1_destroy(o->xdg);
    if (o->output) wl_output_destroy(o->output);
  }
  if (xdgManager_) zxdg_output_manager_v1_destroy(xdgManager_);
}

bool Outputs::global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto o = std::make_unique<Output>();
    o->name = name;
    o->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 3u)));
    wl_output_add_listener(o->output, &kOutputListener, o.get());
    outputs_.push_back(std::move(o));
    if (xdgManager_) watch(*outputs_.back());
    changed();
    return true;
  }
  if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !xdgManager_) {
    xdgName_ = name;
    // Version 2 brings the name, 3 sends no done of its own (wl_output's done stands for it).
    xdgManager_ = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u)));
    return true;
  }
  return false;
}

bool Outputs::globalRemove(uint32_t name) {
  for (auto& o : outputs_)
    if (o->name == name && !o->gone) {
      o->gone = true;
      changed();
      return true;
    }
  return false;
}

void Outputs::describe() {
  for (auto& o : outputs_)
    if (!o->xdg) watch(*o);
}

void Outputs::watch(Output& o) {
  if (!xdgManager_ || o.xdg) return;
  o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager_, o.output);
  zxdg_output_v1_add_listener(o.xdg, &kXdgListener, &o);
}

const Output* Outputs::forRect(const QRect& rect) const {
  const Output* best = nullptr;
  long long bestArea = 0;
  for (const auto& o : outputs_) {
    if (o->gone || o->logical.isEmpty()) continue;
    if (o->logical == rect) return o.get();
    const QRect i = o->logical.intersected(rect);
    const long long area = i.isEmpty() ? 0 : (long long)i.width() * i.height();
    if (area > bestArea) {
      bestArea = area;
      best = o.get();
    }
  }
  return best;
}

const Output* Outputs::at(QPoint logical) const {
  for (const auto& o : outputs_)
    if (!o->gone && o->logical.contains(logical)) return o.get();
  return nullptr;
}

QRect Outputs::bounds() const {
  QRect r;
  for (const auto& o : outputs_)
    if (!o->gone && !o->logical.isEmpty()) r = r.united(o->logical);
  return r;
}

}  // namespace platform::wlr
