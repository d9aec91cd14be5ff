// The terminal backend on a real terminal: the probe program runs in a tmux
// pane of its own private tmux server, keys go in with send-keys and the
// screen comes back with capture-pane. These tests use real time, with
// generous time-outs and no assertions on how long anything took.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/tmux_pane.h"

namespace {

using hart::test::ExpectShellUsable;
using hart::test::HasLine;
using hart::test::Lines;
using hart::test::Quote;
using hart::test::ReadFile;
using hart::test::RunShell;
using hart::test::TmuxPane;
using hart::test::WaitForPid;
using hart::test::WaitGone;

// Starts the probe in the pane (after `envPrefix`, such as "TERM=x ") and
// waits until its window is up.
pid_t StartProbe(TmuxPane& pane, const std::string& envPrefix = "") {
  // The shell then reports how the probe ended.
  pane.Type(envPrefix + TERMINAL_PROBE_PATH + " " + pane.Dir() + "; echo \"probe ended $?\"");
  pane.Key("Enter");
  // The bottom-right cell is the last one drawn.
  if (!pane.WaitFor([](const std::string& shown) {
        return shown.find("Terminal probe") != std::string::npos &&
               shown.find(">\n") != std::string::npos;
      })) {
    return -1;
  }
  return WaitForPid(pane.Dir() + "/pid");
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
  const pid_t pid = StartProbe(pane_);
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

// While only the notice shows, the user cannot see what a key would do:
// keys are dropped, and the screen comes back as it was when there is room.
TEST_F(TerminalInTmux, KeysWhileTheTerminalIsTooSmallAreDropped) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  const pid_t pid = StartProbe(pane_);
  ASSERT_GT(pid, 0) << pane_.Last();
  pane_.Key("a");
  ASSERT_TRUE(pane_.WaitForText("Last key: 1e61 (1)")) << pane_.Last();
  pane_.Resize(60, 20);
  ASSERT_TRUE(pane_.WaitForText("(now 60x20)")) << pane_.Last();
  pane_.Key("b");
  pane_.Key("Up");
  pane_.Key("Enter");
  pane_.Key("q");  // would end the probe
  EXPECT_TRUE(pane_.WaitInputTaken());
  pane_.Resize(61, 20);
  ASSERT_TRUE(pane_.WaitForText("(now 61x20)")) << pane_.Last();
  pane_.Resize(80, 25);
  EXPECT_TRUE(pane_.WaitFor([](const std::string& p) {
    return p.find("Terminal probe") != std::string::npos &&
           p.find("Last key: 1e61 (1)") != std::string::npos;
  })) << pane_.Last();
  // Keys count again once the screen shows.
  pane_.Key("d");
  EXPECT_TRUE(pane_.WaitForText("Last key: 2064 (2)")) << pane_.Last();
  pane_.Key("q");
  EXPECT_TRUE(WaitGone(pid));
}

TEST_F(TerminalInTmux, ControlCRunsTheHooksAndRestores) {
  ASSERT_TRUE(pane_.Start("C.UTF-8"));
  const pid_t pid = StartProbe(pane_);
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
  const pid_t pid = StartProbe(pane_);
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
    const pid_t pid = StartProbe(pane);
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
  const pid_t pid = StartProbe(pane_);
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
  const pid_t pid = StartProbe(pane_);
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
  const pid_t pid = StartProbe(pane_, "TERM=screen ");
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
