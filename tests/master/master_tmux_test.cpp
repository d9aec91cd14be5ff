// The master on a real terminal (a tmux pane) with a pseudo-terminal as its
// port: keys typed while the terminal is too small do nothing, and a signal
// that ends the program at the main menu or during a search gives the port
// back, its exclusive-use mark cleared as Quit would, and restores the
// terminal. A signal in the middle of a D/A trim, with hartsim on the port,
// first takes the instrument out of fixed current mode, and when that exit
// gets no reply, says so on the restored terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux_pane.h"
#include "tests/support/tshark.h"

namespace {

using hart::test::Child;
using hart::test::ExpectShellUsable;
using hart::test::Quote;
using hart::test::RunShell;
using hart::test::TempDir;
using hart::test::TmuxPane;
using hart::test::TsharkFields;
using hart::test::WaitForPid;
using hart::test::WaitGone;

// 1 while a program holds the device open on `fd` for exclusive use, 0 when
// not.
int ExclusiveMark(int fd) {
  int mark = -1;
  return ioctl(fd, TIOCGEXCL, &mark) == 0 ? mark : -1;
}

// Types the command that runs `program` on `port` in the pane's shell: its
// process id goes to `pidFile` first, and "master ended STATUS" follows
// when it ends.
void StartMaster(TmuxPane& pane, const char* program, const std::string& port,
                 const std::string& pidFile) {
  pane.Type("sh -c " +
            Quote("echo $$ > " + Quote(pidFile) + "; exec " + program + " --port " + Quote(port)) +
            "; echo \"master ended $?\"");
  pane.Key("Enter");
}

// Sends `sig` to the master: SIGINT as the user would, with Ctrl-C in its
// terminal. True once it was sent.
bool SignalMaster(TmuxPane& pane, pid_t pid, int sig) {
  if (sig == SIGINT) {
    pane.Key("C-c");
    return true;
  }
  return kill(pid, sig) == 0;
}

// A pseudo-terminal for the master's port. The test keeps both ends open,
// so the device outlives the master and its exclusive-use mark can be read
// afterwards.
class PortPair {
 public:
  PortPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    watch_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  }
  ~PortPair() {
    if (watch_ >= 0) close(watch_);
    if (master_ >= 0) close(master_);
  }
  bool Ready() const { return watch_ >= 0; }
  const std::string& Path() const { return path_; }
  int Exclusive() const { return ExclusiveMark(watch_); }

 private:
  int master_ = -1;
  int watch_ = -1;
  std::string path_;
};

class MasterInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    RunShell("tmux -V >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << "tmux is needed for these tests and was not found";
    ASSERT_TRUE(port_.Ready());
    ASSERT_TRUE(pane_.Start("C.UTF-8"));
  }

  // Starts hartmenu-a on the port and answers the start-up questions; its
  // process id, or -1 when the main menu did not come.
  pid_t StartAtMainMenu() {
    const std::string pidFile = pane_.Dir() + "/pid";
    StartMaster(pane_, HARTMENU_A_PATH, port_.Path(), pidFile);
    if (!pane_.WaitForText("<<  Select Comm Port  >>")) return -1;
    pane_.Key("Enter");
    if (!pane_.WaitForText("Display Received Bytes? (y or n)")) return -1;
    pane_.Key("Enter");
    if (!MainMenuWithBarOnFirstItem()) return -1;
    return WaitForPid(pidFile);
  }

  // The main menu is up whole, its bar (white on blue) on "Flash LEDs".
  bool MainMenuWithBarOnFirstItem() {
    return pane_.WaitFor([this](const std::string& shown) {
      return shown.find("<<  Select Desired Function  >>") != std::string::npos &&
             shown.find("Quit") != std::string::npos &&
             pane_.CaptureWithColours().find("\x1b[44m  Flash LEDs") != std::string::npos;
    });
  }

  PortPair port_;
  TmuxPane pane_;
};

