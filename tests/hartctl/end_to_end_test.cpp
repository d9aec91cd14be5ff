// The real hartctl against hartsim: on a pseudo-terminal at the line's real
// pace, and over HART-IP; watch writing through a pipe and ending on SIGINT
// with the port given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/hartctl/record_readers.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/program_runs.h"
#include "tests/support/temp_dir.h"

namespace hart::ctl {
namespace {

using hart::test::Child;
using hart::test::Missing;
using hart::test::TempDir;
using testing::CsvRows;
using testing::JsonLines;

using test::Ran;
using test::RunToEnd;

Ran RunHartctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{HARTCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv);
}

// hartsim serving `args`; its first line (the path or URL) in `where`.
std::unique_ptr<Child> StartSim(const std::vector<std::string>& args, std::string& where) {
  std::vector<std::string> argv{HARTSIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::StartForItsFirstLine(argv, where);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns 1 while the terminal is in exclusive mode and 0 when it is not. A failed ioctl gives -1,
// which satisfies neither expectation below.
int ExclusiveMark(int fd) {
  int mark = -1;
  return ioctl(fd, TIOCGEXCL, &mark) == 0 ? mark : -1;
}

TEST(HartctlEndToEnd, ScanReadAndCmdOnAPseudoTerminal) {
  std::string path;
  auto sim = StartSim({"--default-loop"}, path);
  const Ran scan = RunHartctl({"--port", path, "--json", "scan", "--range", "0-2"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.err, "");
  const auto records = JsonLines(scan.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("tag").text, "PT-101");
  EXPECT_EQ(records[1].at("tag").text, "TT-202");
  EXPECT_EQ(records[1].at("universal_revision").text, "7");

  // The instrument is named by tag here, so hartctl must find it on the line before it can read
  // it.
  const Ran read = RunHartctl({"--port", path, "--timing", "b", "--csv", "read", "TT-202"});
  EXPECT_EQ(read.status, 0) << read.err;
  const auto rows = CsvRows(read.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("pv_unit"), "degC");
  EXPECT_EQ(rows[0].at("dv1_value"), "24");

  // Data bytes are hexadecimal, so 40 is 64, one past the highest polling address, 63. The
  // instrument refuses it: the record still goes to standard output, while the exit status becomes
  // 1.
  const Ran cmd = RunHartctl({"--port", path, "cmd", "1", "6", "40"});
  EXPECT_EQ(cmd.status, 1);
  EXPECT_NE(cmd.out.find("Invalid Selection"), std::string::npos) << cmd.out;
  EXPECT_EQ(cmd.err, "hartctl: 1 on " + path + ": command 6: Invalid Selection\n");
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

// The messages version 2 adds, between the real programs: a bursting
// instrument's frames published to listen, a Direct PDU for read, and the
// audit log of those sessions.
TEST(HartctlEndToEnd, PublishedBurstsDirectPduAndTheAuditLog) {
  HART_SKIP_WITHOUT("loopback");
  std::string url;
  auto sim = StartSim(
      {"--hartip", "127.0.0.1:0", "--burst-command", "3", "--burst-period-ms", "500"}, url);
  const Ran listen = RunHartctl({"--port", url, "--json", "listen", "--seconds", "1.6"});
  EXPECT_EQ(listen.status, 0) << listen.err;
  const auto frames = JsonLines(listen.out);
  ASSERT_GE(frames.size(), 2u) << listen.out;
  EXPECT_EQ(frames[0].at("kind").text, "burst");
  EXPECT_EQ(frames[0].at("command").text, "3");
  const Ran read = RunHartctl({"--port", url, "--json", "read", "0"});
  EXPECT_EQ(read.status, 0) << read.err;
  ASSERT_EQ(JsonLines(read.out).size(), 1u);
  const Ran audit = RunHartctl({"--port", url, "--csv", "audit"});
  EXPECT_EQ(audit.status, 0) << audit.err;
  const auto sessions = CsvRows(audit.out);
  ASSERT_EQ(sessions.size(), 3u) << audit.out;
  EXPECT_EQ(sessions[0].at("publishes"), std::to_string(frames.size()));
  EXPECT_EQ(sessions[0].at("open"), "false");
  EXPECT_EQ(sessions[2].at("open"), "true");
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

// The real programs: hartsim's instrument refuses commands 9 and 20, and
// info, read and a watch of it are whole records with status 0.
TEST(HartctlEndToEnd, AnInstrumentThatRefusesCommandsGivesWholeRecords) {
  std::string path;
  auto sim = StartSim({"--instrument", "address=0,tag=PT-301,revision=7,refuse=9/20"}, path);
  const Ran info = RunHartctl({"--port", path, "--json", "info", "PT-301"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, "");
  auto records = JsonLines(info.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("long_tag").kind, testing::JsonValue::Kind::kNull);
  EXPECT_EQ(records[0].at("tag").text, "PT-301");

  const Ran watch = RunHartctl(
      {"--port", path, "--timing", "b", "--json", "watch", "0", "--interval", "1", "--count", "3"});
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_EQ(watch.err, "");
  records = JsonLines(watch.out);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.at("ok").text, "true");
    EXPECT_EQ(r.at("dv0_value").kind, testing::JsonValue::Kind::kNull);
  }
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

TEST(HartctlEndToEnd, OverHartIpAndAnIoSystem) {
  HART_SKIP_WITHOUT("loopback");
  std::string url;
  auto sim = StartSim({"--default-loop", "--hartip", "127.0.0.1:0"}, url);
  const Ran scan = RunHartctl({"--port", url, "--csv", "scan"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  const auto rows = CsvRows(scan.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("port"), url);
  EXPECT_EQ(rows[1].at("long_address"), "1122000102");
  std::string udp = url;
  udp.replace(0, 6, "hartip+udp");
  const Ran info = RunHartctl({"--port", udp, "--json", "info", "PT-101"});
  EXPECT_EQ(info.status, 0) << info.err;
  ASSERT_EQ(JsonLines(info.out).size(), 1u);
  EXPECT_EQ(JsonLines(info.out)[0].at("message").text, "SIMULATED PRESSURE TRANSMITTER");
  // A secure session asked of this server (it has no keys), the clear
  // allowed: the fall back is said on standard error, in hartctl's words.
  TempDir dir("hartctl_insecure");
  ASSERT_TRUE(dir.Made());
  const std::string key = dir.File("keys.psk");
  std::ofstream(key) << "plant-1:5f3a9c0d17e24b8896a1c3e5f7092b4d\n";
  chmod(key.c_str(), 0600);
  const Ran clear =
      RunHartctl({"--psk-file", key, "--allow-insecure", "--port", url, "--json", "info", "0"});
  EXPECT_EQ(clear.status, 0) << clear.err;
  EXPECT_EQ(clear.err, "hartctl: " + url +
                           ": insecure session: the server cannot open a secure one (security "
                           "not initialised (the server has no keys)); HART-IP version 1 in the "
                           "clear, as --allow-insecure allows\n");
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);

  std::string ioUrl;
  auto io = StartSim({"--hartip", "127.0.0.1:0", "--io-system"}, ioUrl);
  const Ran list = RunHartctl({"--port", ioUrl, "--json", "io"});
  EXPECT_EQ(list.status, 0) << list.err;
  const auto devices = JsonLines(list.out);
  ASSERT_GE(devices.size(), 2u);
  EXPECT_EQ(devices[0].at("index").text, "0");
  EXPECT_EQ(devices[0].at("tag").text, "HARTSIM I/O SYSTEM");
  EXPECT_NE(devices[0].at("devices_detected").kind, testing::JsonValue::Kind::kNull);
  EXPECT_EQ(devices[1].at("card").text, "0");
  EXPECT_EQ(devices[1].at("channel").text, "0");
  io->Signal(SIGTERM);
  EXPECT_EQ(io->Wait(), 0);
}

// watch writes through a pipe record by record (each line whole when it is
// read), and SIGINT ends it with the port given back: the exclusive mark
// cleared and the lock released, so the next program opens the port.
TEST(HartctlEndToEnd, WatchThroughAPipeEndsOnSigintWithThePortGivenBack) {
  std::string path;
  auto sim = StartSim({"--default-loop", "--keep-exclusive"}, path);
  // Opened before hartctl starts, because an exclusive mark would make a later open fail with
  // EBUSY. O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
  const int far = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  Child watch({HARTCTL_PATH, "--port", path, "--timing", "b", "--json", "watch", "0", "1",
               "--interval", "0.5"},
              true);
  ASSERT_TRUE(watch.Started());
  // These lines arrive while watch is still running, which shows that records are not held back
  // until exit.
  for (int i = 0; i < 3; ++i) {
    const std::string line = watch.ReadLine();
    SCOPED_TRACE(line);
    std::optional<testing::JsonObject> record = testing::JsonReader(line).Object();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("ok").text, "true");
  }
  EXPECT_EQ(ExclusiveMark(far), 1) << "hartctl does not hold the port for itself";
  watch.Signal(SIGINT);
  // The process must end by SIGINT itself, not by an exit code, so a calling shell sees the
  // interruption.
  EXPECT_EQ(watch.Wait(), -1);
  EXPECT_EQ(watch.EndedBy(), SIGINT);
  EXPECT_EQ(ExclusiveMark(far), 0);
  // Whatever came after the lines read is whole records too.
  for (const auto& record : JsonLines(watch.ReadAll())) EXPECT_EQ(record.at("ok").text, "true");
  close(far);

  // A fresh process has to open the same path, which checks the release beyond the mark read
  // through the other descriptor.
  const Ran again = RunHartctl({"--port", path, "--timing", "b", "read", "0"});
  EXPECT_EQ(again.status, 0) << again.err;
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

// listen on a pseudo-terminal hears hartsim's bursting instrument at its
// period, and sends nothing.
TEST(HartctlEndToEnd, ListenHearsABurstingInstrument) {
  std::string path;
  auto sim =
      StartSim({"--burst-command", "3", "--burst-period-ms", "500", "--pv-amplitude", "0"}, path);
  const Ran heard = RunHartctl({"--port", path, "--json", "listen", "--seconds", "3"});
  EXPECT_EQ(heard.status, 0) << heard.err;
  auto records = JsonLines(heard.out);
  // The instrument bursts before hartctl listens: the first frame heard may
  // have begun before the port was open, and is then heard cut short.
  if (!records.empty() && records.front().at("damage").text != "") {
    records.erase(records.begin());
  }
  ASSERT_GE(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.at("kind").text, "burst");
    EXPECT_EQ(r.at("command").text, "3");
    EXPECT_EQ(r.at("damage").text, "");
    EXPECT_EQ(r.at("decoded").text.substr(0, 25), "loop_current_ma=12 pv=50 ");
  }
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

// HART-IP ports are watched as flows of one loop in one thread, a serial
// port in a thread of its own, all at once; SIGINT ends them all.
TEST(HartctlEndToEnd, WatchOverHartIpServersAndAPseudoTerminalAtOnce) {
  HART_SKIP_WITHOUT("loopback");
  std::string first, second, path;
  auto a = StartSim({"--hartip", "127.0.0.1:0", "--pv-amplitude", "0"}, first);
  // Each simulator gets its own steady value, 50 by default, 7 or 9, so a record credited to the
  // wrong port is caught.
  auto b = StartSim({"--hartip", "127.0.0.1:0", "--pv-amplitude", "0", "--pv", "7"}, second);
  auto c = StartSim({"--pv-amplitude", "0", "--pv", "9"}, path);
  const Ran counted =
      RunHartctl({"--port", first, "--port", second, "--port", path, "--timing", "b", "--json",
                  "watch", "0", "--count", "3", "--interval", "0.3"});
  EXPECT_EQ(counted.status, 0) << counted.err;
  std::map<std::string, int> readings;
  for (const auto& r : JsonLines(counted.out)) {
    EXPECT_EQ(r.at("ok").text, "true");
    const std::string& port = r.at("port").text;
    EXPECT_EQ(r.at("pv").text, port == first ? "50" : (port == second ? "7" : "9"));
    ++readings[port];
  }
  // Three rounds on three ports make nine records. Counting per port leaves their interleaving
  // free, as the threads may finish in any order.
  EXPECT_EQ(readings, (std::map<std::string, int>{{first, 3}, {second, 3}, {path, 3}}));

  // Without --count this watch has no end of its own, so SIGINT has to stop both flows.
  Child watch({HARTCTL_PATH, "--port", first, "--port", second, "--json", "watch", "0",
               "--interval", "0.2"},
              true);
  ASSERT_TRUE(watch.Started());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(testing::JsonReader(watch.ReadLine()).Object());
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), -1);
  EXPECT_EQ(watch.EndedBy(), SIGINT);
  for (const auto& record : JsonLines(watch.ReadAll())) EXPECT_EQ(record.at("ok").text, "true");
  for (auto* sim : {a.get(), b.get(), c.get()}) {
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(), 0);
  }
}

// hartctl with its standard output sent to `file` by the shell, in front of
// it `prefix` (prlimit ... --).
Ran RunHartctlInto(const std::string& file, const std::vector<std::string>& args,
                   const std::string& prefix = "") {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec " + prefix + " \"$0\" \"$@\" > " + file,
                                HARTCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv);
}

// Standard output that takes nothing (/dev/full): a watch that would go on
// for ever stops at its first record, says why and ends with status 1, with
// the port given back (the exclusive mark cleared); a one-shot read alike.
TEST(HartctlEndToEnd, OutputToAFullDeviceIsAFailureThatIsSaid) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const std::string full = "hartctl: standard output: No space left on device\n";
  std::string path;
  auto sim = StartSim({"--default-loop", "--keep-exclusive"}, path);
  const int far = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  const Ran watch = RunHartctlInto(
      "/dev/full", {"--port", path, "--timing", "b", "--json", "watch", "0", "--interval", "0.2"});
  EXPECT_EQ(watch.status, 1);
  EXPECT_EQ(watch.err, full);
  EXPECT_EQ(ExclusiveMark(far), 0);
  close(far);
  const Ran read = RunHartctlInto("/dev/full", {"--port", path, "--timing", "b", "read", "1"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, full);
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);

  if (Missing("loopback").empty()) {
    std::string url;
    auto net = StartSim({"--default-loop", "--hartip", "127.0.0.1:0"}, url);
    const Ran overNet = RunHartctlInto("/dev/full", {"--port", url, "--port", url, "--csv", "watch",
                                                     "0", "1", "--interval", "0.2"});
    EXPECT_EQ(overNet.status, 1);
    EXPECT_EQ(overNet.err, full);
    const Ran scan = RunHartctlInto("/dev/full", {"--port", url, "scan"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.err, full);
    net->Signal(SIGTERM);
    EXPECT_EQ(net->Wait(), 0);
  }
}

// The end of the pipe it writes into ends a watch as SIGPIPE ends a program
// (128 + 13), without a word, with the port given back.
TEST(HartctlEndToEnd, TheEndOfThePipeEndsTheWatchQuietly) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash here";
  std::string path;
  auto sim = StartSim({"--default-loop", "--keep-exclusive"}, path);
  const int far = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  const Ran piped = RunToEnd(
      {"/bin/bash", "-c", "\"$0\" \"$@\" | head -n 2; echo \"ended ${PIPESTATUS[0]}\"",
       HARTCTL_PATH, "--port", path, "--timing", "b", "--csv", "watch", "0", "--interval", "0.2"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.substr(piped.out.size() - 10), "ended 141\n") << piped.out;
  EXPECT_EQ(CsvRows(piped.out.substr(0, piped.out.size() - 10)).size(), 1u) << piped.out;
  EXPECT_EQ(ExclusiveMark(far), 0);
  close(far);
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

// Past a file-size limit (prlimit sets what ulimit -f sets, in bytes) the
// file ends where the limit stopped it, and the message says whether its
// last record was cut short; every whole line before is a whole record. A
// trace under the limit stops, is said, and ends hartctl with status 1.
TEST(HartctlEndToEnd, AFileSizeLimitEndsTheWatchAndIsSaid) {
  HART_SKIP_WITHOUT("prlimit loopback");
  TempDir dir("hartctl_limit");
  ASSERT_TRUE(dir.Made());
  std::string url;
  auto sim = StartSim({"--default-loop", "--hartip", "127.0.0.1:0"}, url);
  const std::string file = dir.File("pv.json");
  const Ran watch =
      RunHartctlInto(file, {"--port", url, "--json", "watch", "0", "1", "--interval", "0.05"},
                     "prlimit --fsize=2000 --");
  EXPECT_EQ(watch.status, 1);
  const std::string written = ReadFile(file);
  EXPECT_EQ(written.size(), 2000u);
  const bool cut = written.back() != '\n';
  EXPECT_EQ(watch.err, std::string("hartctl: standard output: File too large") +
                           (cut ? " (the last record is cut short)" : "") + "\n");
  const std::string whole = written.substr(0, written.rfind('\n') + 1);
  const auto records = JsonLines(whole);
  EXPECT_GE(records.size(), 2u);
  for (const auto& r : records) EXPECT_EQ(r.at("ok").text, "true");

  const std::string trace = dir.File("trace.pcapng");
  const Ran traced = RunHartctlInto(
      "/dev/null", {"--port", url, "--trace", trace, "watch", "0", "--interval", "0.05"},
      "prlimit --fsize=2000 --");
  EXPECT_EQ(traced.status, 1);
  EXPECT_EQ(traced.err, "hartctl: trace " + trace +
                            " stopped: File too large (it holds the traffic up to then)\n");
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

// Every reply to command 40 damaged on its way (as when they all come late):
// the request to enter fixed current mode gets no valid reply, the exit goes
// out all the same and gets none either, and that is said.
TEST(HartctlEndToEnd, AnUnansweredExitFromFixedCurrentModeIsSaid) {
  HART_SKIP_WITHOUT("loopback");
  std::string url;
  auto sim = StartSim({"--default-loop", "--hartip", "127.0.0.1:0", "--spoil-reply", "40"}, url);
  const Ran cmd = RunHartctl({"--port", url, "cmd", "0", "40", "40800000"});
  EXPECT_EQ(cmd.status, 1);
  EXPECT_EQ(cmd.out, "");
  const std::string stillFixed = "hartctl: 2605010203 on " + url +
                                 ": field instrument may still be at a fixed current: no reply "
                                 "to the exit from fixed current mode (command 40)\n";
  ASSERT_GE(cmd.err.size(), stillFixed.size()) << cmd.err;
  EXPECT_EQ(cmd.err.substr(cmd.err.size() - stillFixed.size()), stillFixed) << cmd.err;
  EXPECT_EQ(cmd.err.rfind("hartctl: 0 on " + url + ": ", 0), 0u) << cmd.err;
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

// set writes and reads back on a pseudo-terminal at the line's pace, and
// over HART-IP; a write-protected instrument says so.
TEST(HartctlEndToEnd, SetOnAPseudoTerminalAndOverHartIp) {
  std::string path;
  auto sim = StartSim({"--default-loop"}, path);
  const Ran set = RunHartctl(
      {"-p", path, "-j", "set", "PT-101", "tag=E2E-1", "descriptor=end to end", "damping_s=1.5"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "");
  const auto records = JsonLines(set.out);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_EQ(r.at("ok").text, "true") << r.at("field").text;
  EXPECT_EQ(records[0].at("read_back").text, "E2E-1");
  const Ran info = RunHartctl({"-p", path, "-j", "info", "E2E-1"});
  EXPECT_EQ(info.status, 0) << info.err;
  ASSERT_EQ(JsonLines(info.out).size(), 1u);
  EXPECT_EQ(JsonLines(info.out)[0].at("descriptor").text, "END TO END");
  EXPECT_EQ(JsonLines(info.out)[0].at("damping_s").text, "1.5");
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);

  HART_SKIP_WITHOUT("loopback");
  std::string url;
  auto server = StartSim({"--hartip", "127.0.0.1:0", "--write-protect"}, url);
  const Ran refused = RunHartctl({"-p", url, "set", "0", "message=no"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "hartctl: 0 on " + url + ": message: command 17: Write Protected (response code 7)\n");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// A stable by-id name is the device it leads to: the program opens and
// locks that device (one that another program holds is refused), and the
// trace names it.
TEST(HartctlEndToEnd, AByIdNameIsTheDeviceItLeadsTo) {
  std::string path;
  auto sim = StartSim({"--default-loop"}, path);
  TempDir dir;
  std::filesystem::create_directories(dir.File("serial/by-id"));
  const std::string byId = dir.File("serial/by-id/usb-HART_Modem_0001-if00-port0");
  std::filesystem::create_symlink(path, byId);
  const std::string trace = dir.File("trace.pcapng");
  const Ran read = RunHartctl({"--port", byId, "--trace", trace, "-j", "read", "0"});
  EXPECT_EQ(read.status, 0) << read.err;
  ASSERT_EQ(JsonLines(read.out).size(), 1u);
  EXPECT_EQ(JsonLines(read.out)[0].at("port").text, byId);  // as given
  const std::string captured = ReadFile(trace);
  EXPECT_NE(captured.find(path), std::string::npos);
  EXPECT_EQ(captured.find("usb-HART_Modem"), std::string::npos);

  // Held by another program under its own name: refused under the other.
  const int held = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const Ran taken = RunHartctl({"--port", byId, "read", "0"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "hartctl: " + byId + ": in use by another program\n");
  close(held);
  EXPECT_EQ(RunHartctl({"--port", byId, "read", "0"}).status, 0);
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

// ports on this machine, whatever it has: a table with its header (alone
// where it has no serial port), each device there, status 0.
TEST(HartctlEndToEnd, PortsOnThisMachine) {
  const Ran table = RunHartctl({"ports"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out.rfind("device  ", 0), 0u) << table.out;
  const Ran csv = RunHartctl({"--csv", "ports"});
  EXPECT_EQ(csv.status, 0);
  EXPECT_EQ(
      csv.out.substr(0, csv.out.find('\n')),
      "device,by_id,driver,vendor_id,product_id,manufacturer,product,serial,can_open,why_not");
  for (const auto& row : CsvRows(csv.out)) {
    EXPECT_TRUE(std::filesystem::exists(row.at("device"))) << row.at("device");
    EXPECT_EQ(row.at("can_open") == "true", row.at("why_not").empty()) << row.at("device");
  }
}

// HARTCTL_PORT in place of --port, in the real program's environment; a
// mistake is one line.
TEST(HartctlEndToEnd, ThePortFromTheEnvironmentAndOneLineMistakes) {
  const Ran scan = RunToEnd({"/usr/bin/env", "HARTCTL_PORT=sim", HARTCTL_PATH, "-j", "scan"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(JsonLines(scan.out).size(), 2u);
  const Ran bad = RunToEnd({"/usr/bin/env", "HARTCTL_PORT=hartip://", HARTCTL_PATH, "scan"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("hartctl: bad value for HARTCTL_PORT: \"hartip://\": ", 0), 0u)
      << bad.err;
  EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1);
  const Ran mistake = RunHartctl({"-p", "sim", "read"});
  EXPECT_EQ(mistake.status, 2);
  EXPECT_EQ(mistake.err, "hartctl: read needs a TARGET; try 'hartctl --help'\n");
  EXPECT_EQ(mistake.out, "");
}

TEST(HartctlEndToEnd, APortThatCannotBeOpenedSaysWhy) {
  const Ran ran = RunHartctl({"--port", "/dev/nonexistent-hart-port", "scan"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(ran.err.rfind("hartctl: /dev/nonexistent-hart-port: ", 0), 0u) << ran.err;
}

// A HART-IP server nobody serves (a closed port on loopback), and a host
// name that does not resolve (.invalid never does): the port's failure, not
// a missing instrument.
TEST(HartctlEndToEnd, AServerThatCannotBeReachedIsNoMissingInstrument) {
  const struct {
    const char* port;
    const char* words;
  } rows[] = {{"hartip://127.0.0.1:1", "connection refused"},
              {"hartip://plant-gw.invalid", "unknown host plant-gw.invalid"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.port);
    const Ran info = RunHartctl({"--port", row.port, "info", "PT-101"});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, std::string("hartctl: PT-101 on ") + row.port + ": " + row.words + "\n");
    const Ran scan = RunHartctl({"--port", row.port, "scan"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.err, std::string("hartctl: ") + row.port + ": " + row.words + "\n");
  }
}

}  // namespace
// A watch of several ports whose records can no longer be written (a
// file-size limit here; a full disk, a closed pipe alike) ends at once, the
// ports given back: the port that was waiting for its next reading a
// minute later does not wait for it first. The first record stays whole.
TEST(HartctlEndToEnd, AWatchWhoseRecordsCannotBeWrittenEndsAtOnce) {
  TempDir dir("hartctl_watch_limit");
  const std::string file = dir.File("records.json");
  const int64_t startMs = hart::test::NowMs();
  Child run({"/bin/sh", "-c",
             std::string("ulimit -f 2; exec ") + HARTCTL_PATH +
                 " --port sim --port sim --json watch 0 --interval 60 > '" + file + "'"},
            true);
  ASSERT_TRUE(run.Started());
  const std::string err = run.ReadAllErrors();
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_NE(err.find("hartctl: standard output: File too large"), std::string::npos) << err;
  // Well before the second round would have begun.
  EXPECT_LT(hart::test::NowMs() - startMs, 30'000);
  const std::string written = ReadFile(file);
  const size_t firstEnd = written.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(JsonLines(written.substr(0, firstEnd + 1)).size(), 1u);
}

}  // namespace hart::ctl
