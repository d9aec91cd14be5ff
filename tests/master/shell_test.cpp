// The shell from start-up to Quit over the headless kit on virtual time.

#include <gtest/gtest.h>
#include <signal.h>

#include <cfenv>
#include <cstdlib>
#include <string>

#include "master/screen_layout.h"
#include "platform/signals.h"
#include "shell_fixture.h"
#include "ui/keys.h"

namespace hart::testing {
namespace {

using ui::KeyForChar;
using ui::kKeyDown;
using ui::kKeyEnter;
using ui::kKeyEsc;
using ui::kKeyLeft;
using ui::kKeyRight;
using ui::kKeyUp;

// Each of these three names a screen by text found on that screen. They have the signature
// LastWhere and FirstWhereFrom take, so the tests pass them by name. ShowsText looks within single
// rows, so a text broken over two rows would not count as shown.
bool ShowsPortMenu(const ui::Screen& s) { return ShowsText(s, "<<  Select Comm Port  >>"); }
bool ShowsQuestion(const ui::Screen& s) { return ShowsText(s, "Display Received Bytes? (y or n)"); }
bool ShowsMainMenu(const ui::Screen& s) { return ShowsText(s, "<<  Select Desired Function  >>"); }

// Both Enter keys are waiting from time 0, while the banner is up. The banner takes no keys, so
// the first Enter picks COM1 and the second answers Yes. The N that quits is timed at 4000 ms
// because the keyboard is flushed just before the main menu shows at 3500 ms.
TEST_F(ShellTest, BannerShowsCentredOnTheBackdropForThreeSeconds) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('N'));
  ASSERT_EQ(Run(1), 0);

  // LastWhere searches from the newest screen back, so a time of 0 also proves that no later
  // screen carried the banner text.
  const auto* banner = recorder.LastWhere(
      [](const ui::Screen& s) { return ShowsText(s, "DELVINOX (tm) Version 4.3"); });
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->atUs, 0u);
  const ui::Screen& s = banner->screen;
  // Double border, rows 7-16, columns 23-56, white on blue.
  EXPECT_EQ(s.At(7, 23).ch, 0xC9);
  EXPECT_EQ(s.At(7, 56).ch, 0xBB);
  EXPECT_EQ(s.At(16, 23).ch, 0xC8);
  EXPECT_EQ(s.At(16, 56).ch, 0xBC);
  EXPECT_EQ(s.At(7, 40).ch, 0xCD);
  EXPECT_EQ(s.At(11, 23).ch, 0xBA);
  EXPECT_TRUE(AttrRun(s, 7, 23, 34, 0x1F));
  EXPECT_TRUE(AttrRun(s, 16, 23, 34, 0x1F));
  // The version line, centred in the 32 columns inside the border.
  EXPECT_EQ(TextAt(s, 10, 27, 25), "DELVINOX (tm) Version 4.3");
  EXPECT_TRUE(AttrRun(s, 10, 24, 32, 0x1F));
  // The version line has 25 characters, which leaves 7 of the 32 inner columns: 3 to its left and
  // 4 to its right. The text therefore starts at column 24 + 3 = 27 and ends at 51, and the odd
  // blank falls on the right.
  EXPECT_EQ(TextAt(s, 10, 24, 3), "   ");
  EXPECT_EQ(TextAt(s, 10, 52, 4), "    ");
  // Two publisher lines below it, inside the box.
  EXPECT_NE(s.RowText(12).substr(24, 32).find_first_not_of(' '), std::string::npos);
  EXPECT_NE(s.RowText(13).substr(24, 32).find_first_not_of(' '), std::string::npos);
  EXPECT_FALSE(s.cursorVisible);
  // The light grey backdrop around it.
  EXPECT_TRUE(AttrRun(s, 0, 0, 80, 0x7F));
  EXPECT_TRUE(AttrRun(s, 24, 0, 80, 0x7F));
  EXPECT_EQ(s.At(11, 10).ch, ' ');

  // Gone when the port menu shows, three seconds later.
  const auto* portMenu = recorder.FirstWhereFrom(0, ShowsPortMenu);
  // FirstWhereFrom starts at 0, so a port menu shown too early would be found and fail the time
  // check.
  ASSERT_NE(portMenu, nullptr);
  EXPECT_EQ(portMenu->atUs, kBannerEndUs);
  EXPECT_FALSE(ShowsText(portMenu->screen, "DELVINOX"));
}

