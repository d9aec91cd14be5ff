#include <gtest/gtest.h>

#include <string>

#include "tests/ui/kit_fixture.h"

namespace hart::ui::testing {
namespace {

using WindowTest = KitTest;

TEST_F(WindowTest, EachBorderStyleDrawsItsCornersAndEdges) {
  const struct {
    int style;
    const char* top;     // top row, corners included
    const char* middle;  // a side, the inside, the other side
    const char* bottom;
  } cases[] = {
      {kBorderSingle, "┌──┐", "│  │", "└──┘"},
      {kBorderDouble, "╔══╗", "║  ║", "╚══╝"},
      {kBorderSingleAcrossDoubleSides, "╓──╖", "║  ║", "╙──╜"},
      {kBorderDoubleAcrossSingleSides, "╒══╕", "│  │", "╘══╛"},
      {kBorderSolid, "████", "█  █", "████"},
      {kBorderNone, "    ", "    ", "    "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    const int handle = ui.OpenWindow(2, 10, 5, 13, c.style, 0x1E, 0x17);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(At(2, 10, 4), c.top);
    EXPECT_EQ(At(3, 10, 4), c.middle);
    EXPECT_EQ(At(4, 10, 4), c.middle);
    EXPECT_EQ(At(5, 10, 4), c.bottom);
    if (c.style != kBorderNone) {
      EXPECT_EQ(Attr(2, 10), 0x1E);
      EXPECT_EQ(Attr(5, 13), 0x1E);
      EXPECT_EQ(Attr(3, 11), 0x17);
    } else {
      EXPECT_TRUE(AttrRun(2, 10, 4, 0x17));
    }
    // The text area starts inside the border, or at the corner without one.
    ui.WriteText("x");
    const int inset = c.style == kBorderNone ? 0 : 1;
    EXPECT_EQ(Ch(2 + inset, 10 + inset), 'x');
    ui.CloseWindow();
    EXPECT_EQ(At(2, 10, 4), "    ");
    EXPECT_EQ(Attr(2, 10), 0x07);
  }
}

TEST_F(WindowTest, CentringFlagsUseTheCoordinatesAsASize) {
  // 10 rows by 34 columns, the banner's window: centred at rows 7-16, columns 23-56.
  ASSERT_GT(ui.OpenWindow(0, 0, 9, 33, kBorderDouble | kCentreHorizontally | kCentreVertically,
                          0x1F, 0x1F),
            0);
  EXPECT_EQ(Ch(7, 23), 0xC9);
  EXPECT_EQ(Ch(16, 56), 0xBC);
  EXPECT_EQ(Ch(6, 23), ' ');
  ui.CloseWindow();
  // Only horizontally: the rows stay as given.
  ASSERT_GT(
      ui.OpenWindow(5, 0, 14, 25, kBorderSingleAcrossDoubleSides | kCentreHorizontally, 0x0F, 0x0F),
      0);
  EXPECT_EQ(Ch(5, 27), 0xD6);
  EXPECT_EQ(Ch(14, 52), 0xBD);
  ui.CloseWindow();
  // Only vertically: an odd leftover row goes below.
  ASSERT_GT(ui.OpenWindow(0, 3, 11, 8, kBorderSingle | kCentreVertically, 0x0F, 0x0F), 0);
  EXPECT_EQ(Ch(6, 3), 0xDA);
  EXPECT_EQ(Ch(17, 8), 0xD9);
}

TEST_F(WindowTest, WindowsThatDoNotFitAreRefusedAndHandlesAreNotReused) {
  EXPECT_EQ(ui.OpenWindow(20, 0, 25, 10, kBorderSingle, 0x07, 0x07), -1);
  EXPECT_EQ(ui.OpenWindow(0, 70, 3, 80, kBorderSingle, 0x07, 0x07), -1);
  EXPECT_EQ(ui.OpenWindow(-1, 0, 3, 10, kBorderSingle, 0x07, 0x07), -1);
  EXPECT_EQ(ui.OpenWindow(5, 5, 4, 10, kBorderSingle, 0x07, 0x07), -1);
  EXPECT_EQ(ui.OpenWindow(0, 0, 3, 10, 9, 0x07, 0x07), -1);
  EXPECT_EQ(ui.OpenWindow(0, 0, 25, 80, kBorderNone | kCentreHorizontally, 0x07, 0x07), -1);
  EXPECT_EQ(ui.ActiveWindow(), 0);

  const int a = ui.OpenWindow(0, 0, 24, 79, kBorderNone, 0x7F, 0x7F);
  const int b = ui.OpenWindow(1, 1, 5, 20, kBorderSingle, 0x1F, 0x1F);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(ui.ActiveWindow(), b);
  ui.CloseWindow();
  EXPECT_EQ(ui.ActiveWindow(), a);
  const int c = ui.OpenWindow(1, 1, 5, 20, kBorderSingle, 0x1F, 0x1F);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
}

TEST_F(WindowTest, StackOfThreeRestoresWhatLayBeneathAndCoveredWindowsStillTakeText) {
  const int backdrop = ui.OpenWindow(0, 0, 24, 79, kBorderNone, 0x7F, 0x7F);
  const int status = ui.OpenWindow(19, 0, 21, 79, kBorderNone, 0x20, 0x20);
  ui.WriteText(" STATUS:");
  const int popup = ui.OpenWindow(15, 30, 20, 50, kBorderDouble, 0x4F, 0x4F);
  ASSERT_GT(popup, 0);
  ui.WriteText("over");
  EXPECT_EQ(At(16, 31, 4), "over");
  EXPECT_EQ(Ch(20, 30), 0xC8);

  // Into the covered status window: its visible cells change at once, the
  // covered ones only in its own cells.
  ui.PrintAt(status, 1, 25, 0x20, "%s", "hidden-and-shown");  // columns 25..40
  EXPECT_EQ(At(20, 25, 5), "hidde");
  EXPECT_TRUE(AttrRun(20, 25, 5, 0x20));
  EXPECT_EQ(Ch(20, 31), 0xCD);  // the pop-up's bottom border stays on top
  EXPECT_EQ(Attr(20, 31), 0x4F);
  ui.WriteTo(backdrop, "backdrop text");
  EXPECT_EQ(At(0, 0, 13), "backdrop text");
  EXPECT_EQ(Attr(0, 0), 0x7F);

  ui.CloseWindow();  // the pop-up
  EXPECT_EQ(At(20, 25, 16), "hidden-and-shown");
  EXPECT_EQ(At(16, 30, 21), std::string(21, ' '));
  EXPECT_TRUE(AttrRun(16, 30, 21, 0x7F));
  EXPECT_TRUE(AttrRun(19, 30, 21, 0x20));
  EXPECT_EQ(At(19, 0, 8), " STATUS:");
  ui.CloseWindow();  // the status window
  EXPECT_TRUE(AttrRun(20, 0, 80, 0x7F));
  EXPECT_EQ(At(20, 25, 16), std::string(16, ' '));
  ui.CloseWindow();
  EXPECT_TRUE(AttrRun(20, 0, 80, 0x07));
  EXPECT_EQ(ui.ActiveWindow(), 0);
  ui.CloseWindow();  // none open: nothing happens
}

TEST_F(WindowTest, CloseAllWindowsLeavesTheBareScreen) {
  ui.OpenWindow(0, 0, 24, 79, kBorderNone, 0x7F, 0x7F);
  ui.OpenWindow(3, 3, 8, 30, kBorderSingle, 0x1F, 0x1F);
  ui.WriteText("hello");
  ui.CloseAllWindows();
  EXPECT_EQ(ui.ActiveWindow(), 0);
  for (int r = 0; r < kScreenRows; ++r) {
    ASSERT_TRUE(AttrRun(r, 0, 80, 0x07));
    ASSERT_EQ(Row(r), std::string(80, ' '));
  }
}

TEST_F(WindowTest, TitleIsCentredOnTheTopBorder) {
  // 57 columns wide, a 31-character title: it starts 13 columns in.
  ui.OpenWindow(1, 12, 17, 68, kBorderSingle, 0x6F, 0x6F);
  ui.SetTitle("<<  Select Desired Function  >>", 0x6E);
  EXPECT_EQ(At(1, 25, 31), "<<  Select Desired Function  >>");
  EXPECT_EQ(Attr(1, 25), 0x6E);
  EXPECT_EQ(At(1, 12, 13), "┌────────────");
  EXPECT_EQ(At(1, 56, 13), "────────────┐");
  // Too long for the edge: cut, the corners stay.
  ui.OpenWindow(5, 5, 8, 10, kBorderDouble, 0x1F, 0x1F);
  ui.SetTitle("much too long", 0x1F);
  EXPECT_EQ(At(5, 5, 6), "╔much╗");
}

TEST_F(WindowTest, ClearWindowBlanksTheTextAreaAndHomesTheCursor) {
  const int first = ui.OpenWindow(2, 2, 6, 20, kBorderSingle, 0x1E, 0x17);
  ui.WriteText("line one\nline two");
  const int second = ui.OpenWindow(10, 10, 14, 30, kBorderSingle, 0x1E, 0x30);
  ui.WriteText("other");
  ui.ClearWindow(first);
  EXPECT_EQ(At(3, 3, 8), std::string(8, ' '));
  EXPECT_EQ(At(4, 3, 8), std::string(8, ' '));
  EXPECT_EQ(Ch(2, 2), 0xDA);
  EXPECT_EQ(At(11, 11, 5), "other");
  ui.ClearWindow();  // the active one
  EXPECT_EQ(At(11, 11, 5), "     ");
  EXPECT_EQ(Attr(11, 11), 0x30);
  ui.WriteText("X");
  EXPECT_EQ(Ch(11, 11), 'X');
  ui.WriteTo(first, "Y");
  EXPECT_EQ(Ch(3, 3), 'Y');
  EXPECT_EQ(second, ui.ActiveWindow());
}

TEST_F(WindowTest, TextWrapsAtTheEdgeAndScrollsAtTheBottom) {
  // A text area of 3 rows by 5 columns at screen rows 1-3, columns 1-5.
  ui.OpenWindow(0, 0, 4, 6, kBorderSingle, 0x1E, 0x17);
  ui.WriteText("abcdefg");
  EXPECT_EQ(At(1, 1, 5), "abcde");
  EXPECT_EQ(At(2, 1, 5), "fg   ");
  ui.WriteText("\nrow3\nrow4");
  EXPECT_EQ(At(1, 1, 5), "fg   ");
  EXPECT_EQ(At(2, 1, 5), "row3 ");
  EXPECT_EQ(At(3, 1, 5), "row4 ");
  EXPECT_TRUE(AttrRun(3, 1, 5, 0x17));
  EXPECT_EQ(Ch(3, 0), 0xB3);  // the border does not scroll
  EXPECT_EQ(Ch(4, 1), 0xC4);
  // A full row followed by "\n" starts just one new row.
  ui.ClearWindow();
  ui.WriteText("12345\nX");
  EXPECT_EQ(At(1, 1, 5), "12345");
  EXPECT_EQ(At(2, 1, 5), "X    ");
  ui.PrintText("%d-%s", 42, "z");
  EXPECT_EQ(At(2, 1, 5), "X42-z");
}

TEST_F(WindowTest, ScrollingACoveredWindowKeepsTheWindowAboveOnTop) {
  ui.OpenWindow(0, 0, 3, 9, kBorderNone, 0x20, 0x20);
  ui.WriteText("one\ntwo\nthree\nfour");
  const int top = ui.OpenWindow(1, 0, 1, 3, kBorderNone, 0x4F, 0x4F);
  ui.WriteText("TOP!");
  ui.WriteTo(1, "\nfive");
  EXPECT_EQ(At(0, 0, 5), "two  ");
  EXPECT_EQ(At(1, 0, 6), "TOP!e ");
  EXPECT_EQ(At(3, 0, 5), "five ");
  ui.CloseWindow();
  EXPECT_EQ(At(1, 0, 6), "three ");
  EXPECT_NE(top, 0);
}

TEST_F(WindowTest, WriteCentredCentresTheFirstRunAfterTheLeadingNewlines) {
  // The banner: 32 text columns.
  ui.OpenWindow(7, 23, 16, 56, kBorderDouble, 0x1F, 0x1F);
  ui.WriteCentred("\n\nDELVINOX (tm) Version 4.3\n");
  // 25 characters in 32 columns: 3 blanks before.
  EXPECT_EQ(At(10, 24, 32), "   DELVINOX (tm) Version 4.3    ");
  ui.WriteCentred("ab\ncd");
  // After the trailing "\n" above, the next run centres on the next row;
  // what follows its "\n" is plain text from column 0.
  EXPECT_EQ(At(11, 24 + 15, 2), "ab");
  EXPECT_EQ(At(12, 24, 3), "cd ");
  // An odd leftover blank goes to the right.
  ui.OpenWindow(0, 0, 2, 6, kBorderSingle, 0x1F, 0x1F);  // 5 columns
  ui.WriteCentred("xy");
  EXPECT_EQ(At(1, 1, 5), " xy  ");
  // Longer than the row: from column 0, wrapping.
  ui.ClearWindow();
  ui.WriteCentred("abcdefg");
  EXPECT_EQ(At(1, 1, 5), "fg   ");  // one text row: "abcde" scrolled away
}

TEST_F(WindowTest, WriteAtPadsOrCutsAndKeepsTheCursor) {
  ui.OpenWindow(19, 0, 21, 79, kBorderNone, 0x20, 0x20);
  ui.WriteAt(0, 0, 0x20, "0123456789", 8);
  EXPECT_EQ(At(19, 0, 10), "01234567  ");
  ui.WriteAt(2, 1, 0x30, "RCV BYTES: ", 12);
  EXPECT_EQ(At(21, 1, 13), "RCV BYTES:   ");
  EXPECT_TRUE(AttrRun(21, 1, 12, 0x30));
  EXPECT_EQ(Attr(21, 13), 0x20);
  // Cut at the window's edge as well.
  ui.WriteAt(1, 76, 0x2F, "abcdefgh", 8);
  EXPECT_EQ(At(20, 76, 4), "abcd");
  // The cursor did not move.
  ui.WriteText("!");
  EXPECT_EQ(Ch(19, 0), '!');
}

TEST_F(WindowTest, PrintAtFormatsWithoutPaddingAndKeepsTheCursor) {
  const int status = ui.OpenWindow(19, 0, 21, 79, kBorderNone, 0x20, 0x20);
  ui.PrintAt(status, 0, 10, 0x20, "Com Port: COM%d   Com Try:", 3);
  EXPECT_EQ(At(19, 10, 26), "Com Port: COM3   Com Try: ");
  ui.PrintAt(status, 0, 62, 0x20, "%s", "     ");
  ui.PrintAt(status, 0, 64, 0x2E, "%d", 7);
  EXPECT_EQ(At(19, 62, 5), "  7  ");
  EXPECT_EQ(Attr(19, 64), 0x2E);
  EXPECT_EQ(Attr(19, 65), 0x20);
  ui.PrintAt(status, 0, 75, 0x20, "%s", "overflowing");
  EXPECT_EQ(At(19, 75, 5), "overf");
  EXPECT_EQ(At(20, 0, 5), "     ");  // no wrap
  // A long format result is cut in the kit's buffer, never overrun.
  const std::string huge(5000, 'h');
  ui.PrintAt(status, 1, 0, 0x20, "%s", huge.c_str());
  EXPECT_EQ(At(20, 0, 80), std::string(80, 'h'));
  ui.PrintText("%s", huge.c_str());
  ui.WriteText("@");
  EXPECT_EQ(ui.ActiveWindow(), status);
}

TEST_F(WindowTest, WriteScreenLastsUntilTheCellsBeneathAreRecomposed) {
  ui.OpenWindow(0, 0, 24, 79, kBorderNone, 0x7F, 0x7F);
  ui.WriteScreen(24, 75, 0x1F, "abcdefgh");
  EXPECT_EQ(At(24, 75, 5), "abcde");
  EXPECT_EQ(Attr(24, 75), 0x1F);
  ui.OpenWindow(22, 70, 24, 76, kBorderSingle, 0x0F, 0x0F);
  ui.CloseWindow();
  EXPECT_EQ(At(24, 75, 5), "  cde");
  EXPECT_EQ(Attr(24, 75), 0x7F);
}

TEST_F(WindowTest, ErrorPopupShowsBelowTheCursorWaitsForAKeyAndCloses) {
  ui.OpenWindow(0, 0, 24, 79, kBorderNone, 0x7F, 0x7F);
  ui.WriteText("\n\n\n     here");
  keys.Press(KeyForChar('x'));  // typed before: flushed, not the answer
  keys.PressAfterMs(100, kKeyEnter);
  ui.ErrorPopup("Instrument not responding");
  EXPECT_EQ(keys.KeysLeft(), 0u);
  const Screen& shown = keys.Shown();
  // The cursor stood at row 3; the box begins two rows below it.
  bool found = false;
  for (int r = 4; r < 8; ++r) {
    const std::string row = shown.RowText(r);
    const size_t at = row.find("Instrument not responding");
    if (at == std::string::npos) continue;
    found = true;
    EXPECT_EQ(shown.At(r, static_cast<int>(at)).attr, 0x4F);
    EXPECT_EQ(r, 6);
  }
  EXPECT_TRUE(found);
  EXPECT_NE(shown.RowText(5).find("Error"), std::string::npos);
  // Closed again.
  EXPECT_TRUE(AttrRun(5, 0, 80, 0x7F));
  EXPECT_TRUE(AttrRun(6, 0, 80, 0x7F));
}

TEST_F(WindowTest, ErrorPopupNearTheBottomMovesUpAndStaysOnScreen) {
  ui.OpenWindow(0, 0, 24, 79, kBorderNone, 0x7F, 0x7F);
  ui.WriteText(std::string(24, '\n').c_str());
  ui.WriteText(std::string(76, ' ').c_str());
  keys.PressAfterMs(1, kKeyEsc);
  ui.ErrorPopup("two\nlines of text");
  const Screen& shown = keys.Shown();
  EXPECT_EQ(shown.At(24, 79).ch, 0xD9);
  EXPECT_EQ(shown.At(24, 79).attr, 0x4F);
  EXPECT_NE(shown.RowText(23).find("lines of text"), std::string::npos);
  EXPECT_NE(shown.RowText(22).find("two"), std::string::npos);
  EXPECT_TRUE(AttrRun(24, 60, 20, 0x7F));
}

TEST_F(WindowTest, AnExhaustedScriptLeavesNoErrorPopupBehind) {
  const int backdrop = ui.OpenWindow(0, 0, 24, 79, kBorderNone, 0x7F, 0x7F);
  EXPECT_THROW(ui.ErrorPopup("  Bad Number  "), ScriptExhausted);
  EXPECT_EQ(ui.ActiveWindow(), backdrop);
  for (int r = 0; r < kScreenRows; ++r) ASSERT_TRUE(AttrRun(r, 0, 80, 0x7F));
}

TEST_F(WindowTest, CursorFollowsTheActiveWindowAndHides) {
  ui.OpenWindow(4, 10, 10, 40, kBorderSingle, 0x1F, 0x1F);
  ui.WriteText("\nabc");
  ui.Refresh();
  EXPECT_EQ(keys.Shown().cursorRow, 6);
  EXPECT_EQ(keys.Shown().cursorCol, 14);
  EXPECT_TRUE(keys.Shown().cursorVisible);
  ui.HideCursor();
  ui.Delay(20);
  EXPECT_FALSE(keys.Shown().cursorVisible);
  EXPECT_EQ(clock.NowUs(), 20'000u);
}

}  // namespace
}  // namespace hart::ui::testing
