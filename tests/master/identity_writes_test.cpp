#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "master/actions.h"
#include "tests/link/line_fixture.h"
#include "tests/master/screen_rig.h"

namespace hart {
namespace {

using testing::Lines;
using testing::ScreenRig;
using testing::ShowsText;
using testing::Trimmed;

sim::InstrumentConfig Pressure(uint8_t pollingAddress = 0) {
  sim::InstrumentConfig k = sim::DefaultLoop().front();
  k.pvAmplitude = 0;
  k.turnaroundJitterUs = 0;
  k.pollingAddress = pollingAddress;
  return k;
}

// `text` padded with blanks to `size` and packed, as the instrument must
// receive it.
std::vector<uint8_t> Packed(std::string text, size_t size) {
  text.resize(size, ' ');
  std::vector<uint8_t> packed(size * 6 / 8);
  PackAscii(text.data(), size, packed.data());
  return packed;
}

// The request data of the last `command` the instrument heard.
std::vector<uint8_t> LastHeard(const ScreenRig& rig, uint8_t command) {
  const std::vector<sim::HeardRequest>& heard = rig.loop->At(0).Heard();
  for (auto it = heard.rbegin(); it != heard.rend(); ++it) {
    if (it->command == command) return it->data;
  }
  return {};
}

sim::ReplyFault Silence() {
  sim::ReplyFault silent;
  silent.silence = true;
  return silent;
}

// The polling address windows: the prompt (rows 5-12, columns 15-50) and
// the result (rows 5-15, columns 20-60), inside their borders.
std::vector<std::string> ResultLines(const ui::Screen& s) { return Lines(s, 6, 21, 14, 59); }

TEST(PollingAddressTest, SevenMovesTheInstrumentAndTheNextActionFindsItThere) {
  ScreenRig rig({Pressure(2)});
  rig.Select(0);
  rig.keys.Answer("7\n ");
  rig.Run(WritePollingAddress);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);

  const ui::Screen* prompt = rig.LastShowing("New Address (0 - 15):");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(Lines(*prompt, 6, 16, 11, 49),
            (std::vector<std::string>{"    Address is now 2", "    New Address (0 - 15): 7"}));
  EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{6}));
  EXPECT_EQ(LastHeard(rig, 6), (std::vector<uint8_t>{7}));
  EXPECT_EQ(rig.loop->At(0).Live().pollingAddress, 7);

  const ui::Screen* result = rig.LastShowing("Polling Address Changed");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ResultLines(*result),
            (std::vector<std::string>{"   Polling Address Changed", "   From 2 To 7",
                                      "         Hit any key to resume"}));
  EXPECT_TRUE(testing::AttrRun(*result, 7, 21, 39, 0x0F));
  // The selection is dropped; the address is the next search's to set.
  EXPECT_EQ(rig.session.instrumentSelected, 0);
  EXPECT_EQ(rig.session.pollingAddress, 2);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);

  // The next action searches again and finds the instrument at 7 alone.
  rig.keys.Answer("7\n\x1b");
  rig.Run(WritePollingAddress);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  const ui::Screen* choice = rig.LastShowing("Select an Address to Use:");
  ASSERT_NE(choice, nullptr);
  EXPECT_TRUE(ShowsText(*choice, "    7, "));
  EXPECT_FALSE(ShowsText(*choice, "2, "));
  EXPECT_EQ(rig.session.instrumentSelected, 1);
  EXPECT_EQ(rig.session.pollingAddress, 7);
  EXPECT_TRUE(ShowsText(*rig.LastShowing("New Address (0 - 15):"), "Address is now 7"));
  EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{6, 0}));
}

