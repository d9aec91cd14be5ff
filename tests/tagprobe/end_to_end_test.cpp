// tagprobe against the real simulator program on a pseudo-terminal: real
// binaries and real time, generous time-outs, no assertions on durations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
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

// One run each against an instrument of its own: a modern one (revision 7,
// a command 0 reply of 29 bytes, 20 preambles before each reply and a 40 ms
// turnaround), whose replies take longer than the polls sized for the
// shortest one and are read whole; and one whose tag reply is damaged on
// its way (a bit of the tag flipped, the check byte as it was), so that no
// tag is printed and the exit status says so.
TEST(TagprobeEndToEnd, OneRunAgainstEachInstrument) {
  const struct {
    const char* name;
    std::vector<std::string> simOptions;
    std::string outcome;  // the line after "Reading tag name..."
    int status;
  } cases[] = {
      {"revision 7, 20 reply preambles, 40 ms turnaround",
       {"--tag", "REV7-40", "--universal-revision", "7", "--reply-preambles", "20",
        "--turnaround-ms", "40"},
       "The tag name of the device is REV7-40 .\n",
       0},
      {"tag reply damaged on the line",
       {"--tag", "TAG-OK", "--spoil-reply", "13"},
       "Failed to read tag name of the device!\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> simArgs{HARTSIM_PATH};
    simArgs.insert(simArgs.end(), c.simOptions.begin(), c.simOptions.end());
    Child sim(simArgs);
    ASSERT_TRUE(sim.Started());
    const std::string path = sim.ReadLine();
    ASSERT_FALSE(path.empty()) << "hartsim printed no device path";
    Child probe({TAGPROBE_PATH, path});
    ASSERT_TRUE(probe.Started());
    EXPECT_EQ(probe.ReadAll(), "Opening " + path +
                                   "\n"
                                   "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
                                   "Reading tag name...\n" +
                                   c.outcome + "Press return to exit!\n");
    EXPECT_EQ(probe.Wait(), c.status);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
  }
}

// Standard output that takes nothing (/dev/full): the tag was read but not
// printed, which is no success.
TEST(TagprobeEndToEnd, OutputToAFullDeviceIsAFailureThatIsSaid) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  Child sim({HARTSIM_PATH, "--tag", "PT-101"});
  ASSERT_TRUE(sim.Started());
  const std::string path = sim.ReadLine();
  ASSERT_FALSE(path.empty()) << "hartsim printed no device path";
  Child probe({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", TAGPROBE_PATH, path}, true);
  ASSERT_TRUE(probe.Started());
  EXPECT_EQ(probe.ReadAllErrors(), "tagprobe: standard output: No space left on device\n");
  EXPECT_EQ(probe.Wait(), 1);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

// A pseudo-terminal's far end, opened by the test beside the program under
// test so that the device's exclusive-use mark can be read.
int ExclusiveMark(int fd) {
  int mark = -1;
  return ioctl(fd, TIOCGEXCL, &mark) == 0 ? mark : -1;
}

// An instrument that answers busy for ever: the program keeps asking until a
// signal ends it, and the signal's way out gives the port back. (The
// simulator leaves the mark alone here, so only the program can clear it.)
TEST(TagprobeEndToEnd, SignalDuringTheBusyLoopGivesThePortBack) {
  struct Run {
    int signal;
    std::unique_ptr<Child> sim;
    std::unique_ptr<Child> probe;
    int watch = -1;
  };
  Run runs[] = {{SIGTERM, {}, {}}, {SIGINT, {}, {}}, {SIGHUP, {}, {}}};
  // All three at once: each takes a second or so to reach the busy loop.
  for (Run& r : runs) {
    r.sim = std::make_unique<Child>(
        std::vector<std::string>{HARTSIM_PATH, "--busy", "1000000", "--keep-exclusive"});
    ASSERT_TRUE(r.sim->Started());
    const std::string path = r.sim->ReadLine();
    ASSERT_FALSE(path.empty());
    r.watch = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(r.watch, 0);
    r.probe = std::make_unique<Child>(std::vector<std::string>{TAGPROBE_PATH, path});
    ASSERT_TRUE(r.probe->Started());
  }
  for (Run& r : runs) {
    SCOPED_TRACE(sigabbrev_np(r.signal));
    std::string line;
    for (int i = 0; i < 4 && line != "Device Busy detected!"; ++i) line = r.probe->ReadLine();
    ASSERT_EQ(line, "Device Busy detected!");
    EXPECT_EQ(ExclusiveMark(r.watch), 1) << "tagprobe does not hold the port for itself";
    r.probe->Signal(r.signal);
    EXPECT_EQ(r.probe->Wait(), -1);
    EXPECT_EQ(r.probe->EndedBy(), r.signal);
    EXPECT_EQ(ExclusiveMark(r.watch), 0);
    close(r.watch);
    r.sim->Signal(SIGTERM);
    EXPECT_EQ(r.sim->Wait(), 0);
  }
}

TEST(TagprobeEndToEnd, HelpVersionAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;  // what standard output begins with (empty: nothing)
    std::string errStart;  // and standard error
  };
  const Case cases[] = {
      {{"--help"},
       0,
       "Usage: tagprobe [--trace FILE] [--reply-timeout MS] [PORT | --port PORT]\n",
       ""},
      {{"-h"}, 0, "Usage: tagprobe [--trace FILE] [--reply-timeout MS] [PORT | --port PORT]\n", ""},
      {{"/dev/ttyUSB0", "--help"},
       0,
       "Usage: tagprobe [--trace FILE] [--reply-timeout MS] [PORT | --port PORT]\n",
       ""},
      {{"--version"}, 0, "tagprobe 4.3\n", ""},
      {{"--bogus"},
       2,
       "",
       "tagprobe: unknown option \"--bogus\"\nUsage: tagprobe [--trace FILE] [--reply-timeout MS] "
       "[PORT | --port PORT]\n"},
      {{"/dev/ttyS0", "/dev/ttyS1"},
       2,
       "",
       "tagprobe: unexpected argument \"/dev/ttyS1\"\nUsage: tagprobe [--trace FILE] "
       "[--reply-timeout MS] [PORT | --port PORT]\n"},
      {{"--port", "/dev/ttyS0", "/dev/ttyS1"},
       2,
       "",
       "tagprobe: name the port once: as the argument or after --port\nUsage: tagprobe "},
      {{"hartip://10.0.0.5:0"},
       2,
       "",
       "tagprobe: bad value for PORT: \"hartip://10.0.0.5:0\": the port number must be 1 to "
       "65535: 0\nUsage: tagprobe "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{TAGPROBE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child probe(argv, true);
    ASSERT_TRUE(probe.Started());
    const std::string out = probe.ReadAll();
    const std::string err = probe.ReadAllErrors();
    EXPECT_EQ(probe.Wait(), c.status);
    // Nothing at all where nothing is expected.
    EXPECT_EQ(c.outStart.empty() ? out : out.substr(0, c.outStart.size()), c.outStart);
    EXPECT_EQ(c.errStart.empty() ? err : err.substr(0, c.errStart.size()), c.errStart);
  }
}

// Both ends keep a trace of the same conversation: tagprobe the one it had,
// hartsim the one it heard. tshark decodes each request and reply in order.
TEST(TagprobeEndToEnd, TracesOfBothEndsShowEveryRequestAndReply) {
  HART_SKIP_WITHOUT("tshark");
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

// The lines printed stay as they are; the reason goes to standard error.
TEST(TagprobeEndToEnd, MissingDevice) {
  Child probe({TAGPROBE_PATH, "/dev/does-not-exist"}, true);
  ASSERT_TRUE(probe.Started());
  EXPECT_EQ(probe.ReadAll(),
            "Opening /dev/does-not-exist\n"
            "Could not open com port!\n"
            "Press return to exit!\n");
  EXPECT_EQ(probe.ReadAllErrors(), "tagprobe: /dev/does-not-exist: No such file or directory\n");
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

// Over HART-IP the requests go through the link's client to the
// simulator's server: directly, over TCP (the port as the argument) and
// UDP (after --port), and to the instrument on a channel of an I/O system,
// each command wrapped in command 77. The lines printed and the exit
// status are those of the serial line; the trace holds the messages as
// they went, the tag in the reply to command 13.
TEST(TagprobeEndToEnd, OverHartIpDirectlyAndThroughAnIoSystem) {
  HART_SKIP_WITHOUT("loopback");
  auto expected = [](const std::string& port, const std::string& tag) {
    return "Opening " + port +
           "\n"
           "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
           "Reading tag name...\n"
           "The tag name of the device is " +
           tag +
           ".\n"
           "Press return to exit!\n";
  };
  {
    Child sim({HARTSIM_PATH, "--hartip", "127.0.0.1:0", "--tag", "NET-101", "--busy", "1"});
    ASSERT_TRUE(sim.Started());
    const std::string url = sim.ReadLine();
    ASSERT_EQ(url.rfind("hartip://127.0.0.1:", 0), 0u) << url;
    TempDir dir("tagprobe_hartip");
    const std::string file = dir.File("net.pcapng");
    Child tcp({TAGPROBE_PATH, "--trace", file, url});
    ASSERT_TRUE(tcp.Started());
    const std::string busy = "Reading tag name...\nDevice Busy detected!\n";
    std::string out = expected(url, "NET-101 ");
    out.replace(out.find("Reading tag name...\n"), std::strlen("Reading tag name...\n"), busy);
    EXPECT_EQ(tcp.ReadAll(), out);
    EXPECT_EQ(tcp.Wait(), 0);
    if (hart::test::Missing("tshark").empty()) {
      const std::string port = url.substr(url.rfind(':') + 1);
      const auto rows =
          TsharkFields(file, {"hart_ip.pt.command", "hart_ip.pt.rsp.tag"}, {"tcp.port==" + port});
      std::vector<std::string> commands, tags;
      for (const auto& r : rows) {
        if (!r[0].empty()) commands.push_back(r[0]);
        if (!r[1].empty()) tags.push_back(r[1]);
      }
      // Command 0 asked and answered; command 13 answered busy, then with
      // the tag.
      EXPECT_EQ(commands, (std::vector<std::string>{"0", "0", "13", "13", "13", "13"}));
      EXPECT_EQ(tags, std::vector<std::string>{"NET-101 "});
    }
    std::string udp = url;
    udp.replace(0, std::strlen("hartip"), "hartip+udp");
    Child overUdp({TAGPROBE_PATH, "--port", udp});
    ASSERT_TRUE(overUdp.Started());
    EXPECT_EQ(overUdp.ReadAll(), expected(udp, "NET-101 "));
    EXPECT_EQ(overUdp.Wait(), 0);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
  }
  {
    Child io({HARTSIM_PATH, "--hartip", "127.0.0.1:0", "--io-system", "--tag", "IO-7"});
    ASSERT_TRUE(io.Started());
    const std::string url = io.ReadLine();
    ASSERT_FALSE(url.empty());
    Child channel({TAGPROBE_PATH, url + "/0/0"});
    ASSERT_TRUE(channel.Started());
    EXPECT_EQ(channel.ReadAll(), expected(url + "/0/0", "IO-7    "));
    EXPECT_EQ(channel.Wait(), 0);
    // A channel the I/O system does not have: nobody answers there.
    Child notOne({TAGPROBE_PATH, url + "/0/1"});
    ASSERT_TRUE(notOne.Started());
    EXPECT_EQ(notOne.ReadAll(), "Opening " + url +
                                    "/0/1\n"
                                    "Connection failed! No device response.\n"
                                    "Press return to exit!\n");
    EXPECT_EQ(notOne.Wait(), 1);
    io.Signal(SIGTERM);
    EXPECT_EQ(io.Wait(), 0);
  }
}

}  // namespace
