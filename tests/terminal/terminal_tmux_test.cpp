// The terminal backend on a real terminal: the probe program runs in a tmux
// pane of its own private tmux server, keys go in with send-keys and the
// screen comes back with capture-pane. These tests use real time, with
// generous time-outs and no assertions on how long anything took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 15s;

// Runs a command line through the shell and returns its standard output.
std::string RunShell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class TmuxPane {
 public:
  TmuxPane() {
    char tmpl[] = "/tmp/hart-terminal-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    // The server's socket lives in the private directory, so it goes with it.
    if (!dir_.empty()) socket_ = dir_ + "/tmux.sock";
  }
  ~TmuxPane() {
    if (started_) RunShell(Tmux("kill-server") + " 2>/dev/null");
    if (!dir_.empty()) RunShell("rm -rf " + Quote(dir_));
  }

  const std::string& Dir() const { return dir_; }

  std::string Tmux(const std::string& args) const {
    return "tmux -S " + Quote(socket_) + " -u -f /dev/null " + args;
  }

  // A shell in an 80x25 window; `locale` is what the programs in it use.
  bool Start(const std::string& locale) {
    int status = -1;
    RunShell(Tmux("new-session -d -s probe -x 80 -y 25 -e LC_ALL=" + locale + " -e PS1='$ ' sh") +
                 " 2>&1",
             &status);
    started_ = true;
    return status == 0;
  }

  void Type(const std::string& text) { RunShell(Tmux("send-keys -t probe -l " + Quote(text))); }
  void Hex(const std::string& bytes) { RunShell(Tmux("send-keys -t probe -H " + bytes)); }
  void Key(const std::string& keyName) { RunShell(Tmux("send-keys -t probe " + keyName)); }
  void Resize(int cols, int rows) {
    RunShell(
        Tmux("resize-window -t probe -x " + std::to_string(cols) + " -y " + std::to_string(rows)));
  }
  std::string Capture() { return RunShell(Tmux("capture-pane -p -t probe")); }
  std::string CaptureWithColours() { return RunShell(Tmux("capture-pane -p -e -t probe")); }
  std::string Format(const std::string& format) {
    return RunShell(Tmux("display-message -p -t probe " + Quote(format)));
  }
  // Polls a tmux format (pane modes, cursor) until it reads `expected`: the
  // pane takes the program's output in its own time. Returns the last value.
  std::string WaitForFormat(const std::string& format, const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const std::string value = Format(format);
      if (value == expected || std::chrono::steady_clock::now() > end) return value;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Polls the pane until `accept` holds for its text or the patience ends.
  bool WaitFor(const std::function<bool(const std::string&)>& accept) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      last_ = Capture();
      if (accept(last_)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& pane) { return pane.find(text) != std::string::npos; });
  }
  const std::string& Last() const { return last_; }

  // Starts the probe in the pane (after `envPrefix`, such as "TERM=x ") and
  // waits until its window is up.
  pid_t StartProbe(const std::string& envPrefix = "") {
    // The shell then reports how the probe ended.
    Type(envPrefix + TERMINAL_PROBE_PATH + " " + Dir() + "; echo \"probe ended $?\"");
    Key("Enter");
    // The bottom-right cell is the last one drawn.
    if (!WaitFor([](const std::string& pane) {
          return pane.find("Terminal probe") != std::string::npos &&
                 pane.find(">\n") != std::string::npos;
        })) {
      return -1;
    }
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      const std::string pid = ReadFile(dir_ + "/pid");
      if (!pid.empty() && pid.back() == '\n') return static_cast<pid_t>(std::atoi(pid.c_str()));
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

 private:
  std::string dir_;
  std::string socket_;
  bool started_ = false;
  std::string last_;
};

bool WaitGone(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool HasLine(const std::string& pane, const std::string& line) {
  for (const std::string& l : Lines(pane)) {
    if (l == line) return true;
  }
  return false;
}

void ExpectShellUsable(TmuxPane& pane) {
  // Restored: no alternate screen, cursor shown, arrows in normal mode.
  EXPECT_EQ(pane.WaitForFormat("#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}", "0 1 0\n"),
            "0 1 0\n");
  pane.Type("echo o''k");
  pane.Key("Enter");
  EXPECT_TRUE(pane.WaitFor([](const std::string& p) { return HasLine(p, "ok"); })) << pane.Last();
  // Echo is back on: the typed command shows up as typed.
  EXPECT_NE(pane.Last().find("echo o''k"), std::string::npos) << pane.Last();
}

class TerminalInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    RunShell("tmux -V >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << "tmux is needed for these tests and was not found";
    ASSERT_FALSE(pane_.Dir().empty());
  }
  TmuxPane pane_;
};