TEST(PollingAddressTest, SixteenIsABadNumberAndIsAskedAgain) {
  ScreenRig rig({Pressure()});
  rig.Select(0);
  rig.keys.Answer("16\n \x1b");  // the number, the error box, Esc at the new prompt
  rig.Run(WritePollingAddress);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.Appearances("  Bad Number  "), 1);
  // The prompt again, with the current address and an empty field.
  const ui::Screen* again = rig.LastShowing("New Address (0 - 15):");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(ShowsText(*again, "  Bad Number  "));
  EXPECT_EQ(Lines(*again, 6, 16, 11, 49),
            (std::vector<std::string>{"    Address is now 0", "    New Address (0 - 15):"}));
  EXPECT_TRUE(rig.loop->At(0).Heard().empty());
  EXPECT_EQ(rig.session.instrumentSelected, 1);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(PollingAddressTest, EndsOfTheWrite) {
  struct Row {
    const char* name;
    bool writeProtected;
    bool silent;
    int keyAfterMs;  // a key typed while the exchange runs; < 0: none
    const char* answer;
    std::vector<std::string> shown;     // texts that must appear
    std::vector<std::string> notShown;  // texts that must not
    uint8_t selectedAfter;
  };
  const Row rows[] = {
      {"refused: the code is explained and the selection dropped",
       true,
       false,
       -1,
       "3\n  ",
       {"it is Write Protected on HART CMD", "    Polling Address may",
        "    not have been changed.", "Hit any key to resume"},
       {"Polling Address Changed"},
       0},
      {"no reply: the failure screen, the selection stays",
       false,
       true,
       -1,
       "3\n ",
       {"Error -- HART CMD 6"},
       {"Polling Address Changed", "Polling Address may"},
       1},
      // A waiting key ended the exchange: nothing is known of the address,
      // so nothing is claimed and the selection stays.
      {"a key stopped it",
       false,
       true,
       100,
       "3\n ",
       {"Polling Address", "not sent or not confirmed:", "a key was pressed."},
       {"Polling Address Changed", "Error -- HART CMD 6", "Polling Address may"},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::InstrumentConfig k = Pressure();
    k.writeProtected = row.writeProtected;
    ScreenRig rig({k});
    rig.Select(0);
    if (row.silent) rig.line->AddReplyFault(Silence());
    if (row.keyAfterMs >= 0) rig.keys.PressAfterMs(row.keyAfterMs, ui::KeyForChar('x'));
    rig.keys.Answer(row.answer);
    rig.Run(WritePollingAddress);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    for (const std::string& text : row.shown) EXPECT_EQ(rig.Appearances(text), 1) << text;
    for (const std::string& text : row.notShown) EXPECT_EQ(rig.LastShowing(text), nullptr) << text;
    EXPECT_EQ(rig.session.instrumentSelected, row.selectedAfter);
    EXPECT_EQ(rig.session.pollingAddress, 0);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

TEST(PollingAddressTest, TheNotConfirmedWindow) {
  ScreenRig rig({Pressure()});
  rig.Select(0);
  rig.line->AddReplyFault(Silence());
  rig.keys.PressAfterMs(100, ui::KeyForChar('x'));
  rig.keys.Answer("3\n ");
  rig.Run(WritePollingAddress);
  const ui::Screen* s = rig.LastShowing("not sent or not confirmed:");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(
      ResultLines(*s),
      (std::vector<std::string>{"            Polling Address", "      not sent or not confirmed:",
                                "          a key was pressed.", "         Hit any key to resume"}));
  // The request went out once before the key stopped the retries.
  EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{6}));
}

// The tag/descriptor/date window: rows 5-14, columns 12-68; the field of
// each prompt on screen row 11 from column 27 (29 for the date).
constexpr int kFieldRow = 11;

TEST(TagDescriptorDateTest, TypedInUpperCaseAndSentPaddedWithBlanks) {
  ScreenRig rig({Pressure()});
  rig.Select(0);
  rig.keys.Answer("abc\ninlet flow\n05031995\n ");
  rig.Run(WriteTagDescriptorDate);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);

  // Each prompt as it waited for Enter, the answer shown as typed.
  const ui::Screen* tag = rig.LastShowing("Enter Tag to Store in Field");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(Lines(*tag, 6, 13, 13, 67),
            (std::vector<std::string>{
                "              Enter Tag to Store in Field",
                "           Instrument (up to 8 characters):", "              ABC"}));
  EXPECT_TRUE(testing::AttrRun(*tag, kFieldRow, 13, 55, 0x6F));
  const ui::Screen* descriptor = rig.LastShowing("Enter Descriptor to Store in Field");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(Trimmed(*descriptor, kFieldRow, 27, 16), "INLET FLOW");
  const ui::Screen* date = rig.LastShowing("Enter the date as 3 numbers:");
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(Lines(*date, 6, 13, 13, 67),
            (std::vector<std::string>{"             Enter the date as 3 numbers:",
                                      "          Day, Month, Year or enter just 'S'",
                                      "                 to use system's date",
                                      "                05,03,1995"}));

  std::vector<uint8_t> expected = Packed("ABC", kTagChars);
  const std::vector<uint8_t> packedDescriptor = Packed("INLET FLOW", kDescriptorChars);
  expected.insert(expected.end(), packedDescriptor.begin(), packedDescriptor.end());
  expected.insert(expected.end(), {5, 3, 95});
  EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{18}));
  EXPECT_EQ(LastHeard(rig, 18), expected);
  const sim::Instrument::State& live = rig.loop->At(0).Live();
  EXPECT_EQ(live.tag, "ABC     ");
  EXPECT_EQ(live.descriptor, "INLET FLOW      ");
  EXPECT_EQ(live.date.day, 5);
  EXPECT_EQ(live.date.month, 3);
  EXPECT_EQ(live.date.year, 95);

  const ui::Screen* done = rig.LastShowing("Tag, Descriptor, Date Written");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(Lines(*done, 6, 13, 13, 67),
            (std::vector<std::string>{"             Tag, Descriptor, Date Written",
                                      "                 Hit any key to resume"}));
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(TagDescriptorDateTest, AnEmptyTagIsEightBlanks) {
  ScreenRig rig({Pressure()});
  rig.Select(0);
  rig.keys.Answer("\n\nS\n ");
  rig.Run(WriteTagDescriptorDate);
  const std::vector<uint8_t> sent = LastHeard(rig, 18);
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 6),
            (std::vector<uint8_t>{0x82, 0x08, 0x20, 0x82, 0x08, 0x20}));
  EXPECT_EQ(rig.loop->At(0).Live().tag, "        ");
  EXPECT_EQ(rig.loop->At(0).Live().descriptor, std::string(16, ' '));
}

