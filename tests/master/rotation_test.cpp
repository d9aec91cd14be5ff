/*
 * Runs RotateVariables against simulated or scripted instruments and checks the screens it showed,
 * the codes it sent and the window it left active. The path under test is a question, a read of
 * the assignments with command 50, a write of the same codes moved by one place with command 51,
 * and a closing message. Keys are queued before the action runs, because it returns only when its
 * last wait is over. Where ScriptedAssignments stands in for the loop, it must outlive the
 * instrument made from it, whose answers read and change its fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "master/actions.h"
#include "tests/link/line_fixture.h"
#include "tests/master/screen_rig.h"

namespace hart {
namespace {

using testing::Lines;
using testing::ScreenRig;
using testing::ShowsText;

// The default loop's first instrument with its amplitude and turnaround jitter set to zero, so
// that neither varies during a run.
sim::InstrumentConfig Still() {
  sim::InstrumentConfig k = sim::DefaultLoop().front();
  k.pvAmplitude = 0;
  k.turnaroundJitterUs = 0;
  return k;
}

// The rotation window (rows 2-15, columns 15-65) inside its border.
std::vector<std::string> WindowLines(const ui::Screen& s) { return Lines(s, 3, 16, 14, 64); }

// The lines of the window without their centring.
std::vector<std::string> Unindented(const ui::Screen& s) {
  std::vector<std::string> lines;
  for (const std::string& line : WindowLines(s)) {
    // Lines leaves out blank rows, so a character other than a blank is found in each line.
    // Without that, find_first_not_of would return npos and substr would throw.
    lines.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return lines;
}

// An instrument that reports `assignments` to command 50 with `readCode`
// and answers command 51 with `writeCode`, echoing the codes written (or
// not answering it at all); it keeps what command 51 carried.
struct ScriptedAssignments {
  explicit ScriptedAssignments(std::vector<uint8_t> codes, uint8_t read = 0, uint8_t write = 0)
      : assignments(std::move(codes)), readCode(read), writeCode(write) {}

  std::vector<uint8_t> assignments;
  uint8_t readCode;
  uint8_t writeCode;
  bool answerWrite = true;
  // One entry for each command 51 that reached the script, in order, so its size is also the
  // number of write attempts.
  std::vector<std::vector<uint8_t>> written;

  // The answer captures `this`, so the script must stay in place while the instrument is in use.
  // Fields changed later, such as answerWrite, still take effect, because they are read at each
  // request.
  testing::ScriptedInstrument Instrument() {
    return testing::ScriptedInstrument([this](const std::vector<uint8_t>& frame) {
      // From the delimiter: 0x82, five address bytes, command, byte count,
      // data.
      const uint8_t command = frame[6];
      if (command == 50) return testing::GoodReply(frame, readCode, 0, assignments);
      // An empty vector stands for no reply at all. Commands other than 50 and 51 get none.
      if (command != 51) return std::vector<uint8_t>{};
      // The byte count bounds the copy, which keeps what follows the data out of it: with four
      // codes frame[7] is 4, and bytes 8 to 11 are taken.
      const std::vector<uint8_t> data(frame.begin() + 8, frame.begin() + 8 + frame[7]);
      // Recorded before answerWrite is looked at, so attempts that get no reply count too.
      written.push_back(data);
      if (!answerWrite) return std::vector<uint8_t>{};
      return testing::GoodReply(frame, writeCode, 0, data);
    });
  }
};

TEST(RotationTest, TheQuestionAndTheSuccess) {
  ScreenRig rig({Still()});
  rig.Select(0);
  // The y answers the question, Enter confirms it and the blank closes the final message. The
  // question shows the small y as a capital.
  rig.keys.Answer("y\n ");
  rig.Run(RotateVariables);
  // A key left over would mean that a wait the test counted on did not happen.
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);

  const ui::Screen* question = rig.LastShowing("Is this acceptable (y or n)?");
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(WindowLines(*question), (std::vector<std::string>{
                                        "   This function will try to rotate the",
                                        "    process variable assignments within",
                                        "    the field instrument so that:",
                                        "       2nd becomes Primary",
                                        "       3rd becomes 2nd",
                                        "       4th becomes 3rd",
                                        "       Primary becomes 4th",
                                        "     Is this acceptable (y or n)? Y",
                                    }));
  EXPECT_TRUE(testing::AttrRun(*question, 5, 16, 49, 0x1F));

  // 00 01 02 03 read, 01 02 03 00 written: the second is primary now.
  EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{50, 51}));
  EXPECT_EQ(rig.loop->At(0).Heard().back().data, (std::vector<uint8_t>{1, 2, 3, 0}));
  // The pointer is kept and read again after each further rotation below, so it has to refer to
  // the instrument's own state and not to a copy.
  const uint8_t* live = rig.loop->At(0).Live().assignments;
  EXPECT_EQ(std::vector<uint8_t>(live, live + 4), (std::vector<uint8_t>{1, 2, 3, 0}));

  const ui::Screen* done = rig.LastShowing("Variables Successfully");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(Unindented(*done), (std::vector<std::string>{"Variables Successfully", "Rotated.",
                                                         "Hit any key to resume."}));
  // The progress texts are gone by the end of the run. LastShowing finds them because it searches
  // the recorded screens, not the present one.
  EXPECT_NE(rig.LastShowing("Getting Field Instrum"), nullptr);
  EXPECT_NE(rig.LastShowing("Writing New Field Instrum"), nullptr);
  // The rotation window is closed on the way out, which makes the status window the active one
  // again.
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);

  // Again and again: the primary variable walks through all four.
  for (const std::vector<uint8_t>& next :
       {std::vector<uint8_t>{2, 3, 0, 1}, {3, 0, 1, 2}, {0, 1, 2, 3}}) {
    // Each round starts from what the one before left in the instrument: 1 2 3 0 is read and 2 3 0
    // 1 written, and the third round restores 0 1 2 3.
    rig.keys.Answer("y\n ");
    rig.Run(RotateVariables);
    EXPECT_EQ(std::vector<uint8_t>(live, live + 4), next);
  }
}

// The number of codes written follows the number read, and their values are passed on as they are,
// 0xFA included. A single code is its own rotation and is still written.
TEST(RotationTest, TheCodesReadAreWrittenBackRotatedByOnePlace) {
  struct Row {
    std::vector<uint8_t> read;
    std::vector<uint8_t> written;
  };
  const Row rows[] = {
      {{0x00, 0x01, 0x02, 0x03}, {0x01, 0x02, 0x03, 0x00}},
      {{0x05, 0x07}, {0x07, 0x05}},
      {{0x09}, {0x09}},
      {{0x04, 0xFA, 0x10}, {0xFA, 0x10, 0x04}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.read));
    ScriptedAssignments script{row.read};
    testing::ScriptedInstrument instrument = script.Instrument();
    ScreenRig rig(instrument.Responder());
    // A rig built on a responder has no loop, so Select, which reads the loop's configuration,
    // cannot be used. The session is marked by hand instead.
    rig.session.instrumentSelected = 1;
    rig.keys.Answer("Y\n ");
    rig.Run(RotateVariables);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    // Comparing the whole list also proves that there was just one write.
    EXPECT_EQ(script.written, (std::vector<std::vector<uint8_t>>{row.written}));
    EXPECT_NE(rig.LastShowing("Variables Successfully"), nullptr);
    EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
  }
}

TEST(RotationTest, NoOrEscSendsNothing) {
  ScreenRig rig({Still()});
  rig.Select(0);
  rig.keys.Answer("xn\n ");  // x is not an answer
  rig.Run(RotateVariables);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  const ui::Screen* s = rig.LastShowing("No Changes Made in Variable Assignments");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Unindented(*s), (std::vector<std::string>{"No Changes Made in Variable Assignments",
                                                      "Hit any key to Resume"}));
  // The window is 49 columns wide inside and the text has 39 characters, so centring puts (49 -
  // 39) / 2 = 5 blanks before it.
  EXPECT_EQ(WindowLines(*s)[0], "     No Changes Made in Variable Assignments");

  // Esc leaves without a message, so no further key is queued to close one.
  rig.keys.Answer("\n\x1b");  // Enter is refused before an answer
  rig.Run(RotateVariables);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_TRUE(rig.loop->At(0).Heard().empty());
  // The recorder keeps the screens of both runs. The one appearance is from the answer n above, so
  // Esc added none.
  EXPECT_EQ(rig.Appearances("No Changes Made in Variable Assignments"), 1);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

// A code with either reply: its screen, then the two failure lines, one
// below the other.
TEST(RotationTest, AResponseCodeEndsInMayNotHaveBeenRotated) {
  struct Row {
    const char* name;
    uint8_t readCode, writeCode;
  };
  // Warnings that have no screen of their own for these commands.
  const Row rows[] = {
      {"the write's code", 0, 8},
      {"the read's code", 8, 0},
      {"both", 112, 112},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedAssignments script{{0, 1, 2, 3}, row.readCode, row.writeCode};
    testing::ScriptedInstrument instrument = script.Instrument();
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    // Each reply with a code other than zero brings up one screen that needs its own key. For
    // "both" that makes two blanks, followed by the one that closes the final message.
    const int explained = (row.readCode != 0 ? 1 : 0) + (row.writeCode != 0 ? 1 : 0);
    rig.keys.Answer("y\n");
    rig.keys.Answer(std::string(static_cast<size_t>(explained), ' '));
    rig.keys.Answer(" ");
    rig.Run(RotateVariables);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    // A warning on the read does not stop the write: the codes are still rotated and sent, and
    // only the final message differs.
    EXPECT_EQ(script.written, (std::vector<std::vector<uint8_t>>{{1, 2, 3, 0}}));
    // The screen names the command in hexadecimal: 32 is command 50, the read, and 33 is command
    // 51, the write.
    EXPECT_EQ(rig.LastShowing("    32 (hex)") != nullptr, row.readCode != 0);
    EXPECT_EQ(rig.LastShowing("    33 (hex)") != nullptr, row.writeCode != 0);
    EXPECT_EQ(rig.Appearances("valid for HART CMD"), explained);
    const ui::Screen* s = rig.LastShowing("Variables may not have");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WindowLines(*s), (std::vector<std::string>{"             Variables may not have",
                                                         "                  been rotated.",
                                                         "             Hit any key to resume."}));
    EXPECT_EQ(rig.LastShowing("Variables Successfully"), nullptr);
  }
}

// Four ways for an exchange to fail. In the first three the read gives no codes to use, so command
// 51 is not sent. In the last the write itself goes unanswered.
TEST(RotationTest, AReadWithoutCodesOrWithoutAReplyWritesNothing) {
  // No codes at all: the byte-count screen of command 50.
  {
    ScriptedAssignments script({});
    testing::ScriptedInstrument instrument = script.Instrument();
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.Answer("y\n ");
    rig.Run(RotateVariables);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    const ui::Screen* s = rig.LastShowing("Received Byte Count");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(ShowsText(*s, "       32 (hex)"));
    EXPECT_TRUE(script.written.empty());
    // Both final messages begin with "Variables", so this one search rules out success and failure
    // alike. The question has the word in small letters or in the singular and does not match.
    EXPECT_EQ(rig.LastShowing("Variables"), nullptr);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
  // An error or a communication error with codes: they are none to write
  // back. The code is explained, and nothing is written.
  for (const uint8_t code : {uint8_t{32}, uint8_t{64}, uint8_t{0x82}}) {
    SCOPED_TRACE(int{code});
    // The reply carries four usable codes, so it can only be the response code that holds back the
    // write.
    ScriptedAssignments script({0, 1, 2, 3}, code);
    testing::ScriptedInstrument instrument = script.Instrument();
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.Answer("y\n ");
    rig.Run(RotateVariables);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    const ui::Screen* s = rig.LastShowing("Status1 Byte");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(ShowsText(*s, "32 (hex)"));  // command 50
    EXPECT_TRUE(script.written.empty());
    EXPECT_EQ(rig.LastShowing("Writing New Field Instrum"), nullptr);
    EXPECT_EQ(rig.LastShowing("Variables"), nullptr);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
  // No reply: the failure screen of command 50 after its pause.
  {
    ScreenRig rig({Still()});
    rig.Select(0);
    sim::ReplyFault silent;
    silent.silence = true;
    rig.line->AddReplyFault(silent);
    rig.keys.Answer("y\n ");
    rig.Run(RotateVariables);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.Appearances("Error -- HART CMD 50"), 1);
    // A second's pause after the last attempt.
    EXPECT_GE(rig.UsBeforeFirstShowing("Error -- HART CMD 50"), 1'000'000u);
    // The instrument heard ten requests although its replies were lost. Comparing the whole list
    // also shows that no command 51 followed them.
    EXPECT_EQ(rig.CommandsHeard(0), std::vector<uint8_t>(10, 50));
    EXPECT_EQ(rig.LastShowing("Writing New Field Instrum"), nullptr);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
  // The write gets no reply: its failure screen, no final message.
  {
    ScriptedAssignments script{{0, 1}};
    script.answerWrite = false;
    testing::ScriptedInstrument instrument = script.Instrument();
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.Answer("y\n ");
    rig.Run(RotateVariables);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.Appearances("Error -- HART CMD 51"), 1);
    // A second's pause after the last attempt.
    EXPECT_GE(rig.UsBeforeFirstShowing("Error -- HART CMD 51"), 1'000'000u);
    // Ten attempts, as for the read. The script noted each one before staying silent.
    EXPECT_EQ(script.written.size(), 10u);
    EXPECT_EQ(rig.LastShowing("Variables may not have"), nullptr);
    EXPECT_EQ(rig.LastShowing("Variables Successfully"), nullptr);
  }
}

// A waiting key that stopped either exchange: no reply was taken, so no
// byte-count screen and no success, only that the new assignments were not
// sent or not confirmed.
TEST(RotationTest, AKeyThatStoppedAnExchangeIsNotConfirmed) {
  struct Row {
    const char* name;
    bool answerRead;
    uint64_t keyAfterMs;
  };
  const Row rows[] = {
      {"during the read", false, 100},
      {"during the write", true, 2500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedAssignments script{{0, 1, 2, 3}};
    // With no reply to the write, its attempts are still going on when the key arrives at 2500 ms.
    script.answerWrite = false;
    testing::ScriptedInstrument instrument = script.Instrument();
    if (!row.answerRead) {
      // Replaces the script's answers with silence for command 50 as well, so the read is still
      // being tried when the key arrives at 100 ms.
      instrument.SetAnswer([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
    }
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    // This key is timed on the rig's virtual clock and is separate from the queued answers, whose
    // last blank closes the message.
    rig.keys.PressAfterMs(row.keyAfterMs, ui::KeyForChar('x'));
    rig.keys.Answer("y\n ");
    rig.Run(RotateVariables);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    const ui::Screen* s = rig.LastShowing("not sent or not confirmed:");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Unindented(*s),
              (std::vector<std::string>{"New Variable Assignments", "not sent or not confirmed:",
                                        "a key was pressed.", "Hit any key to resume."}));
    // Rules out the no-reply screens as well as those for a code or a byte count, since a stopped
    // exchange is none of these.
    EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
    EXPECT_EQ(rig.LastShowing("Variables Successfully"), nullptr);
    EXPECT_EQ(rig.LastShowing("Variables may not have"), nullptr);
    if (row.answerRead) {
      // The number of attempts made before the key depends on timing, so the test asks only that
      // there was at least one.
      EXPECT_FALSE(script.written.empty());
    } else {
      EXPECT_TRUE(script.written.empty());
    }
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

}  // namespace
}  // namespace hart
