// The simulator's HART-IP server in-process over loopback, and the HART-IP
// client's sockets waiting on the same virtual clock in the same thread:
// while the client waits, the server is serviced and virtual time jumps to
// whatever is due next (an instrument's turnaround, the client's own
// deadline). Nothing asserts on real time; a short real poll only lets
// bytes on their way through the loopback arrive.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hartsim/hartip_server.h"
#include "link/hartip/net_socket.h"
#include "link/hartip/transport.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"

namespace hart::testing {

class LoopbackServer {
 public:
  // A server for `instruments` on 127.0.0.1 (a free port, or `port`).
  LoopbackServer(VirtualClock& clock, const std::vector<sim::InstrumentConfig>& instruments,
                 sim::HartIpServerOptions options = {})
      : clock_(clock),
        options_(std::move(options)),
        loop_(std::make_shared<sim::InstrumentLoop>()) {
    for (const sim::InstrumentConfig& config : instruments) loop_->Add(config);
    Restart();
  }

  // A new server on the same port, as a server that was restarted.
  void Restart() {
    if (server_) options_.port = server_->Port();
    server_.reset();
    std::string why;
    server_ = sim::HartIpServer::Open(options_, loop_, clock_, why);
    if (!server_) ADD_FAILURE() << "the HART-IP server does not open: " << why;
  }
  // The server goes away (its port stays known for a restart).
  void Stop() {
    if (!server_) return;
    options_.port = server_->Port();
    server_.reset();
  }

  sim::HartIpServer& Server() { return *server_; }
  sim::InstrumentLoop& Loop() { return *loop_; }
  uint16_t Port() const { return server_ ? server_->Port() : options_.port; }
  std::string Url(bool udp, const std::string& path = "") const {
    return std::string(udp ? "hartip+udp" : "hartip") + "://127.0.0.1:" + std::to_string(Port()) +
           path;
  }

  // The client's wait: until `fd` is ready or the clock reaches the
  // deadline, servicing the server meanwhile.
  void Wait(int fd, short events, uint64_t deadlineUs) {
    constexpr int kRealPollMs = 1;
    constexpr int kSpinsBeforeTimeMoves = 8;
    int spins = 0;
    int stuck = 0;
    for (;;) {
      if (server_) server_->Service();
      if (afterService) afterService();
      pollfd own{fd, events, 0};
      if (poll(&own, 1, 0) > 0) return;
      if (clock_.NowUs() >= deadlineUs) return;
      // Bytes on their way through the loopback, to either side.
      std::vector<pollfd> fds;
      if (server_) server_->AppendPollFds(fds);
      fds.push_back(own);
      if (spins++ < kSpinsBeforeTimeMoves && poll(fds.data(), fds.size(), kRealPollMs) > 0) {
        continue;
      }
      spins = 0;
      uint64_t dueUs = server_ ? server_->NextDueUs() : sim::HartIpServer::kNever;
      // Something due now that servicing did not clear: let time move on a
      // little rather than turn on the spot.
      if (dueUs <= clock_.NowUs() && ++stuck < kSpinsBeforeTimeMoves) continue;
      if (dueUs <= clock_.NowUs()) dueUs = clock_.NowUs() + 1000;
      stuck = 0;
      clock_.SleepUntilUs(std::min(dueUs, deadlineUs));
    }
  }
  // Runs each time the client's wait has serviced the server: a test stages
  // what happens then (the server stopped once it heard a request, before
  // its reply goes out).
  std::function<void()> afterService;

  NetWaitHook Hook() {
    return [this](int fd, short events, uint64_t deadlineUs) { Wait(fd, events, deadlineUs); };
  }

  // Services the server until nothing is left to do now (what a client
  // sent without waiting for an answer).
  void Settle() {
    for (int round = 0; round < 8 && server_; ++round) {
      server_->Service();
      std::vector<pollfd> fds;
      server_->AppendPollFds(fds);
      if (poll(fds.data(), fds.size(), 1) <= 0) break;
    }
  }

 private:
  VirtualClock& clock_;
  sim::HartIpServerOptions options_;
  std::shared_ptr<sim::InstrumentLoop> loop_;
  std::unique_ptr<sim::HartIpServer> server_;
};

}  // namespace hart::testing
