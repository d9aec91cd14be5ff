// The kit when the program is asked to end: every wait and every look at the
// keyboard unwinds instead, whatever the screen was waiting for.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>

#include "platform/signals.h"
#include "tests/ui/kit_fixture.h"

namespace hart::ui::testing {
namespace {

// Ending state is set through free functions rather than through the fixture, so a request left
// pending by one test would make the next test's waits throw; the destructor clears it even when
// an assertion has failed.
class EndingTest : public KitTest {
 protected:
  ~EndingTest() override { ClearEndRequest(); }
};

TEST_F(EndingTest, EveryWaitAndLookAtTheKeyboardUnwindsOnceAnEndIsRequested) {
  struct Case {
    const char* name;
    std::function<void(TextUi&)> run;
  };
  const Case cases[] = {
      {"GetKey", [](TextUi& u) { u.GetKey(); }},
      {"WaitKey without time-out", [](TextUi& u) { u.WaitKey(kWaitForever); }},
      {"WaitKey with a time-out", [](TextUi& u) { u.WaitKey(18); }},
      {"Delay", [](TextUi& u) { u.Delay(1000); }},
      {"KeyWaiting", [](TextUi& u) { u.KeyWaiting(); }},
      {"AskYesNo", [](TextUi& u) { u.AskYesNo('N'); }},
      {"a menu that Esc cannot cancel",
       [](TextUi& u) {
         u.SetEscCancels(false);
         u.MenuBegin(1);
         u.MenuItem(1, 1, "Only", 'A', 1, true);
         u.MenuEnd(1, MenuDirection::kVertical, 10, 1, 0x0F, 0x0F, 0x0F, 0x31);
         u.MenuRun();
       }},
      {"an entry field that refuses Enter until a digit",
       [](TextUi& u) {
         std::string out;
         // Without the end, this field would finish normally on the waiting keys: y and the first
         // Enter are refused, 1 is taken and the second Enter closes it.
         u.EntryField(out, "'Number: '!R!#");
       }},
  };
  ui.OpenWindow(5, 10, 15, 70, kBorderSingle, 0x1F, 0x1F);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEndRequest();
    // Keys are waiting: an end comes before any of them.
    keys.Type("y\n1\n");
    RequestEnd(SIGTERM);
    // An unchanged clock shows that the throw came before any waiting; Delay(1000) would otherwise
    // move it on by a second.
    const uint64_t before = clock.NowUs();
    EXPECT_THROW(c.run(ui), ProgramEnding);
    EXPECT_EQ(clock.NowUs(), before);
    // Drops what the unwound call left unread, so it does not mix with the next case's keys.
    keys.ClearKeys();
  }
}

TEST_F(EndingTest, AnEndArrivingWhileAScreenWaitsEndsTheWaitWithoutAKey) {
  ui.OpenWindow(5, 10, 15, 70, kBorderSingle, 0x1F, 0x1F);
  // Comes while the field waits, ahead of the x; the one key counted at the end is that x.
  keys.AnswerEnd(SIGHUP);
  keys.Answer("x");
  std::string out;
  EXPECT_THROW(ui.EntryField(out, "'Number: '!R!#"), ProgramEnding);
  EXPECT_EQ(EndRequested(), SIGHUP);
  EXPECT_EQ(keys.KeysLeft(), 1u);
}

TEST_F(EndingTest, AHeldEndLetsTheKitWaitAsBefore) {
  // The request is pending before the hold exists, so Ending() is false because of the hold alone.
  RequestEnd(SIGINT);
  EndHold hold;
  EXPECT_FALSE(Ending());
  ui.Delay(500);
  EXPECT_EQ(clock.NowUs(), 500'000u);
  keys.Answer("k");
  EXPECT_EQ(ui.GetKey(), KeyForChar('k'));
}

}  // namespace
}  // namespace hart::ui::testing
