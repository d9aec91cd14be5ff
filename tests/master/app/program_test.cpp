// Which ports a run offers, and the programs' answers to --help, --version
// and bad options.

#include "master/app/program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "link/line/modem_port.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"
#include "tests/support/port_names.h"

namespace hart {
namespace {

using testing::Named;

// Simulation takes precedence over real hardware: two devices are reported, yet one port is
// offered and row 1 stays blank.
TEST(SetUpPortsTest, SimulateMakesCom1TheSimulatedLoop) {
  VirtualClock clock;
  PortMap ports;
  MasterOptions options;
  options.simulate = true;
  EXPECT_EQ(SetUpPorts(options, {"/dev/ttyS0", "/dev/ttyS1"}, ports, clock), 1);
  EXPECT_EQ(ports.Label(0),
            "simulated loop (" + std::to_string(sim::DefaultLoop().size()) + " instruments)");
  EXPECT_EQ(ports.Label(1), "");

  // Opening row 0 by its table code shows that the simulated loop can really be opened and is not
  // just a label.
  ModemPort port = PortOpen(ports, kPortTable[0].portCode, kDivisor1200, kLineControl8O1,
                            kRxBufferBytes, kTxBufferBytes);
  EXPECT_TRUE(port.IsOpen());
  PortClose(port, 0);
}

// The address scheme picks the kind of row: `hartip+udp` gives a UDP label and plain `hartip` a
// TCP one. An address without a port gets 5094 in its label, while a port given explicitly, such
// as 20004, is kept.
TEST(SetUpPortsTest, HartIpServersBecomeNetworkRowsBesideSerialDevices) {
  VirtualClock clock;
  PortMap ports;
  MasterOptions options;
  options.ports = Named({"/dev/ttyUSB0", "hartip+udp://plant-gw:20004/1/2", "hartip://[::1]"});
  EXPECT_EQ(SetUpPorts(options, {}, ports, clock), 3);
  EXPECT_FALSE(ports.IsNetwork(0));
  EXPECT_EQ(ports.Label(0), "/dev/ttyUSB0");
  EXPECT_TRUE(ports.IsNetwork(1));
  EXPECT_EQ(ports.Label(1), "hartip+udp://plant-gw:20004/1/2 (UDP)");
  EXPECT_TRUE(ports.IsNetwork(2));
  EXPECT_EQ(ports.Label(2), "hartip://[::1]:5094 (TCP)");
  EXPECT_FALSE(ports.IsNetwork(3));
  // A network row makes its transport without touching the network yet.
  const std::unique_ptr<Transport> transport = ports.OpenTransport(2);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->Lines(), nullptr);
  // Row 0 is a serial device, so it yields a null transport; callers have to check the pointer or
  // ask IsNetwork first.
  EXPECT_EQ(ports.OpenTransport(0), nullptr);
}

TEST(SetUpPortsTest, DevicesBecomeComPortsInOrder) {
  const struct {
    const char* name;
    std::vector<std::string> named;
    std::vector<std::string> reported;
    // This is the value SetUpPorts returns, which can exceed the rows that get labels: six
    // reported devices return 6, but only the first four appear below.
    int offered;
    // Each case needs four entries, because the loop at the end reads indexes 0 to 3 whatever the
    // number offered.
    std::vector<std::string> labels;
  } cases[] = {
      {"none at all", {}, {}, 0, {"", "", "", ""}},
      {"two reported",
       {},
       {"/dev/ttyS0", "/dev/ttyUSB0"},
       2,
       {"/dev/ttyS0", "/dev/ttyUSB0", "", ""}},
      {"six reported",
       {},
       {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyS2"},
       6,
       {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"}},
      {"named ports win",
       {"/dev/pts/3"},
       {"/dev/ttyS0", "/dev/ttyS1"},
       1,
       {"/dev/pts/3", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    PortMap ports;
    MasterOptions options;
    options.ports = Named(c.named);
    PortWiring noDrivers;  // whatever adapters this machine has
    // With no such directory there is no driver to look up, so the labels stay bare device names
    // on any machine.
    noDrivers.sysTtyRoot = "/nonexistent-sys-class-tty";
    EXPECT_EQ(SetUpPorts(options, c.reported, ports, clock, noDrivers), c.offered);
    for (int row = 0; row < 4; ++row) EXPECT_EQ(ports.Label(row), c.labels[row]) << row;
  }
}

// Records what a traced port shows.
class RecordingObserver final : public LineObserver {
 public:
  void LineOpened(const std::string& name) override { lines.push_back(name); }
  void Sent(const uint8_t* bytes, size_t count, uint64_t startUs) override {
    // The bytes are copied so that they can be compared after the callback has returned. Each
    // write replaces the one before, so only the latest is kept.
    sent.assign(bytes, bytes + count);
    sentAtUs = startUs;
  }
  void Received(uint8_t, uint8_t, uint64_t) override { ++received; }
  void ReceiveEnded() override { ++ends; }
  // Only the accepted flag is kept; the rest of the verdict is dropped.
  void ReplyJudged(const FrameVerdict& verdict) override { verdicts.push_back(verdict.accepted); }

  std::vector<std::string> lines;
  std::vector<uint8_t> sent;
  uint64_t sentAtUs = 0;
  int received = 0;
  int ends = 0;
  std::vector<bool> verdicts;
};

TEST(SetUpPortsTest, WithATraceEveryPortOpenedShowsItsTraffic) {
  // Starting at a nonzero time tells a real timestamp from the observer's initial 0. Nothing here
  // advances the clock before the write, so the send time must be exactly 5'000.
  VirtualClock clock(5'000);
  PortMap ports;
  MasterOptions options;
  options.simulate = true;
  RecordingObserver observer;
  PortWiring wiring;
  wiring.trace = &observer;
  ASSERT_EQ(SetUpPorts(options, {}, ports, clock, wiring), 1);
  ModemPort port = PortOpen(ports, kPortTable[0].portCode, kDivisor1200, kLineControl8O1,
                            kRxBufferBytes, kTxBufferBytes);
  ASSERT_TRUE(port.IsOpen());
  EXPECT_EQ(observer.lines, std::vector<std::string>{ports.Label(0)});
  const uint8_t request[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82};
  PortSetLine(port, 1, kLineRts);
  ASSERT_EQ(PortWrite(port, request, sizeof request), sizeof request);
  EXPECT_EQ(observer.sent, std::vector<uint8_t>(request, request + sizeof request));
  EXPECT_EQ(observer.sentAtUs, 5'000u);
  // The verdict comes from the caller, not from the port, which merely passes it on to the
  // observer.
  PortReplyJudged(port, {true, ""});
  EXPECT_EQ(observer.verdicts, std::vector<bool>{true});
  PortClose(port, 0);
  // Checked after the close, and as a lower bound, so the test doesn't depend on how many times
  // the end of reception is announced.
  EXPECT_GE(observer.ends, 1);
}

// A small imitation of the sysfs tty tree stands in for the machine's own. The driver name is the
// last component of the `driver` link's target, here ftdi_sio. ttyS0 has no entry in the tree, so
// its label gets no suffix.
TEST(SetUpPortsTest, UsbAdaptersAreNamedWithTheirDriver) {
  // The process id keeps test runs going on at the same time out of each other's directories.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("set_up_ports_" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "ttyUSB0" / "device");
  // The link's target is not created here: its text alone has to supply the name.
  std::filesystem::create_symlink("../../../bus/usb-serial/drivers/ftdi_sio",
                                  root / "ttyUSB0" / "device" / "driver");
  VirtualClock clock;
  PortMap ports;
  MasterOptions options;
  options.ports = Named({"/dev/ttyUSB0", "/dev/ttyS0"});
  PortWiring wiring;
  wiring.sysTtyRoot = root.string();
  EXPECT_EQ(SetUpPorts(options, {}, ports, clock, wiring), 2);
  EXPECT_EQ(ports.Label(0), "/dev/ttyUSB0 (ftdi_sio)");
  EXPECT_EQ(ports.Label(1), "/dev/ttyS0");
  // The checks above are EXPECTs, which carry on after a failure, so this cleanup is still
  // reached. It removes the link itself and does not follow it.
  std::filesystem::remove_all(root);
}

// Set by the port lister in the test below; being global, it can be reached from a lambda that
// captures nothing.
bool gPortsListed = false;

TEST(ProgramTest, TraceFileThatCannotBeCreatedIsSaidBeforeAnyPortIsTouched) {
  char name[] = "hartmenu-b";
  char option[] = "--trace";
  char file[] = "/nonexistent-dir/session.pcapng";
  char* argv[] = {name, option, file, nullptr};
  // Reset here so that repeating the test in one process doesn't start with an old value.
  gPortsListed = false;
  ::testing::internal::CaptureStderr();
  const int status = MasterMain(kBuildB, 3, argv, [] {
    gPortsListed = true;
    // A device is returned so that a missing port could not be the reason for the failure.
    return std::vector<std::string>{"/dev/ttyS0"};
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kExitTraceFile);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(gPortsListed);
  EXPECT_EQ(err,
            "hartmenu-b: cannot write the trace: /nonexistent-dir/session.pcapng: No such file or "
            "directory\n");
}

TEST(ProgramTest, MachineWithoutSerialPortsIsToldWhatToDoBeforeTheScreenIsTaken) {
  char name[] = "hartmenu-a";
  char* argv[] = {name, nullptr};
  ::testing::internal::CaptureStderr();
  const int status = MasterMain(kBuildA, 1, argv, [] { return std::vector<std::string>{}; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kExitNoPort);
  EXPECT_NE(status, 0);
  EXPECT_EQ(err, std::string("hartmenu-a: ") + kNoPortMessage + "\n");
}

// Runs a program with its output captured; returns the exit status.
int RunProgram(const std::string& command, std::string& out) {
  // Output from an earlier run is dropped, so one string can serve several runs.
  out.clear();
  // The command goes through the shell, which is what makes redirections inside it work. Only
  // standard output reaches the pipe.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 512> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // pclose gives a wait status, not an exit code, so it has to be decoded. -1 marks a failed start
  // or an abnormal end and can't be mistaken for an exit code, which lies between 0 and 255.
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramTest, AnswersHelpVersionAndBadOptionsWithoutTakingTheTerminal) {
  const struct {
    const char* name;
    const char* program;
    const char* args;
    int status;
    const char* outStart;
  } cases[] = {
      {"a help", HARTMENU_A_PATH, "--help", 0, "Usage: hartmenu-a"},
      {"b help", HARTMENU_B_PATH, "--help", 0, "Usage: hartmenu-b"},
      {"a version", HARTMENU_A_PATH, "--version", 0, "hartmenu-a 4.3\n"},
      {"b version", HARTMENU_B_PATH, "--version", 0, "hartmenu-b 4.3\n"},
      // Usage goes to standard error; standard output stays empty.
      {"bad option", HARTMENU_A_PATH, "--frobnicate 2>/dev/null", 2, ""},
      {"fifth port", HARTMENU_B_PATH, "--port 1 --port 2 --port 3 --port 4 --port 5 2>/dev/null", 2,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(RunProgram(std::string(c.program) + " " + c.args + " </dev/null", out), c.status);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind(c.outStart, 0), 0u) << out;
    // An empty prefix matches any output, so these cases need their own check that nothing was
    // printed.
    if (*c.outStart == '\0') {
      EXPECT_EQ(out, "");
    }
  }
  std::string err;
  // Without a terminal it says so instead of waiting for keys that never come.
  EXPECT_EQ(RunProgram(std::string(HARTMENU_A_PATH) + " --simulate </dev/null 2>&1", err), 1);
  EXPECT_NE(err.find("needs a terminal"), std::string::npos) << err;

  // The order of the redirections matters: standard error is pointed at the pipe first, then
  // standard output is discarded. The other way round, both would be lost.
  EXPECT_EQ(RunProgram(std::string(HARTMENU_A_PATH) + " --frobnicate 2>&1 >/dev/null", err), 2);
  EXPECT_NE(err.find("hartmenu-a: unknown option \"--frobnicate\"\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Usage: hartmenu-a"), std::string::npos) << err;
}

}  // namespace
}  // namespace hart
