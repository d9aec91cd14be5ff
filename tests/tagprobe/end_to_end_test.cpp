// tagprobe against the real simulator program on a pseudo-terminal: real
// binaries and real time, generous time-outs, no assertions on durations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"

namespace {

using hart::test::Child;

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
  EXPECT_EQ(probe.Wait(), 1);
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
  EXPECT_EQ(probe.Wait(), 1);
  close(master);
}

}  // namespace
