// One port, several programs: the master's serial backend, tagprobe and
// hartsim serving a device, the real binaries on pseudo-terminals, real
// time with generous time-outs.
//
// What one leaves on a port the next must not trip over, and while one
// holds a port the others are refused. The lock is an flock that each of
// them takes, which holds for root too (root ignores the exclusive-use
// mark): where these tests run as root they show that case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "link/line/modem_port.h"
#include "link/line/serial_backend.h"
#include "link/line/transact.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "tests/support/child_process.h"

namespace hart {
namespace {

using test::Child;

constexpr const char* kTaken = "in use by another program";

// A line the test holds the far end of, left as `settings` by "another
// program".
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    path = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  int master = -1;
  std::string path;
};

// The settings of `path` as another descriptor sees them.
termios SettingsOf(const std::string& path) {
  termios t{};
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
  }
  return t;
}

// Leaves `path` as a cooked 9600 baud terminal with odd parity asked for:
// nothing like the HART line.
termios LeaveStraySettings(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  t.c_iflag = ICRNL | IXON | IUCLC;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  t.c_cflag |= PARENB | PARODD;
  cfsetspeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  close(fd);
  return SettingsOf(path);
}

void ExpectSameSettings(const termios& got, const termios& want) {
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
}

// The master's port on `path`, or null with the reason.
std::unique_ptr<SerialBackend> OpenMaster(const std::string& path, Clock& clock,
                                          std::string& whyNot) {
  return SerialBackend::Open(path, LineSettings{}, clock, whyNot);
}

// One command 0 transaction of build A on the master's port: whether a
// reply came.
bool MasterGetsAReply(std::unique_ptr<SerialBackend> backend, Clock& clock) {
  ModemLine session;
  session.port = ModemPort(std::move(backend), kRxBufferBytes);
  PortSetLine(session.port, 1, kLineDtr);
  PortSetLine(session.port, 0, kLineRts);
  const size_t length =
      BuildShortRequest(session.txFrame, sizeof session.txFrame, 5, 0, 0, nullptr, 0);
  bool replied = false;
  for (int attempt = 0; attempt < 3 && !replied; ++attempt) {
    replied = LinkOutcome(Transact(session, kBuildATiming, clock, static_cast<uint8_t>(length))) ==
              kLinkReceived;
  }
  PortClose(session.port, 0);
  return replied;
}

class PortSharingTest : public ::testing::Test {
 protected:
  void StartSimulator() {
    sim_ = std::make_unique<Child>(std::vector<std::string>{HARTSIM_PATH, "--tag", "PT-101"});
    ASSERT_TRUE(sim_->Started());
    path_ = sim_->ReadLine();
    ASSERT_FALSE(path_.empty()) << "hartsim printed no device path";
  }
  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait();
    }
  }

  RealClock clock_;
  std::unique_ptr<Child> sim_;
  std::string path_;
};

// tagprobe puts back what it found, so the master opens the port after it
// (a port it left with odd parity once could not be opened at all).
TEST_F(PortSharingTest, TagprobeLeavesThePortAsItFoundIt) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  const termios before = LeaveStraySettings(path_);
  Child probe({TAGPROBE_PATH, path_});
  ASSERT_TRUE(probe.Started());
  EXPECT_NE(probe.ReadAll().find("The tag name of the device is PT-101"), std::string::npos);
  EXPECT_EQ(probe.Wait(), 0);
  ExpectSameSettings(SettingsOf(path_), before);

  std::string whyNot;
  std::unique_ptr<SerialBackend> master = OpenMaster(path_, clock_, whyNot);
  ASSERT_NE(master, nullptr) << whyNot;
  EXPECT_TRUE(MasterGetsAReply(std::move(master), clock_));
}

// While the master holds the port, tagprobe says so and ends with status 1;
// while tagprobe holds it (waiting for Enter), the master is refused, and
// opens it once tagprobe has gone.
TEST_F(PortSharingTest, TagprobeAndTheMasterNeverShareThePort) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  SCOPED_TRACE(geteuid() == 0 ? "as root" : "not as root");
  {
    std::string whyNot;
    std::unique_ptr<SerialBackend> master = OpenMaster(path_, clock_, whyNot);
    ASSERT_NE(master, nullptr) << whyNot;
    Child probe({TAGPROBE_PATH, path_}, true);
    ASSERT_TRUE(probe.Started());
    EXPECT_EQ(probe.ReadAll(),
              "Opening " + path_ + "\nCould not open com port!\nPress return to exit!\n");
    EXPECT_NE(probe.ReadAllErrors().find(kTaken), std::string::npos);
    EXPECT_EQ(probe.Wait(), 1);
    EXPECT_TRUE(MasterGetsAReply(std::move(master), clock_));
  }

  Child probe({TAGPROBE_PATH, path_}, false, true);
  ASSERT_TRUE(probe.Started());
  for (std::string line; line != "Press return to exit!";) {
    line = probe.ReadLine();
    ASSERT_FALSE(line.empty()) << "tagprobe ended before its prompt";
  }
  std::string whyNot;
  EXPECT_EQ(OpenMaster(path_, clock_, whyNot), nullptr);
  EXPECT_EQ(whyNot, path_ + ": " + kTaken);
  probe.CloseInput();
  EXPECT_EQ(probe.Wait(), 0);
  std::unique_ptr<SerialBackend> master = OpenMaster(path_, clock_, whyNot);
  EXPECT_NE(master, nullptr) << whyNot;
}

// hartsim serving a device takes the same lock: it is refused a device the
// master holds, and the master is refused the device it serves.
TEST_F(PortSharingTest, HartsimOnADeviceAndTheMasterNeverShareIt) {
  SCOPED_TRACE(geteuid() == 0 ? "as root" : "not as root");
  Pty device;
  ASSERT_FALSE(device.path.empty());
  {
    std::string whyNot;
    std::unique_ptr<SerialBackend> master = OpenMaster(device.path, clock_, whyNot);
    ASSERT_NE(master, nullptr) << whyNot;
    Child sim({HARTSIM_PATH, "--device", device.path}, true);
    ASSERT_TRUE(sim.Started());
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_EQ(sim.ReadAllErrors(), "hartsim: cannot open " + device.path + ": " + kTaken + "\n");
  }
  const termios before = LeaveStraySettings(device.path);
  {
    Child sim({HARTSIM_PATH, "--device", device.path});
    ASSERT_TRUE(sim.Started());
    ASSERT_EQ(sim.ReadLine(), device.path);
    std::string whyNot;
    EXPECT_EQ(OpenMaster(device.path, clock_, whyNot), nullptr);
    EXPECT_EQ(whyNot, device.path + ": " + kTaken);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
  }
  // It too leaves the device as it found it.
  ExpectSameSettings(SettingsOf(device.path), before);
  std::string whyNot;
  EXPECT_NE(OpenMaster(device.path, clock_, whyNot), nullptr) << whyNot;
}

}  // namespace
}  // namespace hart
