// Output that cannot be written: standard output full (a disk, /dev/full, a
// file-size limit) ends every command as a failure that is said, with no
// reading taken for nothing; the end of a pipe keeps its quiet end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/signals.h"
#include "reading/file_output.h"
#include "simulated_instruments/instrument.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/support/needs.h"

namespace hart::ctl {
namespace {

using testing::HartctlRig;

std::vector<sim::InstrumentConfig> StillLoop() {
  std::vector<sim::InstrumentConfig> loop = sim::DefaultLoop();
  for (auto& config : loop) config.pvAmplitude = 0;
  return loop;
}

size_t HeardBy(sim::InstrumentLoop& loop) {
  size_t heard = 0;
  for (size_t i = 0; i < loop.Size(); ++i) heard += loop.At(i).Heard().size();
  return heard;
}

// Standard output full at the first record: the command stops there, says
// so and ends with status 1; a watch of many rounds takes no further
// reading, on a line and over HART-IP alike.
TEST(LostOutputTest, EveryCommandStopsAtTheFirstRecordItCannotWrite) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after the port
    bool hartIp;
    size_t heard;  // requests the instruments heard: the first record's only
  };
  const Row rows[] = {
      {"watch", {"--json", "watch", "0", "1", "--count", "100"}, false, 2},
      {"watch over HART-IP", {"--json", "watch", "0", "1", "--count", "100"}, true, 2},
      {"read", {"read", "0"}, false, 2},
      {"scan", {"--csv", "scan"}, false, 2},
      {"scan over HART-IP", {"--csv", "scan"}, true, 2},
      {"cmd", {"cmd", "0", "1"}, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.hartIp) HART_SKIP_WITHOUT("loopback");
    HartctlRig rig(StillLoop());
    sim::InstrumentLoop* loop = &rig.Loop();
    std::vector<std::string> args = {"--port", "sim"};
    if (row.hartIp) {
      hart::testing::LoopbackServer& server = rig.AddServer(StillLoop());
      args[1] = server.Url(false);
      loop = &server.Loop();
    }
    args.insert(args.end(), row.args.begin(), row.args.end());
    rig.outputRoom = 10;
    const testing::Outcome o = rig.Run(args);
    EXPECT_EQ(EndRequested(), kEndOnFailure);
    ClearEndRequest();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.size(), 10u);
    EXPECT_EQ(o.err, "hartctl: test output: full (cut short)\n");
    EXPECT_EQ(HeardBy(*loop), row.heard);
  }
}

// Room for the first record exactly: it stays whole, and the message does
// not say one was cut short.
TEST(LostOutputTest, TheRecordsWrittenBeforeStayWhole) {
  HartctlRig whole(StillLoop());
  const testing::Outcome first =
      whole.Run({"--port", "sim", "--json", "watch", "0", "--count", "1"});
  ASSERT_EQ(first.status, 0) << first.err;

  HartctlRig rig(StillLoop());
  rig.outputRoom = first.out.size();
  const testing::Outcome o =
      rig.Run({"--port", "sim", "--json", "watch", "0", "--count", "5", "--interval", "10"});
  ClearEndRequest();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, first.out);
  EXPECT_EQ(o.err, "hartctl: test output: full\n");
  // The second reading was taken and could not be written; no third.
  EXPECT_EQ(rig.Loop().At(0).Heard().size(), 3u);
}

TEST(FileOutputTest, AFullDeviceIsAFailureThatNamesTheOutput) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  FileOutput out(full, "standard output");
  out.Write("{\"ok\":true}\n");
  EXPECT_EQ(out.Failure(), "standard output: No space left on device");
  out.Write("more\n");
  EXPECT_EQ(out.Failure(), "standard output: No space left on device");
  EXPECT_EQ(EndRequested(), 0);
  close(full);
}

// The reader gone: the program ends as SIGPIPE ends it, without a word.
TEST(FileOutputTest, AClosedPipeEndsAsSigpipeAndIsNoFailure) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  FileOutput out(fds[1], "standard output");
  out.Write("a record\n");
  sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(EndRequested(), SIGPIPE);
  ClearEndRequest();
  EXPECT_EQ(out.Failure(), "");
  close(fds[1]);
}

// A descriptor that another program made non-blocking: a full pipe is
// waited on, not taken for a failure.
TEST(FileOutputTest, ANonBlockingPipeIsWaitedOn) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string read;
  std::thread reader([&read, in = fds[0]] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(in, buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<size_t>(n));
  });
  const std::string record(1000, 'x');
  {
    FileOutput out(fds[1], "standard output");
    for (int i = 0; i < 1000; ++i) out.Write(record);
    EXPECT_EQ(out.Failure(), "");
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(read.size(), 1000u * record.size());
}

}  // namespace
}  // namespace hart::ctl