// The number of ports the caller reports decides the rows of the menu, with four as the ceiling: a
// report of 6 still gives COM1 to COM4. No port is opened here, because the run never gets past
// the menu.
TEST_F(ShellTest, PortMenuOffersTheReportedPortsUpToFour) {
  const struct {
    const char* name;
    int reported;
    int items;
  } cases[] = {
      {"one port", 1, 1},
      {"two ports", 2, 2},
      {"four ports", 4, 4},
      {"six ports", 6, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig of its own gives each case a clock at 0, an empty key script and no screens left over
    // from the case before.
    ShellRig rig;
    // No key: the run stops at the port menu's wait.
    EXPECT_THROW(rig.RunWith(c.reported, kBuildA), ui::ScriptExhausted);

    // The rig outlives the exception, so the screens presented before the script ran out can still
    // be examined.
    const auto* shot = rig.recorder.LastWhere(ShowsPortMenu);
    ASSERT_NE(shot, nullptr);
    const ui::Screen& s = shot->screen;
    // Window rows 7-16, columns 27-52, the title on its top border.
    EXPECT_GT(ColumnOf(s, 7, "<<  Select Comm Port  >>"), 27);
    for (int i = 0; i < kMaxComPorts; ++i) {
      const std::string label = "COM" + std::to_string(i + 1);
      if (i < c.items) {
        EXPECT_EQ(TextAt(s, 9 + i, 38, 4), label);
      } else {
        EXPECT_EQ(s.RowText(9 + i).find("COM"), std::string::npos) << label;
      }
    }
    // The row after the last item must hold no further label. With six ports reported this is row
    // 13, where a fifth port would stand.
    EXPECT_EQ(s.RowText(9 + c.items).find("COM"), std::string::npos);
    // The bar starts on COM1, blue on cyan over the label only.
    EXPECT_TRUE(AttrRun(s, 9, 38, 4, 0x31));
    // Column 42 is the first cell after the four-letter label, so the bar must be exactly as wide
    // as the label.
    EXPECT_TRUE(AttrRun(s, 9, 42, 1, 0x0F));
    if (c.items > 1) {
      EXPECT_TRUE(AttrRun(s, 10, 38, 4, 0x0F));
    }
  }
}

// The key order is the proof. After the first Esc, Down and Enter must still reach the port menu,
// or port 2 would not be chosen. After the second Esc, Enter must still find the bar on Yes.
TEST_F(ShellTest, PortMenuAndQuestionIgnoreEsc) {
  FakePorts(2);
  Keys({kKeyEsc, kKeyDown, kKeyEnter, kKeyEsc, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('N'));
  ASSERT_EQ(Run(2), 0);
  EXPECT_EQ(session.portNumber, 2);
  EXPECT_EQ(session.showReceivedBytes, 1);
  // Esc cancels again in the main menu.
  EXPECT_TRUE(ui.EscCancels());
}

// Two Downs move the bar from COM1 to COM3, and Right moves the question's bar from Yes to No.
// Port numbers count from 1 but the records count from 0, so COM3 is records[2] and its device is
// /dev/ttyFAKE2.
TEST_F(ShellTest, ChosenPortIsOpenedAndNamedInTheStatusWindow) {
  FakePorts(4);
  Keys({kKeyDown, kKeyDown, kKeyEnter, kKeyRight, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('N'));
  ASSERT_EQ(Run(4), 0);

  EXPECT_EQ(session.portNumber, 3);
  ASSERT_TRUE(records[2]->opened);
  EXPECT_FALSE(records[0]->opened);
  EXPECT_FALSE(records[1]->opened);
  EXPECT_EQ(records[2]->settings.baud, 1200u);
  EXPECT_EQ(records[2]->settings.dataBits, 8);
  EXPECT_EQ(records[2]->settings.parity, 'O');
  EXPECT_EQ(records[2]->settings.stopBits, 1);
  // The fake reports a 16550A: its FIFO trigger is set to the lowest level.
  EXPECT_EQ(records[2]->fifoTrigger, 0);

  const auto* menu = recorder.LastWhere(ShowsMainMenu);
  ASSERT_NE(menu, nullptr);
  const ui::Screen& s = menu->screen;
  EXPECT_EQ(TextAt(s, 19, 0, 8), " STATUS:");
  EXPECT_EQ(TextAt(s, 19, 10, 25), "Com Port: COM3   Com Try:");
  // Only the label is compared. It ends at column 62, short of where the address itself is
  // written.
  EXPECT_EQ(TextAt(s, 19, 42, 21), "Polling Addr in Use: ");
  EXPECT_EQ(TextAt(s, 20, 1, 20), "COM3 = /dev/ttyFAKE2");
  EXPECT_TRUE(AttrRun(s, 19, 0, 80, kStatusAttr));
  EXPECT_TRUE(AttrRun(s, 20, 0, 80, kStatusAttr));
  EXPECT_TRUE(AttrRun(s, 21, 0, 80, kStatusAttr));
  EXPECT_GT(session.statusWindow, 0);
}

// The fake port starts with DTR and RTS both raised. The first two line calls must raise DTR and
// then drop RTS, in that order. Closing with a keep mask of 0 clears whatever is still raised. The
// record is shared with the fixture, so it can be read after the port object is gone.
TEST_F(ShellTest, ModemListensAfterStartAndAllLinesAreOffAfterQuit) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyRight, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('N'));
  ASSERT_EQ(Run(1), 0);

  const PortRecord& port = *records[0];
  // This stops the test before the two index accesses below if fewer calls were recorded.
  ASSERT_GE(port.lineCalls.size(), 2u);
  EXPECT_EQ(port.lineCalls[0], std::make_pair(true, kLineDtr));
  EXPECT_EQ(port.lineCalls[1], std::make_pair(false, kLineRts));
  EXPECT_TRUE(port.closed);
  EXPECT_EQ(port.keepMask, 0);
  EXPECT_EQ(port.lines, 0);
}

TEST_F(ShellTest, AnsweringNoLeavesTheBottomRowsToTheBackdrop) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyRight, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('N'));
  ASSERT_EQ(Run(1), 0);
  EXPECT_EQ(session.showReceivedBytes, 0);
  // A window number of 0 means that the window was never opened.
  EXPECT_EQ(session.receivedBytesWindow, 0);

  const auto* menu = recorder.LastWhere(ShowsMainMenu);
  ASSERT_NE(menu, nullptr);
  for (int row = 22; row <= 24; ++row) {
    EXPECT_TRUE(AttrRun(menu->screen, row, 0, 80, 0x7F)) << row;
    EXPECT_EQ(menu->screen.RowText(row).find_first_not_of(' '), std::string::npos) << row;
  }
  EXPECT_FALSE(ShowsText(menu->screen, "RCV BYTES:"));
}

