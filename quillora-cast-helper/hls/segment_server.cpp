#include "hls/segment_server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace sidecar::hls {

namespace {

void serve(Packager& packager, const httplib::Request& req, httplib::Response& res) {
  std::fprintf(stderr, "[hls] %s %s from %s:%d\n", req.method.c_str(), req.path.c_str(), req.remote_addr.c_str(),
               req.remote_port);
  res.set_header("Access-Control-Allow-Origin", "*");
  const std::string& path = req.path;  // without the query
  if (path == "/live.m3u8") {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(packager.playlist(), "application/vnd.apple.mpegurl");
    return;
  }
  if (path.size() > 7 && path.starts_with("/seg") && path.ends_with(".ts")) {
    if (auto seg = packager.segment(path.substr(1))) {
      auto data = seg->data;
      res.set_content_provider(data->size(), "video/mp2t",
                               [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return data->visit(offset, length, [&](const uint8_t* p, size_t n) {
                                   return sink.write(reinterpret_cast<const char*>(p), n);
                                 });
                               });
      return;
    }
  }
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace

struct SegmentServer::Impl {
  explicit Impl(Packager& p) : packager(p) {}
  Packager& packager;
  httplib::Server http;
  std::thread loop;
  std::atomic<bool> listening{false};
  std::atomic<bool> loopEnded{false};
  std::once_flag closeOnce;
};

SegmentServer::SegmentServer(Packager& packager) : impl_(std::make_unique<Impl>(packager)) {
  // Headers and body go out in separate writes; without this a kept-alive fetch can stall on the peer's
  // delayed acknowledgement.
  impl_->http.set_tcp_nodelay(true);
  // Before routing, so every method reaches the one handler, not only those with a route table.
  impl_->http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    serve(impl_->packager, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

SegmentServer::~SegmentServer() {
  close();
  wait();
}

void SegmentServer::wait() {
  if (impl_->loop.joinable()) impl_->loop.join();
}

int SegmentServer::listen(const std::string& host, std::string& err) {
  errno = 0;
  const int port = impl_->http.bind_to_any_port(host);
  if (port < 0) {
    err = "listen tcp " + host + ": " + (errno ? std::strerror(errno) : "cannot bind");
    return -1;
  }
  impl_->loop = std::thread([this] {
    impl_->http.listen_after_bind();
    impl_->loopEnded = true;
  });
  impl_->listening = true;
  return port;
}

void SegmentServer::close() {
  if (!impl_->listening) return;
  std::call_once(impl_->closeOnce, [this] {
    // stop() is a no-op until the loop has marked itself running; wait for that so the stop is not lost.
    while (!impl_->http.is_running() && !impl_->loopEnded) std::this_thread::yield();
    impl_->http.stop();
  });
}

}  // namespace sidecar::hls