TEST(TagDescriptorDateTest, DateBytes) {
  struct Row {
    const char* typed;
    uint8_t day, month, year;
  };
  const Row rows[] = {
      {"05031995", 5, 3, 95},    {"05032001", 5, 3, 101}, {" 7 11999", 7, 1, 99},
      {"31122155", 31, 12, 255}, {"01011900", 1, 1, 0},   {"S", 29, 2, 124},
      {"s", 29, 2, 124},         {"s7", 29, 2, 124},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    ScreenRig rig({Pressure()});
    rig.Select(0);
    rig.context.today = [] { return CalendarDate{29, 2, 2024}; };
    rig.keys.Answer("\n\n");
    rig.keys.Answer(row.typed);
    rig.keys.Answer("\n ");
    rig.Run(WriteTagDescriptorDate);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    const std::vector<uint8_t> sent = LastHeard(rig, 18);
    ASSERT_EQ(sent.size(), 21u);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 18, sent.end()),
              (std::vector<uint8_t>{row.day, row.month, row.year}));
  }
}

TEST(TagDescriptorDateTest, TheDateFieldTakesOnlyWhatItsPositionsAllow) {
  // 4 is no first digit of a day, 2 none of a month, 3 none of a year; Enter
  // is refused before the first position is filled.
  ScreenRig rig({Pressure()});
  rig.Select(0);
  rig.keys.Answer("\n\n\n4x0520131995\n ");
  rig.Run(WriteTagDescriptorDate);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  const std::vector<uint8_t> sent = LastHeard(rig, 18);
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 18, sent.end()), (std::vector<uint8_t>{5, 1, 95}));
}