TEST_F(TerminalInTmux, DrawsKeysResizesAndRestoresOnSigterm) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  const pid_t pid = pane_.StartProbe();
  ASSERT_GT(pid, 0) << pane_.Last();

  const std::vector<std::string> rows = Lines(pane_.Last());
  ASSERT_GE(rows.size(), 14u) << pane_.Last();
  EXPECT_NE(rows[5].find("╔══════"), std::string::npos) << pane_.Last();
  EXPECT_NE(rows[5].find("╗"), std::string::npos) << pane_.Last();
  EXPECT_NE(rows[9].find("║"), std::string::npos) << pane_.Last();
  EXPECT_NE(rows[13].find("╚══════"), std::string::npos) << pane_.Last();
  EXPECT_NE(rows[13].find("╝"), std::string::npos) << pane_.Last();
  EXPECT_NE(pane_.Last().find("Last key: none"), std::string::npos);
  EXPECT_EQ(rows.size(), 25u) << pane_.Last();
  if (rows.size() == 25u) {
    // Both ends of the bottom row are drawn and nothing scrolled.
    EXPECT_EQ(rows[24].substr(0, 1), "<") << pane_.Last();
    EXPECT_EQ(rows[24].size(), 80u) << rows[24];
    EXPECT_EQ(rows[24].substr(rows[24].size() - 1), ">") << rows[24];
  }
  EXPECT_EQ(pane_.WaitForFormat("#{cursor_flag}", "0\n"), "0\n");
  // Red and blue backgrounds reach the terminal.
  const std::string coloured = pane_.CaptureWithColours();
  EXPECT_NE(coloured.find("41m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("44m"), std::string::npos) << coloured;

  pane_.Key("Escape");
  EXPECT_TRUE(pane_.WaitForText("Last key: 11b (1)")) << pane_.Last();
  pane_.Key("Up");
  EXPECT_TRUE(pane_.WaitForText("Last key: 4800 (2)")) << pane_.Last();
  pane_.Key("F1");
  EXPECT_TRUE(pane_.WaitForText("Last key: 3b00 (3)")) << pane_.Last();
  pane_.Key("a");
  EXPECT_TRUE(pane_.WaitForText("Last key: 1e61 (4)")) << pane_.Last();
  pane_.Key("Enter");
  EXPECT_TRUE(pane_.WaitForText("Last key: 1c0d (5)")) << pane_.Last();
  pane_.Key("c");
  EXPECT_TRUE(pane_.WaitForText("Last key: 2e63 (6)")) << pane_.Last();
  EXPECT_EQ(pane_.WaitForFormat("#{cursor_flag} #{cursor_x} #{cursor_y}", "1 50 10\n"),
            "1 50 10\n");

  pane_.Resize(60, 20);
  EXPECT_TRUE(pane_.WaitForText("Please enlarge the terminal to 80x25 (now 60x20)"))
      << pane_.Last();
  // Narrower than the notice: it wraps, and the size still shows.
  pane_.Resize(30, 10);
  EXPECT_TRUE(pane_.WaitForText("(now 30x10)")) << pane_.Last();
  pane_.Resize(80, 25);
  EXPECT_TRUE(pane_.WaitFor([](const std::string& p) {
    return p.find("╔══════") != std::string::npos &&
           p.find("Last key: 2e63 (6)") != std::string::npos &&
           p.find("Please enlarge") == std::string::npos;
  })) << pane_.Last();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(ReadFile(pane_.Dir() + "/hook"), "hook ran\n");
  // Ended by the signal itself, as the shell sees it (128 + SIGTERM).
  EXPECT_TRUE(pane_.WaitFor([](const std::string& p) { return HasLine(p, "probe ended 143"); }))
      << pane_.Last();
  ExpectShellUsable(pane_);
}

TEST_F(TerminalInTmux, ControlCRunsTheHooksAndRestores) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  const pid_t pid = pane_.StartProbe();
  ASSERT_GT(pid, 0) << pane_.Last();
  pane_.Key("C-c");
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(ReadFile(pane_.Dir() + "/hook"), "hook ran\n");
  // The shell drops the rest of a command line whose program died of SIGINT,
  // so ask it for the status separately (128 + SIGINT).
  pane_.Type("echo \"status $?\"");
  pane_.Key("Enter");
  EXPECT_TRUE(pane_.WaitFor([](const std::string& p) { return HasLine(p, "status 130"); }))
      << pane_.Last();
  ExpectShellUsable(pane_);
}

TEST_F(TerminalInTmux, HangUpRunsTheHooksAndRestores) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  const pid_t pid = pane_.StartProbe();
  ASSERT_GT(pid, 0) << pane_.Last();
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(ReadFile(pane_.Dir() + "/hook"), "hook ran\n");
  EXPECT_TRUE(pane_.WaitFor([](const std::string& p) { return HasLine(p, "probe ended 129"); }))
      << pane_.Last();
  ExpectShellUsable(pane_);
}

