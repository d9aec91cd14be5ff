// tagprobe against the real simulator program on a pseudo-terminal: real
// binaries and real time, generous time-outs, no assertions on durations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark.h"

namespace {

using hart::test::Child;
using hart::test::EpochUs;
using hart::test::TempDir;
using hart::test::TsharkFields;

TEST(TagprobeEndToEnd, ReadsTagThroughBusyAnswers) {
  Child sim({HARTSIM_PATH, "--tag", "PT-101", "--busy", "2"});
  ASSERT_TRUE(sim.Started());
  const std::string path = sim.ReadLine();
  ASSERT_FALSE(path.empty()) << "hartsim printed no device path";

  // Twice in a row: the pseudo-terminal stays usable after a client leaves.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Child probe({TAGPROBE_PATH, path});
    ASSERT_TRUE(probe.Started());
    const std::string busy = run == 0 ? "Device Busy detected!\nDevice Busy detected!\n" : "";
    EXPECT_EQ(probe.ReadAll(), "Opening " + path +
                                   "\n"
                                   "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
                                   "Reading tag name...\n" +
                                   busy +
                                   "The tag name of the device is PT-101  .\n"
                                   "Press return to exit!\n");
    EXPECT_EQ(probe.Wait(), 0);
  }

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

// Both ends keep a trace of the same conversation: tagprobe the one it had,
// hartsim the one it heard. tshark decodes each request and reply in order.
TEST(TagprobeEndToEnd, TracesOfBothEndsShowEveryRequestAndReply) {
  TempDir dir("tagprobe_trace");
  ASSERT_TRUE(dir.Made());
  const std::string simTrace = dir.File("hartsim.pcapng");
  const std::string probeTrace = dir.File("tagprobe.pcapng");
  Child sim({HARTSIM_PATH, "--tag", "PT-101", "--busy", "2", "--trace", simTrace});
  ASSERT_TRUE(sim.Started());
  const std::string path = sim.ReadLine();
  ASSERT_FALSE(path.empty()) << "hartsim printed no device path";
  Child probe({TAGPROBE_PATH, "--trace", probeTrace, path});
  ASSERT_TRUE(probe.Started());
  EXPECT_NE(probe.ReadAll().find("The tag name of the device is PT-101  .\n"), std::string::npos);
  EXPECT_EQ(probe.Wait(), 0);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);

  const std::vector<std::string> fields = {"frame.time_epoch",         "ip.src",
                                           "hart_ip.message_type",     "hart_ip.transaction_id",
                                           "hart_ip.pt.command",       "hart_ip.pt.short_addr",
                                           "hart_ip.pt.long_address",  "hart_ip.pt.length",
                                           "hart_ip.pt.response_code", "hart_ip.pt.rsp.device_id",
                                           "hart_ip.pt.rsp.tag",       "frame.comment"};
  // Command 0 to polling address 0, then command 13 to the long address
  // from its reply, answered busy twice before the tag comes.
  const struct {
    bool request;
    const char* sequence;
    const char* command;
    const char* shortAddress;
    const char* longAddress;
    const char* length;
    const char* responseCode;
    const char* deviceId;
    const char* tag;
    size_t requestBytes;  // with its preambles
  } expected[] = {
      {true, "1", "0", "0", "", "0", "", "", "", 10},
      {false, "1", "0", "0", "", "14", "0", "010203", "", 0},
      {true, "2", "13", "", "a605010203", "0", "", "", "", 14},
      {false, "2", "13", "", "a605010203", "2", "32", "", "", 0},
      {true, "3", "13", "", "a605010203", "0", "", "", "", 14},
      {false, "3", "13", "", "a605010203", "2", "32", "", "", 0},
      {true, "4", "13", "", "a605010203", "0", "", "", "", 14},
      {false, "4", "13", "", "a605010203", "23", "0", "", "PT-101  ", 0},
  };
  for (const std::string& file : {probeTrace, simTrace}) {
    SCOPED_TRACE(file);
    const std::vector<std::vector<std::string>> rows = TsharkFields(file, fields);
    ASSERT_EQ(rows.size(), std::size(expected));
    uint64_t lastUs = 0;
    uint64_t requestUs = 0;
    size_t requestBytes = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i + 1));
      const std::vector<std::string>& r = rows[i];
      const auto& e = expected[i];
      EXPECT_EQ(r[1], e.request ? "127.0.0.1" : "127.0.0.2");
      EXPECT_EQ(r[2], e.request ? "0" : "1");
      EXPECT_EQ(r[3], e.sequence);
      EXPECT_EQ(r[4], e.command);
      EXPECT_EQ(r[5], e.shortAddress);
      EXPECT_EQ(r[6], e.longAddress);
      EXPECT_EQ(r[7], e.length);
      EXPECT_EQ(r[8], e.responseCode);
      EXPECT_EQ(r[9], e.deviceId);
      EXPECT_EQ(r[10], e.tag);
      // Both sides send five preambles.
      EXPECT_EQ(r[11].rfind("5 preambles", 0), 0u) << r[11];
      const uint64_t atUs = EpochUs(r[0]);
      EXPECT_GT(atUs, lastUs);
      lastUs = atUs;
      if (e.request) {
        requestUs = atUs;
        requestBytes = e.requestBytes;
      } else {
        // A reply cannot begin before its request has left the wire.
        EXPECT_GE(atUs - requestUs, hart::WireTimeUs(requestBytes));
      }
    }
    if (file == probeTrace) {
      EXPECT_NE(rows.back()[11].find("accepted"), std::string::npos) << rows.back()[11];
    }
  }
}