TEST_F(ShellTest, AnsweringYesOpensTheReceivedBytesWindow) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('N'));
  ASSERT_EQ(Run(1), 0);
  EXPECT_EQ(session.showReceivedBytes, 1);
  // The received-bytes window is expected to get a higher number than the status window, so it
  // must be a window of its own.
  EXPECT_GT(session.receivedBytesWindow, session.statusWindow);

  const auto* menu = recorder.LastWhere(ShowsMainMenu);
  ASSERT_NE(menu, nullptr);
  const ui::Screen& s = menu->screen;
  EXPECT_EQ(TextAt(s, 21, 1, 12), "RCV BYTES:  ");
  // Row 21 is shared by two windows: the label covers columns 1 to 12, while column 0 and columns
  // 13 to 79 keep the status attribute.
  EXPECT_TRUE(AttrRun(s, 21, 1, 12, kReceivedBytesAttr));
  EXPECT_TRUE(AttrRun(s, 21, 0, 1, kStatusAttr));
  EXPECT_TRUE(AttrRun(s, 21, 13, 67, kStatusAttr));
  for (int row = 22; row <= 24; ++row) {
    EXPECT_TRUE(AttrRun(s, row, 0, 80, kReceivedBytesAttr)) << row;
  }
}

// The single Enter is used up by the port menu, so the run stops with the question on the screen
// and its bar not yet moved.
TEST_F(ShellTest, QuestionShowsYesAndNoWithTheBarOnYes) {
  FakePorts(1);
  Keys({kKeyEnter});
  EXPECT_THROW(Run(1), ui::ScriptExhausted);
  const auto* shot = recorder.LastWhere(ShowsQuestion);
  ASSERT_NE(shot, nullptr);
  const ui::Screen& s = shot->screen;
  // Window rows 7-17, columns 19-59.
  EXPECT_EQ(TextAt(s, 10, 23, 32), "Display Received Bytes? (y or n)");
  EXPECT_EQ(TextAt(s, 12, 31, 3), "Yes");
  EXPECT_EQ(TextAt(s, 12, 39, 2), "No");
  // The bar takes in one blank on either side of the three letters: columns 30 to 34 around "Yes"
  // at 31 to 33.
  EXPECT_TRUE(AttrRun(s, 12, 30, 5, 0x31));
  EXPECT_TRUE(AttrRun(s, 12, 39, 2, 0x0F));
}

