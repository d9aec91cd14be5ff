/*
 * Serves the read-only view over HTTP: embedded pages, JSON, metrics and a live event stream, all
 * drawn from the shared reading store. The constructor sets up the routes, Listen binds the port,
 * Start runs the server on its own thread and Stop ends it; they are to be called in that order.
 * Each live view keeps a pool thread for as long as it is open, so the pool's size, the count of
 * live views and the way Stop wakes them belong together.
 */
#include "hartd/web.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "hartd/web_files.h"

namespace hart::hartd {
namespace {

// Connections that wait for a thread of the pool, at most; past them the
// server stops accepting until one is taken.
constexpr size_t kWaitingConnections = 64;
// Room in the pool beside the live views.
constexpr size_t kOtherConnections = 4;
// A live view hears something at least this often, so that a connection
// that went away is noticed.
constexpr auto kKeepLiveViewAlive = std::chrono::seconds(15);

// httplib's pool with a bound on what waits: the accepting thread waits
// while the queue is full, so a flood of connections fills the kernel's
// backlog, not our memory.
class BoundedPool final : public httplib::TaskQueue {
 public:
  explicit BoundedPool(size_t threads) {
    // Started in the body, not the initializer list, so that the mutex, the queue and the flag
    // exist before a thread touches them.
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Shutdown ends this wait too; otherwise a caller facing a full queue could stay blocked.
    room_.wait(lock, [this] { return jobs_.size() < kWaitingConnections || shutdown_; });
    if (shutdown_) {
      // Its connection is still closed by the job itself.
      lock.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        // Tested for an empty queue, not for shutdown_: jobs queued before the shutdown are still
        // run, and a thread leaves only when none are left.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The place is free once the job is taken, not when it ends, so the bound counts waiting
      // jobs and not running ones.
      room_.notify_one();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool shutdown_ = false;
};

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1" || host == "localhost";
}

// A Host header that names the machine itself: an address, or localhost.
bool HostIsAnAddress(const std::string& header) {
  std::string host = header;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  in_addr v4{};
  return host == "localhost" || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

WebServer::WebServer(WebSetup setup)
    : setup_(std::move(setup)), server_(std::make_unique<httplib::Server>()) {
  Routes();
}

WebServer::~WebServer() { Stop(); }

void WebServer::Routes() {
  httplib::Server& s = *server_;
  // With 8 live views allowed the pool has 12 threads, so pages and metrics are still answered
  // when all 8 are open.
  const size_t threads = setup_.settings.liveClients + kOtherConnections;
  s.new_task_queue = [threads] { return new BoundedPool(threads); };
  // A kept connection occupies a pool thread even while idle, so the limits are short: 2 seconds
  // between requests, 5 for a read or a write.
  s.set_keep_alive_max_count(100);
  s.set_keep_alive_timeout(2);
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_payload_max_length(4096);
  s.set_default_headers({
      {"Content-Security-Policy", kSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  // On a loopback address the Host header must be an address or localhost, so a foreign site's
  // name that resolves to this machine gets no answer. On other addresses the machine may rightly
  // be reached by name, and the check is off.
  const bool checkHost = IsLoopback(setup_.settings.host);
  s.set_pre_routing_handler([checkHost](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("only GET and HEAD: the view is read-only\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (checkHost && !HostIsAnAddress(req.get_header_value("Host"))) {
      res.status = 403;
      res.set_content("this view answers only to its address or localhost\n",
                      "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (size_t i = 0; i < kWebFileCount; ++i) {
    const EmbeddedFile& file = kWebFiles[i];
    // The reference is to the array's element, not to the loop's variable, so it stays valid after
    // the loop.
    s.Get(file.path, [&file](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(reinterpret_cast<const char*>(file.data), file.size,
                      (std::string(file.type) + "; charset=utf-8").c_str());
    });
  }
  s.Get("/api/readings", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(setup_.store.ReadingsJson(setup_.view) + "\n", "application/json");
  });
  s.Get("/api/plant", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(setup_.store.SnapshotJson(setup_.view, setup_.nowMs()) + "\n",
                    "application/json");
  });
  // The local rows whatever the view is, so that several collectors on one broker don't each
  // report the whole plant.
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(MetricsText(setup_.store.Rows(View::kLocal), setup_.publisher(),
                                setup_.collector, setup_.nowMs()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // Counted before it is compared, so two requests at once can't both take the last place: with
    // a limit of 8, the ninth gets 8 back, undoes its count and is refused.
    if (live_.fetch_add(1) >= setup_.settings.liveClients) {
      live_.fetch_sub(1);
      res.status = 503;
      res.set_header("Retry-After", "10");
      res.set_content("too many live views open at once\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    struct Feed {
      bool started = false;
      uint64_t seen = 0;
    };
    // Shared because the provider outlives this handler and is called again for each piece; it
    // holds what this reader has already been sent.
    auto feed = std::make_shared<Feed>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, feed](size_t, httplib::DataSink& sink) {
          if (stopping_) {
            sink.done();
            return true;
          }
          std::string text;
          std::vector<std::string> events;
          uint64_t last = 0;
          if (feed->started) {
            setup_.store.WaitAfter(feed->seen, kKeepLiveViewAlive);
            // Tested again after the wait, since CloseFeed may be what ended it.
            if (stopping_) {
              sink.done();
              return true;
            }
          }
          if (!feed->started || !setup_.store.EventsAfter(feed->seen, setup_.view, events, last)) {
            // From the start: everything as it stands now.
            last = setup_.store.LastEvent();
            // The retry line, sent once, tells the browser to reconnect after 2000 ms.
            text = std::string(feed->started ? "" : "retry: 2000\n") +
                   "data: " + setup_.store.SnapshotJson(setup_.view, setup_.nowMs()) + "\n\n";
            feed->started = true;
            events.clear();
          }
          feed->seen = last;
          for (const std::string& event : events) text += "data: " + event + "\n\n";
          // A line that starts with a colon is a comment in an event stream: the page ignores it,
          // but writing it shows whether the connection still stands.
          if (text.empty()) text = ": still here\n\n";
          // A failed write returns false, which ends the stream.
          return sink.write(text.data(), text.size());
        },
        [this](bool) { live_.fetch_sub(1); });
  });
}

bool WebServer::Listen(std::string& whyNot) {
  const WebSettings& w = setup_.settings;
  // Cleared so that an old error isn't reported: a host that can't be resolved may leave errno at
  // 0, and the message then says so in words.
  errno = 0;
  if (w.port == 0) {
    // With port 0 the system picks a free one; port_ keeps the real number for Url, which is
    // therefore right only after Listen.
    port_ = server_->bind_to_any_port(w.host);
  } else {
    port_ = server_->bind_to_port(w.host, w.port) ? w.port : -1;
  }
  if (port_ <= 0) {
    const std::string where =
        (w.host.find(':') != std::string::npos ? "[" + w.host + "]" : w.host) + ":" +
        std::to_string(w.port);
    whyNot = "cannot listen on " + where + ": " +
             (errno != 0 ? std::string(std::strerror(errno)) : "not an address of this machine");
    return false;
  }
  return true;
}

std::string WebServer::Url() const {
  const std::string& host = setup_.settings.host;
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port_) + "/";
}

void WebServer::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void WebServer::Stop() {
  // Nothing to do when never started or already stopped, so the destructor may follow an explicit
  // Stop.
  if (!thread_.joinable()) return;
  // Set before the feed is closed: a live view woken by CloseFeed must find it true, or it would
  // go on sending. Without CloseFeed the join could wait up to 15 seconds for a quiet view.
  stopping_ = true;
  setup_.store.CloseFeed();
  server_->stop();
  thread_.join();
}

}  // namespace hart::hartd