// Keyboard input at its end (stdin from /dev/null) can never deliver a key:
// waiting for one ends the program as a hang-up instead of spinning on an
// input that always polls readable.
TEST_F(TerminalInTmux, InputAtItsEndCountsAsHangUp) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  pane_.Type(std::string(TERMINAL_PROBE_PATH) + " " + pane_.Dir() +
             " < /dev/null; echo \"probe ended $?\"");
  pane_.Key("Enter");
  EXPECT_TRUE(pane_.WaitFor([](const std::string& p) { return HasLine(p, "probe ended 129"); }))
      << pane_.Last();
  EXPECT_EQ(ReadFile(pane_.Dir() + "/hook"), "hook ran\n");
  ExpectShellUsable(pane_);
}

// With SIGHUP ignored (nohup, trap '' HUP) the hang-up cannot end the program
// through the signal; it still ends, with the same status, after the hooks
// have released what they hold.
TEST_F(TerminalInTmux, InputAtItsEndEndsTheProgramWithHangUpIgnored) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  pane_.Type("sh -c " +
             Quote("trap '' HUP; exec " + std::string(TERMINAL_PROBE_PATH) + " " +
                   Quote(pane_.Dir()) + " </dev/null") +
             "; echo \"probe ended $?\"");
  pane_.Key("Enter");
  EXPECT_TRUE(pane_.WaitFor([](const std::string& p) { return HasLine(p, "probe ended 129"); }))
      << pane_.Last();
  EXPECT_EQ(ReadFile(pane_.Dir() + "/hook"), "hook ran\n");
  ExpectShellUsable(pane_);
}

TEST_F(TerminalInTmux, QuitAndExitEndCleanlyWithoutHooks) {
  // 'q' returns from main (destructor), 'x' calls exit() with the backend
  // still open, as the master's Quit does.
  for (const char* key : {"q", "x"}) {
    SCOPED_TRACE(key);
    TmuxPane pane;
    ASSERT_TRUE(pane.Start("C.UTF-8"));
    const pid_t pid = pane.StartProbe();
    ASSERT_GT(pid, 0) << pane.Last();
    pane.Key(key);
    EXPECT_TRUE(WaitGone(pid));
    EXPECT_EQ(ReadFile(pane.Dir() + "/hook"), "");
    EXPECT_TRUE(pane.WaitFor([](const std::string& p) { return HasLine(p, "probe ended 0"); }))
        << pane.Last();
    ExpectShellUsable(pane);
  }
}

TEST_F(TerminalInTmux, WithoutUtf8TheBoxUsesTerminalLines) {
  ASSERT_TRUE(pane_.Start("C"));
  const pid_t pid = pane_.StartProbe();
  ASSERT_GT(pid, 0) << pane_.Last();
  EXPECT_TRUE(pane_.WaitForText("Terminal lines")) << pane_.Last();
  // The terminal's line-drawing set: shift-out, then the VT100 letters for
  // corners and lines (l q k, x, m q j); the double border falls back to it.
  const std::vector<std::string> rows = Lines(pane_.CaptureWithColours());
  ASSERT_GE(rows.size(), 14u);
  EXPECT_NE(rows[5].find("\x0elqqqqqq"), std::string::npos) << rows[5];
  EXPECT_NE(rows[5].find("qk"), std::string::npos) << rows[5];
  EXPECT_NE(rows[9].find("\x0ex"), std::string::npos) << rows[9];
  EXPECT_NE(rows[13].find("\x0emqqqqqq"), std::string::npos) << rows[13];
  EXPECT_NE(rows[13].find("qj"), std::string::npos) << rows[13];
  EXPECT_EQ(pane_.Last().find("╔"), std::string::npos) << pane_.Last();
  pane_.Key("q");
  EXPECT_TRUE(WaitGone(pid));
}

TEST_F(TerminalInTmux, AltCombinationsAndUnknownSequencesAreNoKeys) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  const pid_t pid = pane_.StartProbe();
  ASSERT_GT(pid, 0) << pane_.Last();
  pane_.Key("M-x");
  pane_.Hex("1b 5b 39 39 7e");  // a control sequence no key sends
  pane_.Hex("1b 5b 31 3b 39 39 5a");
  pane_.Key("a");
  // Only the 'a' arrives; in particular no Esc leaks out of the sequences.
  EXPECT_TRUE(pane_.WaitForText("Last key: 1e61 (1)")) << pane_.Last();
  pane_.Key("Escape");
  EXPECT_TRUE(pane_.WaitForText("Last key: 11b (2)")) << pane_.Last();
  pane_.Key("q");
  EXPECT_TRUE(WaitGone(pid));
}

TEST_F(TerminalInTmux, EightColourTerminalShowsBrightForegroundsInBold) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  const pid_t pid = pane_.StartProbe("TERM=screen ");
  ASSERT_GT(pid, 0) << pane_.Last();
  const std::string coloured = pane_.CaptureWithColours();
  // White on red (0x4F): bold, the plain colour numbers only.
  EXPECT_NE(coloured.find("\x1b[1m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("41m"), std::string::npos) << coloured;
  EXPECT_EQ(coloured.find("\x1b[97m"), std::string::npos) << coloured;
  pane_.Key("q");
  EXPECT_TRUE(WaitGone(pid));
}

}  // namespace