TEST_F(ShellTest, MainMenuShowsTheFourteenFunctions) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyRight, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('N'));
  ASSERT_EQ(Run(1), 0);

  const auto* menu = recorder.FirstWhereFrom(0, ShowsMainMenu);
  ASSERT_NE(menu, nullptr);
  // Keys that are already waiting cost no virtual time, so the menu appears exactly 3000 + 500 ms
  // after the start.
  EXPECT_EQ(menu->atUs, kMainMenuUs);
  const ui::Screen& s = menu->screen;
  // Single-line border, rows 1-17, columns 12-68, white on brown.
  EXPECT_EQ(s.At(1, 12).ch, 0xDA);
  EXPECT_EQ(s.At(1, 68).ch, 0xBF);
  EXPECT_EQ(s.At(17, 12).ch, 0xC0);
  EXPECT_EQ(s.At(17, 68).ch, 0xD9);
  EXPECT_TRUE(AttrRun(s, 17, 12, 57, 0x6F));
  const std::string title = "<<  Select Desired Function  >>";
  const int titleAt = ColumnOf(s, 1, title);
  // ColumnOf gives -1 for a missing title, so this also catches that case before the column is
  // used.
  ASSERT_GE(titleAt, 12);
  // Centred on the top border: as many border cells on either side, give or take one.
  const int leftOfTitle = titleAt - 12;
  // The border is 57 cells wide and the title 31, which leaves 26. A title at column 25 has 13
  // cells on its left and 68 - 55 = 13 on its right.
  const int rightOfTitle = 68 - (titleAt + static_cast<int>(title.size()) - 1);
  EXPECT_LE(std::abs(leftOfTitle - rightOfTitle), 1);
  EXPECT_TRUE(AttrRun(s, 1, titleAt, static_cast<int>(title.size()), 0x6F));
  for (size_t i = 0; i < kMainMenuItems; ++i) {
    SCOPED_TRACE(kMainMenuLabels[i]);
    // Fourteen items from row 3 fill rows 3 to 16, so the last one, Quit, sits just above the
    // bottom border at row 17.
    const int row = 3 + static_cast<int>(i);
    const std::string label = kMainMenuLabels[i];
    EXPECT_EQ(TextAt(s, row, 17, static_cast<int>(label.size())), label);
  }
  EXPECT_EQ(TextAt(s, 16, 17, 4), "Quit");
  // The bar: on "Flash LEDs", 20 wide from the item's column.
  EXPECT_TRUE(AttrRun(s, 3, 15, 20, 0x1F));
  EXPECT_TRUE(AttrRun(s, 3, 35, 1, 0x6F));
  EXPECT_TRUE(AttrRun(s, 4, 15, 20, 0x6F));
}

