/*
 * Checks how the kit's keyboard calls take, wait for, drop and echo keys, using a scripted backend
 * on a virtual clock. A key is scripted as due at once, due at a later time, or as an answer that
 * appears when the kit waits, and the tests turn on how these three kinds are ordered and flushed.
 * Waiting moves the clock instead of taking real time, so exact times can be compared. The last
 * test drives the backend directly, without the kit.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/ui/kit_fixture.h"

namespace hart::ui::testing {
namespace {

using KeysTest = KitTest;

TEST_F(KeysTest, GetKeyTakesKeysInScriptOrderAndPresentsFirst) {
  ui.OpenWindow(0, 0, 2, 20, kBorderSingle, 0x1F, 0x1F);
  ui.WriteText("shown");
  keys.Type("ab\n\x1b");
  // Looking does not take the key: the a is still there for the first GetKey.
  EXPECT_TRUE(ui.KeyWaiting());
  const uint64_t before = keys.Presents();
  EXPECT_EQ(ui.GetKey(), KeyForChar('a'));
  // The screen is presented even though a key is already waiting, so the user sees the text before
  // the key is acted on.
  EXPECT_GT(keys.Presents(), before);
  EXPECT_EQ(keys.Shown().Text(1, 1, 5), "shown");
  EXPECT_EQ(ui.GetKey(), KeyForChar('b'));
  EXPECT_EQ(ui.GetKey(), kKeyEnter);
  EXPECT_EQ(ui.GetKey(), kKeyEsc);
  EXPECT_FALSE(ui.KeyWaiting());
}

TEST_F(KeysTest, GetKeyWaitsOnVirtualTimeForALaterKey) {
  keys.PressAfterMs(2500, KeyForChar('q'));
  // Queued second but due at once, so it overtakes the q without moving the clock.
  keys.Press(KeyForChar('z'));
  EXPECT_EQ(ui.GetKey(), KeyForChar('z'));
  EXPECT_EQ(clock.NowUs(), 0u);
  EXPECT_FALSE(ui.KeyWaiting());
  EXPECT_EQ(ui.GetKey(), KeyForChar('q'));
  EXPECT_EQ(clock.NowUs(), 2'500'000u);
}

TEST_F(KeysTest, FlushKeysDropsOnlyWhatHasArrived) {
  keys.Type("xyz");
  keys.PressAfterMs(10, KeyForChar('w'));
  ui.FlushKeys();
  // The w, due 10 ms later, had not arrived when the flush ran.
  EXPECT_EQ(keys.KeysLeft(), 1u);
  EXPECT_FALSE(ui.KeyWaiting());
  EXPECT_EQ(ui.GetKey(), KeyForChar('w'));
}

TEST_F(KeysTest, AnswersArriveOnlyWhenTheKitWaits) {
  keys.Answer("ab");
  keys.AnswerKey(kKeyEsc);
  // Not seen by a look at the keyboard, and not dropped by a flush.
  EXPECT_FALSE(ui.KeyWaiting());
  ui.FlushKeys();
  EXPECT_EQ(keys.KeysLeft(), 3u);
  // WaitKey flushes before it waits, yet the answer survives, since it arrives only with the wait.
  EXPECT_EQ(ui.WaitKey(kWaitForever), KeyForChar('a'));
  // Keys already due come before the next answer.
  keys.Press(KeyForChar('z'));
  EXPECT_EQ(ui.GetKey(), KeyForChar('z'));
  EXPECT_EQ(ui.GetKey(), KeyForChar('b'));
  EXPECT_EQ(ui.GetKey(), kKeyEsc);
  EXPECT_EQ(clock.NowUs(), 0u);
  EXPECT_EQ(keys.KeysLeft(), 0u);
}

TEST_F(KeysTest, WaitKeyTimesOutOnVirtualTime) {
  // 18 ticks of 18.2 per second from tick 0.
  EXPECT_EQ(ui.WaitKey(18), -1);
  // The time-out falls exactly where tick 18 starts, a little under one second.
  EXPECT_EQ(clock.NowUs(), Clock::TickStartUs(18));
  EXPECT_EQ(clock.Ticks(), 18u);

  // A key that comes in time ends the wait at its moment.
  clock.AdvanceMs(3);
  // 200 ms is well inside 18 ticks, and the flush at the start of WaitKey cannot drop a key that
  // has not arrived.
  keys.PressAfterMs(200, KeyForChar('q'));
  const uint64_t start = clock.NowUs();
  EXPECT_EQ(ui.WaitKey(18), KeyForChar('q'));
  EXPECT_EQ(clock.NowUs(), start + 200'000);

  // A key after the deadline stays for later.
  keys.PressAfterMs(2000, KeyForChar('r'));
  // Five ticks are about 275 ms, so the r at 2000 ms is still queued when the wait gives up.
  const uint32_t startTick = clock.Ticks();
  EXPECT_EQ(ui.WaitKey(5), -1);
  EXPECT_EQ(clock.Ticks(), startTick + 5);
  EXPECT_EQ(keys.KeysLeft(), 1u);
}

TEST_F(KeysTest, WaitKeyFlushesFirstAndCanWaitForEver) {
  keys.Type("old");
  keys.PressAfterMs(60'000, KeyForChar('n'));
  // The flush drops "old", then the clock runs a full minute to the n.
  EXPECT_EQ(ui.WaitKey(kWaitForever), KeyForChar('n'));
  EXPECT_EQ(clock.NowUs(), 60'000'000u);
  // Zero ticks: only a key that is there after the flush (none) counts.
  keys.Type("k");
  EXPECT_EQ(ui.WaitKey(0), -1);
}

TEST_F(KeysTest, ReadKeyEchoEchoesPrintableCharacters) {
  ui.OpenWindow(0, 0, 2, 20, kBorderSingle, 0x1F, 0x1F);
  keys.Press(KeyForChar('q'));
  keys.Press(kKeyUp);
  keys.Press(kKeyEnter);
  EXPECT_EQ(ui.ReadKeyEcho(), 'q');
  // A key without a character gives 0 and leaves the screen as it was.
  EXPECT_EQ(ui.ReadKeyEcho(), 0);
  EXPECT_EQ(ui.ReadKeyEcho(), '\r');
  EXPECT_EQ(At(1, 1, 3), "q  ");
}

TEST_F(KeysTest, AskYesNoTakesYNEnterAndEsc) {
  const struct {
    const char* name;
    std::string typed;
    // Used for Enter when it is y or n in either case; with an x, Enter is ignored and the n after
    // it answers.
    char defaultAnswer;
    int expected;
    const char* echo;
  } cases[] = {
      {"y", "y", 'N', 'Y', "Y"},
      {"upper N", "N", 'Y', 'N', "N"},
      {"Enter gives the default", "\n", 'y', 'Y', "Y"},
      {"Enter gives default N", "\n", 'N', 'N', "N"},
      {"other keys ignored", "xq1n", 'Y', 'N', "N"},
      {"Enter without a Y or N default ignored", "\nn", 'x', 'N', "N"},
      {"Esc", "\x1b", 'Y', 0, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.OpenWindow(0, 0, 2, 20, kBorderSingle, 0x1F, 0x1F);
    keys.Type(c.typed);
    EXPECT_EQ(ui.AskYesNo(c.defaultAnswer), c.expected);
    // The blank after the echo shows that ignored keys, such as x, q and 1, left nothing behind.
    EXPECT_EQ(At(1, 1, 2), std::string(c.echo) + " ");
    EXPECT_EQ(keys.KeysLeft(), 0u);
    ui.CloseWindow();
  }
}

TEST_F(KeysTest, EscCancelsIsOnAtStart) {
  EXPECT_TRUE(ui.EscCancels());
  ui.SetEscCancels(false);
  EXPECT_FALSE(ui.EscCancels());
}

TEST_F(KeysTest, AWaitThatTheScriptCannotEndThrows) {
  // With no key and no deadline the wait could never end, so the backend throws instead of hanging
  // the test.
  EXPECT_THROW(ui.GetKey(), ScriptExhausted);
  keys.Press(KeyForChar('a'));
  EXPECT_THROW(ui.WaitKey(kWaitForever), ScriptExhausted);  // the flush took the 'a'
  // A wait with a deadline just times out.
  EXPECT_EQ(ui.WaitKey(2), -1);
  try {
    ui.GetKey();
    FAIL() << "no exception";
  } catch (const ScriptExhausted& e) {
    EXPECT_NE(std::string(e.what()).find("deadline"), std::string::npos);
  }
}

// Key codes are numbered in the order they should come out: 0 is due at once, 1 and 2 at 100, 3
// and 4 at 500.
TEST(HeadlessBackendTest, KeysAtEqualTimesKeepScriptOrder) {
  VirtualClock clock(1000);
  HeadlessBackend keys(clock);
  keys.PressAt(500, 3);
  keys.PressAt(100, 1);
  keys.PressAt(500, 4);
  keys.Press(0);
  keys.PressAt(100, 2);
  EXPECT_EQ(keys.KeysLeft(), 5u);
  for (int expected = 0; expected < 5; ++expected) {
    ASSERT_TRUE(keys.WaitKey(UINT64_MAX));
    EXPECT_EQ(keys.TakeKey(), expected);
  }
  // The times given to PressAt count from the clock's 1000 here, so the last keys come at 1000 +
  // 500.
  EXPECT_EQ(clock.NowUs(), 1500u);
  EXPECT_THROW(keys.TakeKey(), ScriptExhausted);
  // The deadline is a clock time, not a duration: the clock stops at 9000, not at 10500.
  EXPECT_FALSE(keys.WaitKey(9000));
  EXPECT_EQ(clock.NowUs(), 9000u);
}

}  // namespace
}  // namespace hart::ui::testing
