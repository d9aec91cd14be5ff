#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/frame.h"
#include "link/line/modem_port.h"
#include "link/transport.h"
#include "master/actions.h"
#include "tests/master/screen_rig.h"
#include "tests/support/counting_transport.h"
#include "ui/keys.h"

namespace hart {
namespace {

using testing::ScreenRig;
using testing::ShowsText;

constexpr uint8_t kBothLines = kLineDtr | kLineRts;
// 100 characters at the line's character time.
constexpr uint64_t kBurstUs = 100 * WireTimeUs(1);

// The lines as they stood at `atUs`, from the log of changes (the rig leaves
// DTR on and RTS off before the action starts).
uint8_t LinesAt(const std::vector<sim::LineChange>& log, uint64_t atUs) {
  uint8_t lines = kLineDtr;
  for (const sim::LineChange& change : log) {
    if (change.atUs > atUs) break;
    lines = change.lines;
  }
  return lines;
}

TEST(FlashLedsTest, AKeyAlreadyWaitingSendsNoBurst) {
  ScreenRig rig({sim::InstrumentConfig{}});
  const size_t changesBefore = rig.line->LineLog().size();
  rig.keys.Press(ui::KeyForChar('x'));
  rig.Run(FlashLeds);
  EXPECT_TRUE(rig.line->SentLog().empty());
  EXPECT_EQ(rig.line->LineLog().size(), changesBefore);  // the lines never moved
  EXPECT_EQ(rig.line->Lines(), kLineDtr);
  // The key is left for the main menu to drop.
  EXPECT_TRUE(rig.ui.KeyWaiting());
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(FlashLedsTest, ABurstIsAHundredFFsWithRtsAndDtrOnWhileItGoesOut) {
  ScreenRig rig({sim::InstrumentConfig{}});
  const uint64_t startUs = rig.clock.NowUs();
  // In the first half second of the pause after the first burst.
  rig.keys.PressAt(kBurstUs + 300'000, ui::KeyForChar('x'));
  rig.Run(FlashLeds);

  const std::vector<sim::SentCharacter>& sent = rig.line->SentLog();
  ASSERT_EQ(sent.size(), 100u);
  for (const sim::SentCharacter& c : sent) {
    EXPECT_EQ(c.byte, 0xFF);
    EXPECT_TRUE(c.keyed);
  }
  EXPECT_EQ(sent.front().startUs, startUs);
  // Preambles only: the instrument on the loop heard no request.
  EXPECT_TRUE(rig.CommandsHeard(0).empty());
  const std::vector<sim::LineChange>& log = rig.line->LineLog();
  // Both lines on from before the first bit to after the last.
  const uint64_t lastBitUs = sent.back().endUs;
  for (uint64_t atUs = sent.front().startUs; atUs < lastBitUs; atUs += 1000) {
    ASSERT_EQ(LinesAt(log, atUs), kBothLines) << atUs;
  }
  // Off together as the last stop bit leaves, then DTR on again at the end.
  EXPECT_EQ(LinesAt(log, lastBitUs), 0);
  EXPECT_EQ(rig.line->Lines(), kLineDtr);
  EXPECT_EQ(log.back().lines, kLineDtr);

  const ui::Screen* s = rig.LastShowing("Flashing LEDs");
  ASSERT_NE(s, nullptr);
  // 7 rows by 45 columns in the middle of the screen.
  EXPECT_EQ(testing::Trimmed(*s, 11, 18, 43), "               Flashing LEDs");
  EXPECT_EQ(testing::Trimmed(*s, 13, 18, 43), "          Hit any key to Continue");
  EXPECT_TRUE(testing::AttrRun(*s, 9, 17, 45, 0x3F));
  EXPECT_TRUE(testing::AttrRun(*s, 15, 17, 45, 0x3F));
  EXPECT_FALSE(testing::AttrRun(*s, 16, 17, 1, 0x3F));
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(FlashLedsTest, AKeyDuringThePauseEndsItAtTheNextHalfSecondStep) {
  struct Row {
    uint64_t keyAfterBurstMs;
    uint64_t endsAfterBurstMs;
  };
  // Four steps of 500 ms after each burst.
  const Row rows[] = {{1, 500}, {499, 500}, {700, 1000}, {1400, 1500}, {1999, 2000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keyAfterBurstMs);
    ScreenRig rig({sim::InstrumentConfig{}});
    const uint64_t startUs = rig.clock.NowUs();
    rig.keys.PressAt(kBurstUs + row.keyAfterBurstMs * 1000, ui::KeyForChar('x'));
    rig.Run(FlashLeds);
    ASSERT_EQ(rig.line->SentLog().size(), 100u);  // one burst only
    const uint64_t burstEndUs = rig.line->SentLog().back().endUs;
    EXPECT_EQ(burstEndUs, startUs + kBurstUs);
    EXPECT_EQ(rig.clock.NowUs() - burstEndUs, row.endsAfterBurstMs * 1000);
    EXPECT_EQ(rig.line->Lines(), kLineDtr);
  }
}

TEST(FlashLedsTest, BurstsFollowEachOtherUntilAKeyAndOneCutShortDropsItsRest) {
  ScreenRig rig({sim::InstrumentConfig{}});
  const uint64_t startUs = rig.clock.NowUs();
  const uint64_t cycleUs = kBurstUs + 2'000'000;
  // A fifth of the way into the third burst.
  const uint64_t keyUs = 2 * cycleUs + kBurstUs / 5;
  rig.keys.PressAt(keyUs, ui::KeyForChar('x'));
  rig.Run(FlashLeds);

  const std::vector<sim::SentCharacter>& sent = rig.line->SentLog();
  ASSERT_GT(sent.size(), 200u);
  EXPECT_EQ(sent[100].startUs, startUs + cycleUs);
  EXPECT_EQ(sent[200].startUs, startUs + 2 * cycleUs);
  // The key is seen within a tick, and only the character on the wire then
  // still goes out: the third burst stops at about a fifth.
  EXPECT_LT(sent.size(), 200u + 30u);
  const uint64_t offUs = sent.back().endUs;
  EXPECT_LE(offUs - (startUs + keyUs), Clock::TickStartUs(1) + WireTimeUs(1));
  // RTS off, DTR off, and at once DTR on again for the main menu.
  const std::vector<sim::LineChange>& log = rig.line->LineLog();
  ASSERT_GE(log.size(), 3u);
  const std::vector<sim::LineChange> tail(log.end() - 3, log.end());
  for (const sim::LineChange& change : tail) EXPECT_EQ(change.atUs, offUs);
  EXPECT_EQ(tail[0].lines, kLineDtr);
  EXPECT_EQ(tail[1].lines, 0);
  EXPECT_EQ(tail[2].lines, kLineDtr);
  for (const sim::SentCharacter& c : sent) EXPECT_TRUE(c.keyed);
  EXPECT_EQ(rig.line->Lines(), kLineDtr);
}

TEST(FlashLedsTest, WithoutAPortTheWindowWaitsForAKey) {
  ScreenRig rig({sim::InstrumentConfig{}});
  rig.modemLine.Port() = ModemPort();
  rig.keys.PressAfterMs(5000, ui::KeyForChar('x'));
  rig.Run(FlashLeds);
  EXPECT_NE(rig.LastShowing("Hit any key to Continue"), nullptr);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(FlashLedsTest, APortWithoutAModemSaysThereAreNoLampsAndWaitsForAKey) {
  ScreenRig rig({sim::InstrumentConfig{}});
  hart::testing::CountingTransport network;
  MasterContext context{rig.ui, rig.clock, rig.session, kBuildA, rig.display, network};
  const size_t changesBefore = rig.line->LineLog().size();
  rig.keys.PressAfterMs(3000, ui::KeyForChar('x'));
  FlashLeds(context);

  const ui::Screen* s = rig.LastShowing("No LEDs to Flash");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(testing::ShowsText(*s, "Flashing LEDs"));
  EXPECT_TRUE(testing::ShowsText(*s, "the network (HART-IP): there is no modem"));
  EXPECT_TRUE(testing::ShowsText(*s, "Hit any key to Continue"));
  // It stood until the key, and the key was taken.
  EXPECT_GE(rig.clock.NowUs(), 1'000'000u + 3'000'000u);
  EXPECT_FALSE(rig.ui.KeyWaiting());
  EXPECT_TRUE(rig.line->SentLog().empty());
  EXPECT_EQ(rig.line->LineLog().size(), changesBefore);
  EXPECT_EQ(network.transactions, 0);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

}  // namespace
}  // namespace hart