// The menu opens with its bar on the first item, so a single Up has to wrap round to Quit, the
// last one. These cases run with kBuildB, where most tests here use kBuildA.
TEST_F(ShellTest, QuitEndsAtOnceWithAllWindowsClosed) {
  const struct {
    const char* name;
    std::vector<int> keys;
  } cases[] = {
      {"letter N", {KeyForChar('N')}},
      {"letter n", {KeyForChar('n')}},
      {"bar up to Quit and Enter", {kKeyUp, kKeyEnter}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig;
    const std::shared_ptr<PortRecord> record = rig.FakeCom1();
    rig.keys.Press(kKeyEnter);
    rig.keys.Press(kKeyRight);
    rig.keys.Press(kKeyEnter);
    for (int key : c.keys) rig.keys.PressAfterMs(4000, key);
    EXPECT_EQ(rig.RunWith(1, kBuildB), 0);
    // No confirmation and no pause: the run ends when the key arrives.
    EXPECT_EQ(rig.clock.NowUs(), 4000 * kMs);
    EXPECT_EQ(rig.ui.ActiveWindow(), 0);
    EXPECT_TRUE(record->closed);
    EXPECT_EQ(record->lines, 0);
  }
}

// Each case feeds the keys that lead to one particular wait and then the end request. RunShell
// must return 128 plus the signal number, for example 128 + 15 = 143 for SIGTERM, and must still
// close its windows and any port it opened.
TEST_F(ShellTest, AnEndRequestedAtAnyWaitGivesThePortBackAsQuitDoes) {
  const struct {
    const char* name;
    std::vector<int> keys;  // the keys before the end comes
    int sig;
  } cases[] = {
      {"at the port menu", {}, SIGTERM},
      {"at the received-bytes question", {kKeyEnter}, SIGHUP},
      {"at the main menu", {kKeyEnter, kKeyRight, kKeyEnter}, SIGINT},
      {"inside a function", {kKeyEnter, kKeyRight, kKeyEnter, KeyForChar('H')}, SIGQUIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig;
    const std::shared_ptr<PortRecord> record = rig.FakeCom1();
    for (int key : c.keys) rig.keys.AnswerKey(key);
    rig.keys.AnswerEnd(c.sig);
    MainMenuActions functions;
    // "Calibrate" waits for a key of its own.
    bool functionRan = false;
    functions[MainMenuItem::kCalibrate] = [&functionRan](MasterContext& context) {
      functionRan = true;
      context.ui.WaitKey(ui::kWaitForever);
    };
    // The environment is built by hand because RunWith leaves the menu functions empty.
    ShellEnv env{rig.ui, rig.clock, rig.ports, 1, kBuildA, rig.session, functions};
    EXPECT_EQ(RunShell(env), 128 + c.sig);
    // Only the last case has four keys. Its H is the letter of Calibrate, so the function must run
    // there and in no other case.
    EXPECT_EQ(functionRan, c.keys.size() == 4);
    EXPECT_EQ(rig.ui.ActiveWindow(), 0);
    // A port opened is closed with every line off.
    if (!c.keys.empty()) {
      EXPECT_TRUE(record->closed);
      EXPECT_EQ(record->lines, 0);
    }
    // The end request is not part of the rig, so a fresh rig does not remove it. Left set, it
    // would carry over into the next case.
    ClearEndRequest();
  }
}

// Esc at 4000 ms closes the menu but must not end the shell. The N at 6000 ms does that, and the
// final clock reading confirms it.
TEST_F(ShellTest, EscInTheMainMenuShowsItAgainHalfASecondLater) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyRight, kKeyEnter});
  MenuKeyAt(4000, kKeyEsc);
  MenuKeyAt(6000, KeyForChar('N'));
  ASSERT_EQ(Run(1), 0);
  EXPECT_EQ(clock.NowUs(), 6000 * kMs);

  // The menu's window closes on Esc ...
  const auto* gone =
      recorder.FirstWhereFrom(4000 * kMs, [](const ui::Screen& s) { return !ShowsMainMenu(s); });
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->atUs, 4000 * kMs);
  // ... and comes back 500 ms later, bar on the first item.
  const auto* again = recorder.FirstWhereFrom(gone->atUs, ShowsMainMenu);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->atUs, 4500 * kMs);
  EXPECT_TRUE(AttrRun(again->screen, 3, 15, 20, 0x1F));
}

