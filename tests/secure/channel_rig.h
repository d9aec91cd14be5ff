// Two ends of a secure channel in one thread, on the loopback and a virtual
// clock: a pair of connected sockets (TCP, or two UDP sockets connected to
// each other), and the wait of the end under test, which services the other
// end meanwhile (its handshake, then an echo of what it reads) and moves the
// clock only when neither side has anything to do. Nothing asserts on real
// time; a short real poll only lets bytes on their way arrive.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "secure/psk_key.h"
#include "secure/secure_channel.h"
#include "tests/support/loopback_sockets.h"

namespace hart::testing {

inline constexpr char kIdentity[] = "hartmaster";
inline constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff";
inline constexpr char kOtherKeyHex[] = "ffeeddccbbaa99887766554433221100";

inline std::shared_ptr<const secure::PskKey> Key(const std::string& identity = kIdentity,
                                                 const std::string& hex = kKeyHex) {
  const std::string line = identity + ":" + hex;
  auto key = std::make_shared<secure::PskKey>();
  std::string why;
  EXPECT_TRUE(secure::PskKey::FromLine(line.data(), line.size(), *key, why)) << why;
  return key;
}

inline std::shared_ptr<secure::Context> MakeContext(secure::Settings settings,
                                                    std::shared_ptr<const secure::PskKey> key) {
  std::string why;
  auto context = secure::Context::Make(settings, std::move(key), why);
  EXPECT_NE(context, nullptr) << why;
  return context;
}

inline void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Connected sockets on 127.0.0.1, both non-blocking; closed with the pair.
class SocketPair {
 public:
  explicit SocketPair(bool udp) {
    EXPECT_TRUE(test::ConnectLoopback(udp, near_, far_)) << "no sockets on the loopback";
  }
  ~SocketPair() {
    if (near_ >= 0) close(near_);
    if (far_ >= 0) close(far_);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int Near() const { return near_; }  // the end under test
  int Far() const { return far_; }    // the peer's

 private:
  int near_ = -1;
  int far_ = -1;
};

// The far end: a channel stepped whenever the near end waits; once its
// handshake is over it sends back what it reads.
class EchoPeer {
 public:
  EchoPeer(std::shared_ptr<secure::Context> context, int fd) {
    std::string why;
    channel_ = secure::Channel::Open(std::move(context), fd, why);
    EXPECT_NE(channel_, nullptr) << why;
  }
  void Service() {
    if (!channel_ || over_) return;
    for (int round = 0; round < 8; ++round) {
      const secure::Channel::Step step = channel_->Handshake();
      if (step == secure::Channel::Step::kClosed || step == secure::Channel::Step::kFailed) {
        over_ = true;
        return;
      }
      if (step != secure::Channel::Step::kDone) return;
      uint8_t bytes[2048];
      size_t got = 0;
      const secure::Channel::Step read = channel_->Read(bytes, sizeof bytes, got);
      if (read == secure::Channel::Step::kClosed || read == secure::Channel::Step::kFailed) {
        over_ = true;
        return;
      }
      if (read != secure::Channel::Step::kDone || !echo) return;
      size_t written = 0;
      channel_->Write(bytes, got, written);
      received.insert(received.end(), bytes, bytes + got);
    }
  }
  secure::Channel& Channel() { return *channel_; }
  bool Over() const { return over_; }
  bool echo = true;
  std::vector<uint8_t> received;

 private:
  std::unique_ptr<secure::Channel> channel_;
  bool over_ = false;
};

// The near end's wait: services `service` (the far end) until `fd` is
// ready or the clock reaches the deadline, which it then jumps to.
class RigWait {
 public:
  RigWait(VirtualClock& clock, std::function<void()> service, int farFd)
      : clock_(clock), service_(std::move(service)), farFd_(farFd) {}
  void operator()(int fd, short events, uint64_t deadlineUs) {
    constexpr int kSpinsBeforeTimeMoves = 16;
    for (int spins = 0;; ++spins) {
      if (service_) service_();
      pollfd own{fd, events, 0};
      if (poll(&own, 1, 0) > 0) return;
      if (clock_.NowUs() >= deadlineUs) return;
      pollfd both[] = {own, {farFd_, POLLIN, 0}};
      if (spins < kSpinsBeforeTimeMoves && poll(both, 2, 1) > 0) continue;
      if (spins < kSpinsBeforeTimeMoves) continue;
      clock_.SleepUntilUs(deadlineUs);
      return;
    }
  }
  secure::WaitFn Fn() {
    return [this](int fd, short events, uint64_t deadlineUs) { (*this)(fd, events, deadlineUs); };
  }

 private:
  VirtualClock& clock_;
  std::function<void()> service_;
  int farFd_;
};

}  // namespace hart::testing
