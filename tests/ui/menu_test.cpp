/*
 * Runs menus from scripted keys and checks the tag returned, the actions that ran and the cells on
 * screen. The first fixture builds its menus with begin, item and end calls inside a window it
 * opened itself; the second passes a table whose window the run opens and closes. Keys are queued
 * before MenuRun, because the run reads them until an item or Esc ends it, and a script that runs
 * dry throws ScriptExhausted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/kit_fixture.h"

namespace hart::ui::testing {
namespace {

// Three items in a vertical menu at window rows 1-3, like the port menu but
// with a bar wider than the labels.
class MenuTest : public KitTest {
 protected:
  void SetUp() override {
    // Text area at screen rows 6-13, columns 21-44.
    ASSERT_GT(ui.OpenWindow(5, 20, 14, 45, kBorderSingle, 0x0F, 0x0F), 0);
  }
  // Item row 1, column 0 lands on screen row 7, column 21, and the label starts labelOffset cells
  // further right, at column 23 by default. The letter 'A' does not occur in "COM1", so it chooses
  // that item with no cell to light up. "Second" has no action, so choosing it leaves `log` empty.
  void Build(int initialTag, int barWidth = 8, int labelOffset = 2) {
    ui.MenuBegin(3);
    ui.MenuItem(1, 0, "COM1", 'A', 10, true, [this] { log.push_back("one"); });
    ui.MenuItem(2, 0, "Second", 'S', 20, true);
    ui.MenuItem(3, 0, "Third", 'd', 30, true, [this] { log.push_back("three"); });
    ui.MenuEnd(initialTag, MenuDirection::kVertical, barWidth, labelOffset, 0x0F, 0x0E, 0x07, 0x31);
  }
  // The row (0-based item) the bar stands on in the last shown screen.
  int BarRow() {
    // Probes just the bar's first cell, at column 21; -1 means that no item carries the bar
    // attribute there.
    for (int i = 0; i < 3; ++i) {
      if (keys.Shown().At(7 + i, 21).attr == 0x31) return i;
    }
    return -1;
  }
  std::vector<std::string> log;
};

TEST_F(MenuTest, DrawsLabelsLettersAndTheBar) {
  Build(20);
  keys.Press(kKeyEsc);
  EXPECT_EQ(ui.MenuRun(), 0);
  const Screen& s = keys.Shown();
  EXPECT_EQ(s.Text(7, 21, 8), "  COM1  ");
  EXPECT_EQ(s.Text(8, 21, 8), "  Second");
  // The letter lights up at its first case-insensitive occurrence; the
  // rest of the label is in the text attribute.
  EXPECT_EQ(s.At(7, 23).attr, 0x0F);
  EXPECT_EQ(s.At(9, 23 + 4).attr, 0x0E);  // the "d" of "Third"
  EXPECT_EQ(s.At(9, 23).attr, 0x0F);
  EXPECT_EQ(s.At(7, 21).attr, 0x0F);
  // The bar: from the item's column for the bar width, on the initial tag.
  for (int c = 21; c < 29; ++c) EXPECT_EQ(s.At(8, c).attr, 0x31) << c;
  EXPECT_EQ(s.At(8, 29).attr, 0x0F);
}

TEST_F(MenuTest, BarCoversALabelLongerThanItsWidthAndZeroWidthMeansTheLabel) {
  // A four-cell bar would end at column 24, inside the label at columns 23 to 28, so it has to
  // stretch to column 28.
  Build(20, 4, 2);  // "Second" from offset 2: 8 cells
  keys.Press(kKeyEsc);
  ui.MenuRun();
  for (int c = 21; c < 29; ++c) EXPECT_EQ(keys.Shown().At(8, c).attr, 0x31) << c;
  EXPECT_EQ(keys.Shown().At(8, 29).attr, 0x0F);

  // With width 0 the ten-cell offset stays outside the bar, which covers columns 31 to 35.
  Build(30, 0, 10);  // exactly "Third" at column 10
  keys.Press(kKeyEsc);
  ui.MenuRun();
  EXPECT_EQ(keys.Shown().Text(9, 31, 5), "Third");
  EXPECT_EQ(keys.Shown().At(9, 30).attr, 0x0F);
  for (int c = 31; c < 36; ++c) EXPECT_EQ(keys.Shown().At(9, c).attr, 0x31) << c;
  EXPECT_EQ(keys.Shown().At(9, 36).attr, 0x0F);
}

TEST_F(MenuTest, ArrowsMoveTheBarAndWrap) {
  const struct {
    const char* name;
    int initialTag;
    std::vector<int> keysPressed;
    int expectedTag;
  } cases[] = {
      {"Enter on the initial tag", 20, {kKeyEnter}, 20},
      {"unknown initial tag starts on the first", 99, {kKeyEnter}, 10},
      {"down", 10, {kKeyDown, kKeyEnter}, 20},
      {"down wraps to the first", 30, {kKeyDown, kKeyEnter}, 10},
      {"up wraps to the last", 10, {kKeyUp, kKeyEnter}, 30},
      {"right and left move too", 10, {kKeyRight, kKeyRight, kKeyLeft, kKeyEnter}, 20},
      {"home and end", 20, {kKeyEnd, kKeyEnter}, 30},
      {"home", 30, {kKeyHome, kKeyEnter}, 10},
      {"other keys ignored", 10, {KeyForChar('z'), kKeyTab, kKeyPageDown, kKeyEnter}, 10},
  };
  // Each case builds the menu again, so the bar starts from its own initial tag: right, right,
  // left from 10 goes 20, 30, 20. KeysLeft() at 0 shows that the run ended on the last key and not
  // before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Build(c.initialTag);
    for (int key : c.keysPressed) keys.Press(key);
    EXPECT_EQ(ui.MenuRun(), c.expectedTag);
    EXPECT_EQ(keys.KeysLeft(), 0u);
  }
}

TEST_F(MenuTest, BarRedrawsTheItemItLeaves) {
  Build(10);
  // The other two keys come at later virtual times, so the run has to wait with the bar on
  // "Second" before it moves on.
  keys.Press(kKeyDown);
  keys.PressAfterMs(10, kKeyDown);
  keys.PressAfterMs(20, kKeyEsc);
  ui.MenuRun();
  // After the last move the bar is on the third item only.
  EXPECT_EQ(BarRow(), 2);
  EXPECT_EQ(keys.Shown().At(7, 21).attr, 0x0F);
  // Column 28 is the bar's last cell, so this catches a redraw that restores only the start of the
  // item.
  EXPECT_EQ(keys.Shown().At(8, 28).attr, 0x0F);
  EXPECT_EQ(keys.Shown().Text(8, 21, 8), "  Second");
}

TEST_F(MenuTest, LettersChooseInEitherCaseAndRunTheAction) {
  const struct {
    const char* name;
    char typed;
    int expectedTag;
    std::vector<std::string> expectedLog;
  } cases[] = {
      {"upper-case letter", 'S', 20, {}},
      {"lower-case letter", 's', 20, {}},
      {"lower-case item letter, upper key", 'D', 30, {"three"}},
      {"letter of the first item", 'a', 10, {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Build(10);
    // No Enter follows: the letter alone chooses the item, even with the bar standing on another
    // one.
    keys.Type(std::string(1, c.typed));
    EXPECT_EQ(ui.MenuRun(), c.expectedTag);
    EXPECT_EQ(log, c.expectedLog);
  }
}

// Both items answer to 'A'. In the first run the bar starts on "No", tag 0, yet the letter picks
// "Yes", which was added first. In the second run the arrow and Enter reach "No".
TEST_F(MenuTest, ALetterSharedByItemsChoosesTheFirst) {
  ui.MenuBegin(2);
  ui.MenuItem(4, 10, "Yes", 'A', 1, true);
  ui.MenuItem(4, 18, "No", 'A', 0, true);
  ui.MenuEnd(0, MenuDirection::kHorizontal, 5, 1, 0x0F, 0x0F, 0x0F, 0x31);
  keys.Type("a");
  EXPECT_EQ(ui.MenuRun(), 1);

  ui.MenuBegin(2);
  ui.MenuItem(4, 10, "Yes", 'A', 1, true);
  ui.MenuItem(4, 18, "No", 'A', 0, true);
  ui.MenuEnd(1, MenuDirection::kHorizontal, 5, 1, 0x0F, 0x0F, 0x0F, 0x31);
  keys.Press(kKeyRight);
  keys.PressAfterMs(5, kKeyEnter);
  // This 0 is the tag of "No", although a cancelled run returns the same value.
  EXPECT_EQ(ui.MenuRun(), 0);
  EXPECT_EQ(At(10, 31, 5), " Yes ");
  EXPECT_EQ(At(10, 39, 5), " No  ");
}

TEST_F(MenuTest, EscEndsTheRunOnlyWhenEscCancels) {
  Build(20);
  keys.Press(kKeyEsc);
  EXPECT_EQ(ui.MenuRun(), 0);
  EXPECT_TRUE(log.empty());

  // With cancelling off, Esc is read and dropped, and Down then moves the bar from tag 10 to 20.
  ui.SetEscCancels(false);
  Build(10);
  keys.Press(kKeyEsc);
  keys.Press(kKeyDown);
  keys.Press(kKeyEnter);
  EXPECT_EQ(ui.MenuRun(), 20);
  // The menu's window stays open after a plain run.
  EXPECT_GT(ui.ActiveWindow(), 0);
}

TEST_F(MenuTest, AnItemThatDoesNotCloseReturnsToTheMenuAfterItsAction) {
  int runs = 0;
  ui.MenuBegin(2);
  ui.MenuItem(1, 0, "Again", 'G', 5, false, [&] {
    ++runs;
    ui.WriteAt(1, 0, 0x0F, "scribble", 8);  // drawn over the menu
  });
  ui.MenuItem(2, 0, "Done", 'D', 6, true);
  // With bar width 0, the redraw after an action paints the five cells of "Again" and leaves the
  // "ble" of "scribble" beside them.
  ui.MenuEnd(5, MenuDirection::kVertical, 0, 0, 0x0F, 0x0E, 0x0F, 0x31);
  // Two runs by letter and one by Enter make three; Enter works because the bar still stands on
  // "Again" when the menu comes back.
  keys.Type("gg");
  keys.Press(kKeyEnter);
  keys.PressAfterMs(1, KeyForChar('d'));
  EXPECT_EQ(ui.MenuRun(), 6);
  EXPECT_EQ(runs, 3);
  // The menu was drawn again after the action.
  EXPECT_EQ(At(7, 21, 8), "Againble");
}

// Esc is off and no key is queued, so a run that waited for input would throw; it has to return 0
// without reading a key.
TEST_F(MenuTest, AMenuWithoutItemsReturnsAtOnce) {
  ui.MenuBegin(0);
  ui.MenuEnd(0, MenuDirection::kVertical, 0, 10, 0x0F, 0x0F, 0x0F, 0x31);
  ui.SetEscCancels(false);
  EXPECT_EQ(ui.MenuRun(), 0);
}

// 'o' starts the inner menu from inside the outer run, 'i' ends the inner one with 7, and 'l' is
// then read by the outer menu. The inner MenuBegin must therefore leave the outer menu's items
// intact.
TEST_F(MenuTest, AnActionMayRunAMenuOfItsOwn) {
  ui.MenuBegin(1);
  ui.MenuItem(1, 0, "Outer", 'O', 1, false, [&] {
    ui.MenuBegin(1);
    ui.MenuItem(2, 0, "Inner", 'I', 7, true);
    ui.MenuEnd(7, MenuDirection::kVertical, 0, 0, 0x0F, 0x0F, 0x0F, 0x31);
    EXPECT_EQ(ui.MenuRun(), 7);
  });
  ui.MenuItem(3, 0, "Leave", 'L', 2, true);
  ui.MenuEnd(1, MenuDirection::kVertical, 0, 0, 0x0F, 0x0F, 0x0F, 0x31);
  keys.Type("oil");
  EXPECT_EQ(ui.MenuRun(), 2);
}

// The main menu's shape: its own window, opened by the run.
class MenuTableTest : public KitTest {
 protected:
  // The border takes one cell, so item row 1, column 2 lands on screen row 3, column 15. "Stay"
  // and "Quit" both have tag 0, which is also what Esc returns, so `log` is what tells them apart.
  // The lambdas hold `this`, so a table must not outlive its fixture.
  MenuTable Table() {
    MenuTable t{};
    t.top = 1;
    t.left = 12;
    t.bottom = 17;
    t.right = 68;
    t.borderStyle = kBorderSingle;
    t.borderAttr = 0x6F;
    t.textAttr = 0x6F;
    // Runs when the menu's window is already the active one, so the title goes on that window and
    // not on the backdrop.
    t.onOpen = [this] {
      ui.SetTitle("<<  Select Desired Function  >>", 0x6F);
      windowWhenOpened = ui.ActiveWindow();
    };
    t.items = {
        {1, 2, "Flash LEDs", 'A', 20, true, [this] { Action("flash"); }},
        {2, 2, "Stay", 'B', 0, false, [this] { Action("stay"); }},
        {3, 2, "Quit", 'N', 0, true, [this] { Action("quit"); }},
    };
    t.initialTag = 20;
    t.direction = MenuDirection::kVertical;
    t.barWidth = 20;
    t.labelOffset = 2;
    t.itemAttr = 0x6F;
    t.letterAttr = 0x6F;
    t.inactiveAttr = 0x6F;
    t.barAttr = 0x1F;
    return t;
  }
  void Action(const std::string& name) {
    log.push_back(name);
    // What was on screen when the action ran: is the menu's window there?
    menuShownDuringAction.push_back(ui.GetScreen().RowText(1).find("Select Desired") !=
                                    std::string::npos);
  }
  // The backdrop's attribute 0x7F differs from the menu's 0x6F, so the cells of row 1 show whether
  // the menu's window is gone.
  void SetUp() override { backdrop = ui.OpenWindow(0, 0, 24, 79, kBorderNone, 0x7F, 0x7F); }

  int backdrop = 0;
  int windowWhenOpened = 0;
  std::vector<std::string> log;
  std::vector<bool> menuShownDuringAction;
};

TEST_F(MenuTableTest, OpensItsWindowAndShowsTheBarOnTheInitialTag) {
  keys.Press(kKeyEsc);
  EXPECT_EQ(ui.MenuRun(Table()), 0);
  // The run is over, yet the last frame presented still has the menu in it. AttrRun below reads
  // the kit's own screen, where the window is gone.
  const Screen& s = keys.Shown();
  EXPECT_EQ(s.Text(1, 25, 31), "<<  Select Desired Function  >>");
  EXPECT_EQ(s.At(1, 12).ch, 0xDA);
  EXPECT_EQ(s.Text(3, 15, 20), "  Flash LEDs        ");
  for (int c = 15; c < 35; ++c) EXPECT_EQ(s.At(3, c).attr, 0x1F) << c;
  EXPECT_EQ(s.At(3, 35).attr, 0x6F);
  EXPECT_EQ(s.At(4, 15).attr, 0x6F);
  EXPECT_NE(windowWhenOpened, backdrop);
  // Esc closed the window: only the backdrop is left.
  EXPECT_EQ(ui.ActiveWindow(), backdrop);
  EXPECT_TRUE(AttrRun(1, 0, 80, 0x7F));
}

TEST_F(MenuTableTest, TheWindowClosesBeforeACloseOnSelectAction) {
  keys.Press(KeyForChar('n'));
  EXPECT_EQ(ui.MenuRun(Table()), 0);
  EXPECT_EQ(log, std::vector<std::string>{"quit"});
  EXPECT_EQ(menuShownDuringAction, std::vector<bool>{false});
  EXPECT_EQ(ui.ActiveWindow(), backdrop);

  // A second run from a fresh table starts on tag 20 again; `log` still holds "quit", hence
  // back().
  keys.Press(kKeyEnter);
  EXPECT_EQ(ui.MenuRun(Table()), 20);
  EXPECT_EQ(log.back(), "flash");
}

// 'b' runs "Stay" without ending the run, so End and Enter are still read. The window is up for
// the first action and closed before the second.
TEST_F(MenuTableTest, AnItemThatStaysRunsWithTheWindowOpen) {
  keys.Press(KeyForChar('b'));
  keys.Press(kKeyEnd);
  keys.Press(kKeyEnter);
  EXPECT_EQ(ui.MenuRun(Table()), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"stay", "quit"}));
  EXPECT_EQ(menuShownDuringAction, (std::vector<bool>{true, false}));
}

// A result of 20 and not 0 shows that Esc was passed over and Enter chose the initial item.
TEST_F(MenuTableTest, EscIgnoredWhenItDoesNotCancel) {
  ui.SetEscCancels(false);
  keys.Press(kKeyEsc);
  keys.Press(kKeyEnter);
  EXPECT_EQ(ui.MenuRun(Table()), 20);
  EXPECT_EQ(ui.ActiveWindow(), backdrop);
}

// No key is queued, so the exception leaves MenuRun from its wait for one; the window it opened
// must be closed on that path too.
TEST_F(MenuTableTest, AnExhaustedScriptLeavesNoWindowBehind) {
  EXPECT_THROW(ui.MenuRun(Table()), ScriptExhausted);
  EXPECT_EQ(ui.ActiveWindow(), backdrop);
  EXPECT_TRUE(AttrRun(1, 0, 80, 0x7F));
}

}  // namespace
}  // namespace hart::ui::testing