// No action is registered, so choosing the first item with A has nothing to run. The menu must
// come back at 4500 ms, in time for the N at 5000 ms.
TEST_F(ShellTest, FunctionNotBuiltYetClosesTheMenuAndReturns) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyRight, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('A'));
  MenuKeyAt(5000, KeyForChar('N'));
  ASSERT_EQ(Run(1), 0);
  // The extra microsecond skips screens presented at 4000 ms itself, when the old menu may still
  // have been showing.
  const auto* again = recorder.FirstWhereFrom(4000 * kMs + 1, ShowsMainMenu);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->atUs, 4500 * kMs);
}

// The function runs from 4000 to 5000 ms and the first N arrives at 4100 ms, in the middle of it.
// Had that key been kept, the next menu would have quit early, so a final time of 7000 ms shows
// that it was dropped.
TEST_F(ShellTest, ChosenFunctionRunsAfterTheMenuClosedAndKeysTypedInItAreDropped) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyRight, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('h'));
  // Typed while the function runs: flushed before the menu shows again, or
  // it would choose Quit.
  MenuKeyAt(4100, KeyForChar('N'));
  MenuKeyAt(7000, KeyForChar('N'));
  int runs = 0;
  // It starts as true so that the check below cannot pass unless the function really ran and saw
  // the menu gone.
  bool menuShownDuringRun = true;
  uint8_t portNumberSeen = 0;
  actions[MainMenuItem::kCalibrate] = [&](MasterContext& context) {
    ++runs;
    menuShownDuringRun = ShowsMainMenu(context.ui.GetScreen());
    portNumberSeen = context.session.portNumber;
    // Comparing addresses proves that the function gets the very build object handed to RunShell,
    // not a copy.
    EXPECT_EQ(&context.build, &kBuildA);
    context.ui.Delay(1000);
  };
  ASSERT_EQ(Run(1), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(menuShownDuringRun);
  EXPECT_EQ(portNumberSeen, 1);
  EXPECT_EQ(clock.NowUs(), 7000 * kMs);
}

