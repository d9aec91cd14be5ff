// The collector's web view, served with cpp-httplib: read-only, on
// loopback unless the plant says otherwise.
//
//   /               the page: the plant list and each instrument's trend,
//                   live (a static page compiled into the program; its
//                   script draws everything and fetches nothing from
//                   elsewhere, so it works with no network beyond hartd)
//   /events         the live feed the page reads (server-sent events): a
//                   snapshot, then every reading as it is taken
//   /api/readings   the last record of every instrument, a JSON array of
//                   the records hartctl --json watch writes
//   /api/plant      the snapshot: every instrument with its last readings
//                   and trend
//   /metrics        Prometheus's text format (hartd/metrics.h)
//
// Only GET and HEAD are served; any other method is answered 405. Every
// answer carries a Content-Security-Policy that lets the page run its own
// script and style and nothing else (no inline script, no other origin).
// Served on a loopback address, only requests that name the host as an
// address or "localhost" are answered, so a page elsewhere cannot reach the
// view through a name that resolves to 127.0.0.1 (DNS rebinding).
//
// httplib serves each connection from a pool of threads; a live view keeps
// one for as long as it is open. The pool has room for `liveClients` live
// views and four more connections; one live view more is answered 503, and
// connections beyond what the pool and its short queue hold wait in the
// kernel's backlog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "hartd/metrics.h"
#include "hartd/plant.h"
#include "hartd/readings_store.h"
#include "hartd/service.h"

namespace httplib {
class Server;
}

namespace hart::hartd {

struct WebSetup {
  WebSettings settings;
  View view = View::kLocal;
  std::string collector;
  ReadingStore& store;
  // The broker connection's state, for the page and the metrics.
  std::function<PublisherState()> publisher;
  // The time of day in milliseconds since 1970.
  std::function<int64_t()> nowMs;
};

class WebServer {
 public:
  explicit WebServer(WebSetup setup);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listening socket; false with why.
  bool Listen(std::string& whyNot);
  // http://ADDR:PORT/ with the port it got.
  std::string Url() const;
  // Serves, from threads of its own, until Stop.
  void Start();
  void Stop();

 private:
  void Routes();

  WebSetup setup_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> live_{0};
};

}  // namespace hart::hartd