// Up then Enter would choose Quit; typed while only the notice to enlarge
// the terminal shows, they do nothing, and the menu comes back as it was.
TEST_F(MasterInTmux, KeysWhileTheTerminalIsTooSmallDoNothing) {
  const pid_t pid = StartAtMainMenu();
  ASSERT_GT(pid, 0) << pane_.Last();
  pane_.Resize(60, 20);
  ASSERT_TRUE(pane_.WaitForText("Please enlarge the terminal to 80x25 (now 60x20)"))
      << pane_.Last();
  pane_.Key("Up");
  pane_.Key("Enter");
  // The keys are read (and dropped) while the terminal is still too small.
  EXPECT_TRUE(pane_.WaitInputTaken());
  pane_.Resize(61, 20);
  ASSERT_TRUE(pane_.WaitForText("(now 61x20)")) << pane_.Last();
  pane_.Resize(80, 25);
  EXPECT_TRUE(MainMenuWithBarOnFirstItem()) << pane_.Last();
  EXPECT_EQ(kill(pid, 0), 0) << "the master ended";
  // Keys work again: N quits.
  pane_.Key("N");
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_TRUE(pane_.WaitForText("master ended 0")) << pane_.Last();
  EXPECT_EQ(port_.Exclusive(), 0);
}

// Each way a fatal signal comes: the port is given back first, then the
// terminal.
class MasterSignalInTmux : public MasterInTmux, public ::testing::WithParamInterface<int> {};

TEST_P(MasterSignalInTmux, AtTheMainMenuGivesThePortBack) {
  const pid_t pid = StartAtMainMenu();
  ASSERT_GT(pid, 0) << pane_.Last();
  EXPECT_EQ(port_.Exclusive(), 1) << "the master does not hold the port for itself";
  ASSERT_TRUE(SignalMaster(pane_, pid, GetParam()));
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(port_.Exclusive(), 0);
  ExpectShellUsable(pane_);
}

// During a search the port is keyed again and again; a signal then still
// gives it back (the search itself takes no keys).
TEST_P(MasterSignalInTmux, DuringASearchGivesThePortBack) {
  const pid_t pid = StartAtMainMenu();
  ASSERT_GT(pid, 0) << pane_.Last();
  pane_.Key("B");  // Select Field Instrument: nothing is selected, so it searches
  ASSERT_TRUE(pane_.WaitForText("Trying Polling Address 1")) << pane_.Last();
  EXPECT_EQ(port_.Exclusive(), 1);
  ASSERT_TRUE(SignalMaster(pane_, pid, GetParam()));
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(port_.Exclusive(), 0);
  ExpectShellUsable(pane_);
}