// A date answer that is neither S nor all eight digits holds no month or
// year, and one that names no day of a calendar, or a year the date byte
// cannot hold, would write a wrong date: each is refused and the date asked
// again.
TEST(TagDescriptorDateTest, WhatIsNoDateIsRefusedAndAskedAgain) {
  for (const char* typed :
       {"3", "0503", "0503199", " 5 3", "39191000", "00031995", "32031995", "05001995", "05131995",
        "05191995", " 0 31995", "05031899", "05032156", "05030000"}) {
    SCOPED_TRACE(typed);
    ScreenRig rig({Pressure()});
    rig.Select(0);
    rig.keys.Answer("\n\n");
    rig.keys.Answer(typed);
    rig.keys.Answer("\n 05031995\n ");  // refused, the box, the date again
    rig.Run(WriteTagDescriptorDate);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.Appearances("  Bad Date  "), 1);
    EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{18}));
    const std::vector<uint8_t> sent = LastHeard(rig, 18);
    ASSERT_EQ(sent.size(), 21u);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 18, sent.end()),
              (std::vector<uint8_t>{5, 3, 95}));
  }
  // Esc after the refusal sends nothing at all.
  ScreenRig rig({Pressure()});
  rig.Select(0);
  rig.keys.Answer("\n\n0503\n \x1b");
  rig.Run(WriteTagDescriptorDate);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_TRUE(rig.loop->At(0).Heard().empty());
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(TagDescriptorDateTest, EscAtAnyPromptSendsNothing) {
  for (const char* keys : {"\x1b", "abc\n\x1b", "abc\ndef\n\x1b", "abc\ndef\n05\x1b"}) {
    SCOPED_TRACE(keys);
    ScreenRig rig({Pressure()});
    rig.Select(0);
    rig.keys.Answer(keys);
    rig.Run(WriteTagDescriptorDate);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_TRUE(rig.loop->At(0).Heard().empty());
    EXPECT_EQ(rig.loop->At(0).Live().tag, "PT-101  ");
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

TEST(MessageTest, ThirtyTwoCharactersFillTheFieldAndShorterOnesArePadded) {
  struct Row {
    const char* typed;
    std::string stored;
  };
  const Row rows[] = {
      {"Flow meter 7, line B; cal 2024!#", "FLOW METER 7, LINE B; CAL 2024!#"},
      // Typing past the field's end is not taken.
      {"0123456789abcdefghijklmnopqrstuvwxyz", "0123456789ABCDEFGHIJKLMNOPQRSTUV"},
      {"hello", "HELLO" + std::string(27, ' ')},
      {"", std::string(32, ' ')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    ScreenRig rig({Pressure()});
    rig.Select(0);
    rig.keys.Answer(row.typed);
    rig.keys.Answer("\n ");
    rig.Run(WriteMessage);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{17}));
    EXPECT_EQ(LastHeard(rig, 17), Packed(row.stored, kMessageChars));
    EXPECT_EQ(rig.loop->At(0).Live().message, row.stored);
    const ui::Screen* prompt = rig.LastShowing("Enter Message to Store in Field");
    ASSERT_NE(prompt, nullptr);
    std::string shown = row.stored;
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    EXPECT_EQ(Trimmed(*prompt, kFieldRow, 20, 32), shown);
    const ui::Screen* done = rig.LastShowing("Message Written");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(Lines(*done, 6, 13, 17, 67),
              (std::vector<std::string>{"                    Message Written",
                                        "                 Hit any key to resume"}));
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
  // Esc at the prompt sends nothing.
  ScreenRig rig({Pressure()});
  rig.Select(0);
  rig.keys.Answer("abc\x1b");
  rig.Run(WriteMessage);
  EXPECT_TRUE(rig.loop->At(0).Heard().empty());
}

// The two text writes judge their replies alike; only their words differ.
struct TextWrite {
  const char* name;
  void (*action)(MasterContext&);
  const char* answers;  // up to and including the last Enter
  uint8_t command;
  uint8_t replyCount;
  std::vector<std::string> mayNotHave;
  const char* written;
  const char* subject;
};
const TextWrite kTextWrites[] = {
    {"tag, descriptor, date",
     WriteTagDescriptorDate,
     "a\nb\nS\n",
     18,
     21,
     {"Tag, Descriptor, Date", "may not have been written."},
     "Tag, Descriptor, Date Written",
     "Tag, Descriptor, Date"},
    {"message",
     WriteMessage,
     "m\n",
     17,
     24,
     {"Message may not", "have been written."},
     "Message Written",
     "Message"},
};

// The lines of a text write's window (from row 5, columns 12-68), its
// first eight rows, without their centring.
std::vector<std::string> TextWindowLines(const ui::Screen& s) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(s, 6, 13, 13, 67)) {
    lines.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return lines;
}

// An instrument that echoes what it was asked to write, with `code`.
testing::ScriptedInstrument Echoing(uint8_t code) {
  return testing::ScriptedInstrument([code](const std::vector<uint8_t>& frame) {
    // From the delimiter: 0x82, five address bytes, command, byte count, data.
    return testing::GoodReply(
        frame, code, 0, std::vector<uint8_t>(frame.begin() + 8, frame.begin() + 8 + frame[7]));
  });
}

TEST(TextWriteTest, AWarningIsExplainedThenMayNotHaveBeenWritten) {
  for (const TextWrite& w : kTextWrites) {
    SCOPED_TRACE(w.name);
    // Warning 8 has no screen of its own for these commands.
    testing::ScriptedInstrument instrument = Echoing(8);
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.Answer(w.answers);
    rig.keys.Answer("  ");  // the response-code screen, the window
    rig.Run(w.action);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.Appearances("valid for HART CMD"), 1);
    const ui::Screen* s = rig.LastShowing(w.mayNotHave[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TextWindowLines(*s), (std::vector<std::string>{w.mayNotHave[0], w.mayNotHave[1],
                                                             "Hit any key to resume"}));
    EXPECT_EQ(rig.LastShowing(w.written), nullptr);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

TEST(TextWriteTest, AWriteProtectedInstrumentShowsItsCodeAlone) {
  for (const TextWrite& w : kTextWrites) {
    SCOPED_TRACE(w.name);
    sim::InstrumentConfig k = Pressure();
    k.writeProtected = true;
    ScreenRig rig({k});
    rig.Select(0);
    rig.keys.Answer(w.answers);
    rig.keys.Answer(" ");
    rig.Run(w.action);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    // The refusal carries no data, so it is judged by its size.
    EXPECT_EQ(rig.Appearances("it is Write Protected on HART CMD"), 1);
    EXPECT_EQ(rig.LastShowing(w.written), nullptr);
    EXPECT_EQ(rig.LastShowing(w.mayNotHave[0]), nullptr);
    EXPECT_EQ(rig.loop->At(0).Live().tag, "PT-101  ");
    EXPECT_EQ(rig.loop->At(0).Live().message, "SIMULATED PRESSURE TRANSMITTER  ");
  }
}

TEST(TextWriteTest, AReplyOfAnotherSizeShowsTheByteCountScreenAlone) {
  for (const TextWrite& w : kTextWrites) {
    SCOPED_TRACE(w.name);
    // Acknowledged with no data: not the echo of what was written.
    testing::ScriptedInstrument instrument(
        [](const std::vector<uint8_t>& frame) { return testing::GoodReply(frame, 0, 0, {}); });
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.Answer(w.answers);
    rig.keys.Answer(" ");
    rig.Run(w.action);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(instrument.FramesHeard(), 1);
    const ui::Screen* s = rig.LastShowing("Received Byte Count");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(ShowsText(*s, std::string("       ") + (w.command == 18 ? "12" : "11") + " (hex)"));
    EXPECT_EQ(rig.LastShowing(w.written), nullptr);
    EXPECT_EQ(rig.LastShowing(w.mayNotHave[0]), nullptr);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

TEST(TextWriteTest, NoReplyShowsTheFailureScreenAfterAPause) {
  for (const TextWrite& w : kTextWrites) {
    SCOPED_TRACE(w.name);
    ScreenRig rig({Pressure()});
    rig.Select(0);
    rig.line->AddReplyFault(Silence());
    rig.keys.Answer(w.answers);
    rig.keys.Answer(" ");
    rig.Run(w.action);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    const std::string failure = "Error -- HART CMD " + std::to_string(w.command);
    EXPECT_EQ(rig.Appearances(failure), 1);
    EXPECT_EQ(rig.LastShowing(w.written), nullptr);
    EXPECT_EQ(rig.LastShowing(w.mayNotHave[0]), nullptr);
    EXPECT_EQ(rig.CommandsHeard(0).size(), 10u);
    // The failure screen came a second after the screen before it.
    EXPECT_GE(rig.UsBeforeFirstShowing(failure), 1'000'000u);
  }
}

// A waiting key stopped the exchange: not a reply, so neither the byte
// count screen nor a success.
TEST(TextWriteTest, AKeyThatStoppedTheExchangeIsNotConfirmed) {
  for (const TextWrite& w : kTextWrites) {
    SCOPED_TRACE(w.name);
    ScreenRig rig({Pressure()});
    rig.Select(0);
    rig.line->AddReplyFault(Silence());
    rig.keys.PressAfterMs(100, ui::KeyForChar('x'));
    rig.keys.Answer(w.answers);
    rig.keys.Answer(" ");
    rig.Run(w.action);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    const ui::Screen* s = rig.LastShowing("not sent or not confirmed:");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TextWindowLines(*s),
              (std::vector<std::string>{w.subject, "not sent or not confirmed:",
                                        "a key was pressed.", "Hit any key to resume"}));
    EXPECT_EQ(rig.LastShowing("Received Byte Count"), nullptr);
    EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
    EXPECT_EQ(rig.LastShowing(w.written), nullptr);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

TEST(IdentityWritesTest, WithNoInstrumentOnTheLoopNothingHappensAfterTheSearch) {
  for (void (*action)(MasterContext&) :
       {WritePollingAddress, WriteTagDescriptorDate, WriteMessage}) {
    testing::ScriptedInstrument nobody(
        [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
    ScreenRig rig(nobody.Responder());
    rig.keys.Answer(" ");  // "No Field Instrument Found"
    rig.Run(action);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_NE(rig.LastShowing("No Field Instrument Found"), nullptr);
    EXPECT_EQ(rig.session.instrumentSelected, 0);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

}  // namespace
}  // namespace hart