// An opener reports failure by returning null and writing the reason into whyNot. The shell puts
// the device path in front only if the reason does not already begin with it. A failed port is not
// fatal: the main menu still opens and Quit returns 0.
TEST_F(ShellTest, PortThatCannotBeOpenedShowsWhyAndTheShellRunsOn) {
  ports.SetOpener(
      0,
      [](const LineSettings&, std::string& whyNot) -> std::unique_ptr<PortBackend> {
        whyNot = "/dev/ttyS1: Permission denied (add yourself to the dialout group)";
        return nullptr;
      },
      "/dev/ttyS1");
  ports.SetOpener(
      1,
      [](const LineSettings&, std::string& whyNot) -> std::unique_ptr<PortBackend> {
        whyNot = "device vanished";
        return nullptr;
      },
      "/dev/ttyUSB0");
  const struct {
    const char* name;
    std::vector<int> portKeys;
    std::string row1;
  } cases[] = {
      {"reason names the device",
       {kKeyEnter},
       "COM1 = /dev/ttyS1: Permission denied (add yourself to the dialout group)"},
      {"reason without the device", {kKeyDown, kKeyEnter}, "COM2 = /dev/ttyUSB0: device vanished"},
      {"row leading nowhere", {kKeyDown, kKeyDown, kKeyEnter}, "COM3 = no device for this port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig;
    for (int key : c.portKeys) rig.keys.Press(key);
    rig.keys.Press(kKeyRight);
    rig.keys.Press(kKeyEnter);
    rig.keys.PressAfterMs(4000, KeyForChar('N'));
    // Three ports are reported so that COM3, which has no opener, can also be chosen. The map is
    // the fixture's, as the rig's own one has no openers.
    EXPECT_EQ(rig.RunWith(3, kBuildA, &ports), 0);
    const auto* menu = rig.recorder.LastWhere(ShowsMainMenu);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(TextAt(menu->screen, 20, 1, static_cast<int>(c.row1.size())), c.row1);
  }
}

// A device path too long for the status row loses its middle; the reason
// at the end stays whole.
TEST_F(ShellTest, LongDevicePathIsShortenedInTheMiddleNotTheReason) {
  const std::string path = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const std::string reason = ": Permission denied (add yourself to the dialout group)";
  struct Case {
    const char* name;
    std::string why;
    std::string row1;
  };
  // The row holds 78 characters, 7 of them "COM1 = ". The long reason takes 55, which leaves 16
  // for the 62-character path: 7 from its front, three dots and 6 from its end. The short reason
  // takes 25 and leaves 46: 22, the dots and 21. The first two cases must give the same row
  // whether or not the reason names the device.
  const Case cases[] = {
      {"reason names the device", path + reason,
       "COM1 = /dev/se...-port0: Permission denied (add yourself to the dialout group)"},
      {"reason without the device", reason.substr(2),
       "COM1 = /dev/se...-port0: Permission denied (add yourself to the dialout group)"},
      {"short reason", path + ": Device or resource busy",
       "COM1 = /dev/serial/by-id/usb-...T_A50285BI-if00-port0: Device or resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This guards the table itself: an expected row of any other length would not fill the width
    // compared below.
    ASSERT_EQ(c.row1.size(), 78u);
    PortMap map;
    map.SetOpener(
        0,
        [why = c.why](const LineSettings&, std::string& whyNot) -> std::unique_ptr<PortBackend> {
          whyNot = why;
          return nullptr;
        },
        path);
    ShellRig rig;
    rig.keys.Press(kKeyEnter);
    rig.keys.Press(kKeyRight);
    rig.keys.Press(kKeyEnter);
    rig.keys.PressAfterMs(4000, KeyForChar('N'));
    EXPECT_EQ(rig.RunWith(1, kBuildA, &map), 0);
    const auto* menu = rig.recorder.LastWhere(ShowsMainMenu);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(TextAt(menu->screen, 20, 1, 78), c.row1);
  }
}

TEST_F(ShellTest, FloatingPointTrapsAreMaskedForTheRun) {
  FakePorts(1);
  Keys({kKeyEnter, kKeyRight, kKeyEnter});
  MenuKeyAt(4000, KeyForChar('N'));
  // The trap mask belongs to the thread and not to the rig, so it is saved here and put back
  // before the checks.
  const int before = fegetexcept();
  feenableexcept(FE_DIVBYZERO | FE_OVERFLOW);
  const int status = Run(1);
  // The mask is read after RunShell has returned, so the traps must still be off at that point.
  const int during = fegetexcept();
  // feenableexcept only adds traps, so all of them are cleared first to restore exactly the saved
  // set.
  fedisableexcept(FE_ALL_EXCEPT);
  feenableexcept(before);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(during & (FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW), 0);
}

// With no port reported the run must end before the banner. No keys are scripted, so reaching any
// menu would throw instead of returning kShellNoPort.
TEST_F(ShellTest, WithoutAnyPortTheShellLeavesTheScreenAlone) {
  EXPECT_EQ(Run(0), kShellNoPort);
  EXPECT_TRUE(recorder.Shots().empty());
  EXPECT_EQ(ui.ActiveWindow(), 0);
}

}  // namespace
}  // namespace hart::testing