INSTANTIATE_TEST_SUITE_P(Signals, MasterSignalInTmux,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// A signal while the user reads the loop current off a meter, in the
// middle of a D/A zero trim: the instrument (hartsim, on a pseudo-terminal)
// is in fixed current mode. It is taken out of it before the master ends;
// then the port is given back, its mark cleared, and the terminal restored.
// The same when the terminal itself goes away (the window closed: the
// parameter 0), which the master learns as a hang-up or the end of its
// input. (hartmenu-b: its search of the sixteen addresses is the shorter
// one.)
class SignalDuringTrimInTmux : public ::testing::TestWithParam<int> {};

// Starts hartmenu-b on `port` in the pane and takes it into a D/A zero
// trim at 4 mA, to the prompt for the measured current; returns its
// process id.
pid_t StartTrim(TmuxPane& pane, const std::string& port) {
  const std::string pidFile = pane.Dir() + "/pid";
  StartMaster(pane, HARTMENU_B_PATH, port, pidFile);
  EXPECT_TRUE(pane.WaitForText("<<  Select Comm Port  >>")) << pane.Last();
  pane.Key("Enter");
  EXPECT_TRUE(pane.WaitForText("Display Received Bytes? (y or n)")) << pane.Last();
  pane.Key("Right");
  pane.Key("Enter");
  EXPECT_TRUE(pane.WaitForText("<<  Select Desired Function  >>")) << pane.Last();
  const pid_t pid = WaitForPid(pidFile);
  EXPECT_GT(pid, 0);
  pane.Key("H");  // Calibrate: nothing is selected, so it searches first
  EXPECT_TRUE(pane.WaitForText("Select an Address to Use:", std::chrono::seconds(120)))
      << pane.Last();
  pane.Type("0");
  pane.Key("Enter");
  // The menu takes keys once its items show.
  EXPECT_TRUE(pane.WaitForText("Quit Calibration")) << pane.Last();
  pane.Key("Down");
  pane.Key("Down");
  pane.Key("Enter");
  EXPECT_TRUE(pane.WaitForText("minimum process value (usually")) << pane.Last();
  pane.Type("4");
  pane.Key("Enter");
  EXPECT_TRUE(pane.WaitForText("Enter Measured Current (in mA)")) << pane.Last();
  return pid;
}
constexpr int kTerminalClosed = 0;

TEST_P(SignalDuringTrimInTmux, LeavesFixedCurrentModeBeforeTheMasterEnds) {
  int status = -1;
  RunShell("tmux -V >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0) << "tmux is needed for these tests and was not found";
  TempDir dir("trim_signal");
  ASSERT_TRUE(dir.Made());
  const std::string simTrace = dir.File("hartsim.pcapng");
  // The simulator leaves the mark alone: only the master can clear it.
  Child sim({HARTSIM_PATH, "--keep-exclusive", "--trace", simTrace});
  ASSERT_TRUE(sim.Started());
  const std::string port = sim.ReadLine();
  ASSERT_FALSE(port.empty()) << "hartsim printed no device path";
  const int watch = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(watch, 0);

  TmuxPane pane;
  ASSERT_TRUE(pane.Start("C.UTF-8"));
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(pid = StartTrim(pane, port));
  EXPECT_EQ(ExclusiveMark(watch), 1);

  if (GetParam() == kTerminalClosed) {
    RunShell(pane.Tmux("kill-server"));
  } else {
    ASSERT_TRUE(SignalMaster(pane, pid, GetParam()));
  }
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(ExclusiveMark(watch), 0);
  close(watch);
  // The master ended as the signal would have ended it (the shell drops
  // the rest of the command line after a Ctrl-C).
  if (GetParam() != SIGINT && GetParam() != kTerminalClosed) {
    EXPECT_TRUE(pane.WaitForText("master ended " + std::to_string(128 + GetParam())))
        << pane.Last();
  }
  if (GetParam() != kTerminalClosed) ExpectShellUsable(pane);

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  // What the instrument heard of command 40: the request to enter fixed
  // current mode at 4 mA, answered, then the exit with 0.0, answered. Its
  // trace holds the master's requests and its own replies in order.
  std::vector<std::string> heard;
  for (const std::vector<std::string>& row :
       TsharkFields(simTrace, {"hart_ip.message_type", "hart_ip.pt.command", "hart_ip.pt.payload",
                               "hart_ip.pt.response_code"})) {
    if (row[1] != "40") continue;
    std::string payload = row[2];
    std::erase(payload, ':');
    heard.push_back((row[0] == "0" ? "request " : "reply ") + payload);
  }
  ASSERT_GE(heard.size(), 4u);
  EXPECT_EQ(heard.front(), "request 40800000");
  EXPECT_EQ(std::vector<std::string>(heard.end() - 2, heard.end()),
            (std::vector<std::string>{"request 00000000", "reply 00000000"}));
}

// The instrument falls silent (hartsim stopped) while the user reads the
// loop current, and the master is then ended: the exit it sends on its way
// out gets no reply, and once the terminal is restored the master says that
// the instrument may still be at a fixed current.
TEST(SignalDuringTrimInTmuxWithASilentInstrument, TheUnansweredExitIsSaidOnTheRestoredTerminal) {
  int status = -1;
  RunShell("tmux -V >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0) << "tmux is needed for these tests and was not found";
  Child sim({HARTSIM_PATH});
  ASSERT_TRUE(sim.Started());
  const std::string port = sim.ReadLine();
  ASSERT_FALSE(port.empty()) << "hartsim printed no device path";
  TmuxPane pane;
  ASSERT_TRUE(pane.Start("C.UTF-8"));
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(pid = StartTrim(pane, port));
  sim.Signal(SIGSTOP);
  ASSERT_TRUE(SignalMaster(pane, pid, SIGTERM));
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_TRUE(pane.WaitForText("master ended 143")) << pane.Last();
  // The pane wraps the line at its 80 columns.
  std::string shown = pane.Last();
  std::erase(shown, '\n');
  EXPECT_NE(shown.find("hartmenu-b: 2605010203 at polling address 0 on COM1 = " + port +
                       ": field instrument may still be at a fixed current: no reply to the exit "
                       "from fixed current mode (command 40)"),
            std::string::npos)
      << pane.Last();
  ExpectShellUsable(pane);
  sim.Signal(SIGCONT);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTrimInTmux,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, kTerminalClosed),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == kTerminalClosed
                                      ? std::string("TerminalClosed")
                                      : std::string(sigabbrev_np(param.param));
                         });

}  // namespace
