// A real MQTT broker for a test: Debian's mosquitto, on a free loopback
// port, with its configuration and its persistence in a folder of the
// test's own, stopped and started again as the test asks.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/hartd/hartd_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace hart::hartd {

// True once something accepts connections on `port` of the loopback.
inline bool Accepts(int port) {
  const int fd = test::ConnectLoopbackPort(static_cast<uint16_t>(port));
  if (fd >= 0) close(fd);
  return fd >= 0;
}

class Broker {
 public:
  // `extra`: more lines of mosquitto.conf (a TLS listener).
  explicit Broker(const std::string& extra = "")
      : dir_("hartd_broker"), port_(test::FreeLoopbackPort()) {
    const passwd* me = getpwuid(geteuid());
    // Sessions and queued messages survive a restart, as on a plant's
    // broker; run as root, mosquitto would otherwise drop to its own user.
    std::ofstream(dir_.File("mosquitto.conf"))
        << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence true\n"
        << "persistence_location " << dir_.Path() << "/\n"
        << "max_queued_messages 100000\n"
        << "log_dest none\n"
        << (me != nullptr ? "user " + std::string(me->pw_name) + "\n" : "") << extra;
    Start();
  }
  ~Broker() { Stop(); }

  int Port() const { return port_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  const test::TempDir& Dir() const { return dir_; }

  // True once it accepts connections.
  bool Start() {
    child_ = std::make_unique<test::Child>(
        std::vector<std::string>{test::ToolPath("mosquitto"), "-c", dir_.File("mosquitto.conf")});
    return WaitFor([this] { return Accepts(port_); }, 20);
  }
  // Ends it as its service would (SIGTERM: it saves what it keeps).
  void Stop() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    child_->Wait();
    child_.reset();
  }

 private:
  test::TempDir dir_;
  int port_;
  std::unique_ptr<test::Child> child_;
};

}  // namespace hart::hartd