// The trace file is the first thing either program opens: a file that
// cannot be created ends it with a message before the line is touched.
TEST(TagprobeEndToEnd, TraceFileThatCannotBeCreatedEndsTheProgramsFirst) {
  TempDir dir("tagprobe_trace");
  ASSERT_TRUE(dir.Made());
  const std::string missing = dir.File("no-such-dir/trace.pcapng");
  Child probe({TAGPROBE_PATH, "--trace", missing, "/dev/does-not-exist"});
  ASSERT_TRUE(probe.Started());
  EXPECT_EQ(probe.ReadAll(), "");  // not even "Opening ..."
  EXPECT_EQ(probe.Wait(), 1);
  Child sim({HARTSIM_PATH, "--trace", missing});
  ASSERT_TRUE(sim.Started());
  EXPECT_EQ(sim.ReadAll(), "");  // no pseudo-terminal was made
  EXPECT_EQ(sim.Wait(), 1);
}

TEST(TagprobeEndToEnd, HartsimEndsOnInterrupt) {
  Child sim({HARTSIM_PATH, "--default-loop"});
  ASSERT_TRUE(sim.Started());
  ASSERT_FALSE(sim.ReadLine().empty());
  sim.Signal(SIGINT);
  EXPECT_EQ(sim.Wait(), 0);
}

// A device that hangs up (here the far end of a pseudo-terminal closing)
// polls ready for ever; the simulator must neither spin on it nor miss the
// signal that ends it.
TEST(TagprobeEndToEnd, HartsimOnAHungUpDeviceStillEndsOnTerminate) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Not inherited by the simulator: closing it here must hang the line up.
  ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  Child sim({HARTSIM_PATH, "--device", path});
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.ReadLine(), path);
  const long before = sim.CpuTicks();
  close(master);
  usleep(1'000'000);
  const long used = sim.CpuTicks() - before;
  // A spinning loop takes the whole second; a sleeping one next to nothing.
  // The bound is loose so that a loaded machine cannot fail it.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks used in one second: " << used;
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(TagprobeEndToEnd, MissingDevice) {
  Child probe({TAGPROBE_PATH, "/dev/does-not-exist"});
  ASSERT_TRUE(probe.Started());
  EXPECT_EQ(probe.ReadAll(),
            "Opening /dev/does-not-exist\n"
            "Could not open com port!\n"
            "Press return to exit!\n");
  EXPECT_EQ(probe.Wait(), 0);
}

TEST(TagprobeEndToEnd, SilentLine) {
  // A pseudo-terminal with nothing behind it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  Child probe({TAGPROBE_PATH, path});
  ASSERT_TRUE(probe.Started());
  EXPECT_EQ(probe.ReadAll(), "Opening " + path +
                                 "\n"
                                 "Connection failed! No device response.\n"
                                 "Press return to exit!\n");
  EXPECT_EQ(probe.Wait(), 0);
  close(master);
}

}  // namespace
