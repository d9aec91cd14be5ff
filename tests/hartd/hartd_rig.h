// What the end-to-end tests of hartd share: a client of its web view, and
// waiting (in real time, with a generous bound) for what it is to show.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "reading/schemas.h"

namespace hart::hartd {

// True once `done` is, false when it never was within `seconds`.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    usleep(100'000);
  }
  return done();
}

// The field names of a watch record, in order.
inline std::vector<std::string> WatchFields() {
  std::vector<std::string> names;
  for (const reading::Column& column : reading::WatchSchema().columns)
    names.emplace_back(column.name);
  return names;
}

// The port of the web view's address that hartd prints as its first line,
// http://127.0.0.1:PORT/; 0 when the line is not that.
inline int WebViewPort(const std::string& firstLine) {
  std::smatch parts;
  if (!std::regex_match(firstLine, parts, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))) return 0;
  return std::stoi(parts[1]);
}

class WebPeer {
 public:
  explicit WebPeer(int port) : port_(port), client_("127.0.0.1", port) {
    client_.set_read_timeout(10, 0);
  }
  int Port() const { return port_; }
  httplib::Result Get(const std::string& path) { return client_.Get(path); }
  // The JSON at `path`; null when there is none.
  nlohmann::json Json(const std::string& path) {
    const httplib::Result result = client_.Get(path);
    if (!result || result->status != 200) return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
  }

 private:
  int port_;
  httplib::Client client_;
};

}  // namespace hart::hartd
