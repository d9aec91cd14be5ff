#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "link/fixed_current.h"
#include "master/actions.h"
#include "platform/signals.h"
#include "tests/link/line_fixture.h"
#include "tests/master/screen_rig.h"
#include "ui/keys.h"

namespace hart {
namespace {

using testing::ScreenRig;
using testing::ShowsText;

// One request as the instrument heard it.
struct Sent {
  uint8_t command;
  std::vector<uint8_t> data;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  out << "command " << int{sent.command} << " [";
  for (uint8_t b : sent.data) out << ' ' << std::hex << int{b} << std::dec;
  return out << " ]";
}

std::vector<uint8_t> Wire(float value) {
  std::vector<uint8_t> wire(4);
  FloatToWire(value, wire.data());
  return wire;
}
const std::vector<uint8_t> kZeroMa = {0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kFourMa = {0x40, 0x80, 0x00, 0x00};
const std::vector<uint8_t> kTwentyMa = {0x41, 0xA0, 0x00, 0x00};
const std::vector<uint8_t> k398Ma = {0x40, 0x7E, 0xB8, 0x52};

// A still instrument: the applied process is 40 kPa on a 0-100 kPa range.
sim::InstrumentConfig Still() {
  sim::InstrumentConfig k;
  k.pvBase = 40.0f;
  k.pvAmplitude = 0;
  return k;
}

// A request the instrument hears that a hook acts on, as the instrument
// answers it: a key pressed at that moment (a user who presses one while
// the exchange is running), the reply dropped (as if lost on the line), or
// both; or the program asked to end then (`endSignal`, a signal arriving).
// `data` empty matches any data; `times` 0 acts on every match.
struct Hook {
  // A constructor rather than an aggregate: GCC 12 at -O3 takes braced lists
  // of aggregates holding a vector for ones used uninitialized.
  Hook() = default;
  Hook(uint8_t c, std::vector<uint8_t> d, bool key, bool drop, int n = 1)
      : command(c), data(std::move(d)), pressKey(key), dropReply(drop), times(n) {}
  uint8_t command = 0;
  std::vector<uint8_t> data;
  bool pressKey = false;
  bool dropReply = false;
  int times = 1;
  int endSignal = 0;
};
Hook EndWhenHeard(uint8_t command, std::vector<uint8_t> data, bool dropReply, int sig) {
  Hook hook(command, std::move(data), false, dropReply);
  hook.endSignal = sig;
  return hook;
}

// The screen rig over one simulated instrument whose requests pass the
// hooks first.
class CalibrationRig {
 public:
  explicit CalibrationRig(const sim::InstrumentConfig& k = Still(), std::vector<Hook> hooks = {})
      : hooks_(std::move(hooks)),
        instruments_(std::make_shared<sim::InstrumentLoop>()),
        rig([this](uint8_t byte, uint8_t flags, uint64_t nowUs, std::vector<uint8_t>& reply,
                   uint32_t& turnaroundUs) {
          return Hear(byte, flags, nowUs, reply, turnaroundUs);
        }) {
    instruments_->Add(k);
    rig.loop = instruments_;
    rig.Select(0);
  }

  sim::Instrument::State& Live() { return instruments_->At(0).Live(); }
  // When the instrument had heard each request (its last byte), in order.
  const std::vector<uint64_t>& HeardAtUs() const { return heardAtUs_; }
  std::vector<Sent> Heard() const {
    std::vector<Sent> heard;
    for (const sim::HeardRequest& r : instruments_->At(0).Heard()) {
      heard.push_back({r.command, r.data});
    }
    return heard;
  }

  // Picks a function of the calibration menu (1 to 5) with the arrows.
  void Choose(int function) {
    for (int i = 1; i < function; ++i) rig.keys.AnswerKey(ui::kKeyDown);
    rig.keys.AnswerKey(ui::kKeyEnter);
  }
  void Escape() { rig.keys.AnswerKey(ui::kKeyEsc); }

  void Run() {
    rig.Run(CalibrateInstrument);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    // Every window the calibration opened is closed again.
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
  int MenuOffers() const { return rig.Appearances("<<   Select Function   >>"); }
  bool Showed(const std::string& text) const { return rig.LastShowing(text) != nullptr; }

 private:
  bool Hear(uint8_t byte, uint8_t flags, uint64_t nowUs, std::vector<uint8_t>& reply,
            uint32_t& turnaroundUs) {
    if (!instruments_->HearByte(byte, flags, nowUs, reply, turnaroundUs)) return false;
    const sim::HeardRequest& request = instruments_->At(0).Heard().back();
    heardAtUs_.push_back(nowUs);
    for (Hook& hook : hooks_) {
      if (hook.times < 0 || request.command != hook.command) continue;
      if (!hook.data.empty() && request.data != hook.data) continue;
      if (hook.times > 0 && --hook.times == 0) hook.times = -1;  // spent
      if (hook.pressKey) rig.keys.PressAt(0, ui::KeyForChar(' '));
      if (hook.endSignal != 0) RequestEnd(hook.endSignal);
      return !hook.dropReply;
    }
    return true;
  }

  std::vector<Hook> hooks_;
  std::shared_ptr<sim::InstrumentLoop> instruments_;
  std::vector<uint64_t> heardAtUs_;

 public:
  ScreenRig rig;
};

constexpr int kLowerRange = 1, kUpperRange = 2, kZeroTrim = 3, kFullScaleTrim = 4, kQuit = 5;

TEST(CalibrationTest, MenuOffersTheFourProceduresAndQuitOrEscSendNothing) {
  for (bool esc : {false, true}) {
    SCOPED_TRACE(esc ? "Esc" : "Quit Calibration");
    CalibrationRig c;
    if (esc) {
      c.Escape();
    } else {
      c.Choose(kQuit);
    }
    c.Run();
    EXPECT_TRUE(c.Heard().empty());
    const ui::Screen* menu = c.rig.LastShowing("<<   Select Function   >>");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(testing::Lines(*menu, 6, 11, 14, 69),
              (std::vector<std::string>{"                 <<   Select Function   >>",
                                        "      Set Primary Variable Lower Range Value",
                                        "      Set Primary Variable Upper Range Value",
                                        "      D/A Zero Trim", "      D/A Full Scale Trim",
                                        "      Quit Calibration"}));
    EXPECT_TRUE(testing::AttrRun(*menu, 6, 11, 59, 0x1F));
  }
}

TEST(CalibrationTest, ZeroTrimSendsTheCurrentsAndLeadsIntoTheFullScaleTrim) {
  CalibrationRig c;
  c.Choose(kZeroTrim);
  c.rig.keys.Answer("4\n3.98\n ");    // expected, measured, "Complete"
  c.rig.keys.Answer("20\n20.25\n ");  // the full-scale trim follows at once
  c.Run();
  EXPECT_EQ(c.Heard(), (std::vector<Sent>{{40, kFourMa},
                                          {45, k398Ma},
                                          {40, kZeroMa},
                                          {40, kTwentyMa},
                                          {46, Wire(20.25f)},
                                          {40, kZeroMa}}));
  EXPECT_FALSE(c.Live().currentFixed);
  EXPECT_FLOAT_EQ(c.Live().zeroTrimMa, 3.98f);
  EXPECT_FLOAT_EQ(c.Live().gainTrimMa, 20.25f);

  EXPECT_TRUE(c.Showed("minimum process value (usually"));
  EXPECT_TRUE(c.Showed("D/A Zero Trim Complete"));
  EXPECT_TRUE(c.Showed("maximum process value (usually"));
  EXPECT_TRUE(c.Showed("D/A Gain Trim Complete"));
  EXPECT_EQ(c.rig.Appearances("Exiting Fixed Current Mode"), 2);
  EXPECT_FALSE(c.Showed("not have worked."));
  EXPECT_FALSE(c.Showed("HART CMD"));
  // Straight from the zero trim into the full-scale trim, and its end closes
  // the menu: the menu was offered once.
  EXPECT_EQ(c.MenuOffers(), 1);

  const ui::Screen* prompt = c.rig.LastShowing("Enter Measured Current (in mA)");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(testing::Lines(*prompt, 3, 16, 13, 64),
            (std::vector<std::string>{"    Enter Measured Current (in mA)",
                                      "    From Field Instrument.", "          : 20.25"}));
  const ui::Screen* expected = c.rig.LastShowing("minimum process value (usually");
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(testing::Lines(*expected, 3, 16, 13, 64),
            (std::vector<std::string>{
                "    Enter the Current (in mA)", "    that you expect to measure for",
                "    minimum process value (usually", "    4 mA)", "        : 4"}));
  EXPECT_TRUE(testing::AttrRun(*expected, 3, 16, 49, 0x0F));
}

TEST(CalibrationTest, FullScaleTrimAloneEndsTheCalibration) {
  CalibrationRig c;
  c.Choose(kFullScaleTrim);
  c.rig.keys.Answer("20\n20.25\n ");
  c.Run();
  EXPECT_EQ(c.Heard(), (std::vector<Sent>{{40, kTwentyMa}, {46, Wire(20.25f)}, {40, kZeroMa}}));
  EXPECT_FALSE(c.Live().currentFixed);
  EXPECT_FLOAT_EQ(c.Live().gainTrimMa, 20.25f);
  EXPECT_FLOAT_EQ(c.Live().zeroTrimMa, 0.0f);
  EXPECT_EQ(c.MenuOffers(), 1);
}

TEST(CalibrationTest, EscAtAPromptGoesBackToTheMenuLeavingFixedCurrentModeSilently) {
  struct Row {
    const char* name;
    int function;
    const char* typed;
    std::vector<Sent> heard;
  };
  const Row rows[] = {
      {"expected current, zero trim", kZeroTrim, "", {}},
      {"expected current, full-scale trim", kFullScaleTrim, "", {}},
      {"measured current, zero trim", kZeroTrim, "4\n", {{40, kFourMa}, {40, kZeroMa}}},
      {"measured current, full-scale trim",
       kFullScaleTrim,
       "20\n",
       {{40, kTwentyMa}, {40, kZeroMa}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CalibrationRig c;
    c.Choose(row.function);
    c.rig.keys.Answer(row.typed);
    c.Escape();
    c.Escape();  // the menu again
    c.Run();
    EXPECT_EQ(c.Heard(), row.heard);
    EXPECT_FALSE(c.Live().currentFixed);
    EXPECT_FLOAT_EQ(c.Live().zeroTrimMa, 0.0f);
    EXPECT_FLOAT_EQ(c.Live().gainTrimMa, 0.0f);
    EXPECT_EQ(c.MenuOffers(), 2);
    EXPECT_FALSE(c.Showed("Exiting Fixed Current Mode"));
    EXPECT_FALSE(c.Showed("Complete"));
    EXPECT_FALSE(c.Showed("may"));
    EXPECT_FALSE(c.Showed("HART CMD"));
  }
}

TEST(CalibrationTest, RangeValueSetByTheAppliedProcess) {
  struct Row {
    const char* name;
    int function;
    uint8_t command;
    const char* becomes;
    float lower, upper;  // afterwards, with 40 kPa applied
    const char* subject;
  };
  const Row rows[] = {
      // The lower range value moves the span with it.
      {"lower", kLowerRange, 37, "    apply becomes the lower range value.", 40, 140,
       "Lower Range Value"},
      {"upper", kUpperRange, 36, "    apply becomes the upper range value.", 0, 40,
       "Upper Range Value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CalibrationRig c;
    c.Choose(row.function);
    c.rig.keys.Answer("y  ");  // continue, process applied, resume
    c.Escape();
    c.Run();
    EXPECT_EQ(c.Heard(), (std::vector<Sent>{{row.command, {}}}));
    EXPECT_FLOAT_EQ(c.Live().lowerRange, row.lower);
    EXPECT_FLOAT_EQ(c.Live().upperRange, row.upper);
    EXPECT_EQ(c.MenuOffers(), 2);

    const ui::Screen* ask = c.rig.LastShowing("Do you wish to continue?");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(testing::Lines(*ask, 3, 16, 13, 64),
              (std::vector<std::string>{"    This command requires that you apply",
                                        "    process (i.e., pressure, flow, etc.)",
                                        "    to the Field Instrument.  The value you", row.becomes,
                                        "    Do you wish to continue?"}));
    const ui::Screen* apply = c.rig.LastShowing("Apply process to the Field");
    ASSERT_NE(apply, nullptr);
    EXPECT_EQ(testing::Lines(*apply, 3, 16, 13, 64),
              (std::vector<std::string>{"    Apply process to the Field",
                                        "    Instrument now.  Hit any key",
                                        "    when ready or ESC key to quit."}));
    EXPECT_TRUE(c.Showed("Sending Command"));
    const ui::Screen* done = c.rig.LastShowing("Calibrate Complete");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(testing::Lines(*done, 3, 16, 13, 64),
              (std::vector<std::string>{std::string("                ") + row.subject,
                                        "               Calibrate Complete",
                                        "              Hit any key to resume"}));
  }
}

TEST(CalibrationTest, RangeProcedureRefusedOrAbandonedSendsNothing) {
  for (const char* keys : {"n", "\n", "x\x1b", "y\x1b"}) {
    SCOPED_TRACE(keys);
    CalibrationRig c;
    c.Choose(kLowerRange);
    c.rig.keys.Answer(keys);
    c.Escape();
    c.Run();
    EXPECT_TRUE(c.Heard().empty());
    EXPECT_EQ(c.MenuOffers(), 2);
  }
}

TEST(CalibrationTest, AppliedProcessOutsideTheSensorIsExplainedAndNotCalibrated) {
  sim::InstrumentConfig k = Still();
  k.pvBase = 350.0f;  // above the sensor's upper limit: code 9
  CalibrationRig c(k);
  c.Choose(kUpperRange);
  c.rig.keys.Answer("y   ");  // continue, applied, the code's screen, resume
  c.Escape();
  c.Run();
  EXPECT_TRUE(c.Showed("Applied Process Too High"));
  const ui::Screen* s = c.rig.LastShowing("may not have been");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(testing::Lines(*s, 3, 16, 13, 64),
            (std::vector<std::string>{
                "                Upper Range Value", "                may not have been",
                "                   calibrated.", "              Hit any key to resume"}));
  EXPECT_FALSE(c.Showed("Calibrate Complete"));
  EXPECT_FLOAT_EQ(c.Live().upperRange, 100.0f);
}

// An instrument that answers every request with `answer(command, data)`.
testing::ScriptedInstrument Answering(
    std::function<std::vector<uint8_t>(uint8_t command, const std::vector<uint8_t>& frame)>
        answer) {
  return testing::ScriptedInstrument(
      [answer](const std::vector<uint8_t>& frame) { return answer(frame[6], frame); });
}
// The request's data echoed with `code`.
std::vector<uint8_t> Echo(const std::vector<uint8_t>& frame, uint8_t code) {
  const std::vector<uint8_t> data(frame.begin() + 8, frame.begin() + 8 + frame[7]);
  return testing::GoodReply(frame, code, 0, data);
}

TEST(CalibrationTest, NoReplyToARangeCommandShowsItsFailureScreenAtOnce) {
  for (int function : {kLowerRange, kUpperRange}) {
    const uint8_t command = function == kLowerRange ? 37 : 36;
    SCOPED_TRACE(command);
    CalibrationRig c(Still(), {{command, {}, false, true, 0}});
    c.Choose(function);
    c.rig.keys.Answer("y  ");  // continue, process applied, the failure screen
    c.Escape();
    c.Run();
    EXPECT_EQ(c.Heard(), std::vector<Sent>(10, Sent{command, {}}));
    const std::string failure = "Error -- HART CMD " + std::to_string(command);
    EXPECT_EQ(c.rig.Appearances(failure), 1);
    // No pause between the last attempt and the failure screen.
    EXPECT_LT(c.rig.UsBeforeFirstShowing(failure), 1'000'000u);
    EXPECT_FALSE(c.Showed("Calibrate Complete"));
    EXPECT_FALSE(c.Showed("calibrated."));
    EXPECT_EQ(c.MenuOffers(), 2);
  }
}

TEST(CalibrationTest, RangeReplyWithDataShowsTheByteCountScreenAndNoSuccess) {
  auto instrument = Answering([](uint8_t, const std::vector<uint8_t>& frame) {
    return testing::GoodReply(frame, 0, 0, {0x01});
  });
  ScreenRig rig(instrument.Responder());
  rig.session.instrumentSelected = 1;
  rig.keys.AnswerKey(ui::kKeyEnter);  // the first item: lower range value
  rig.keys.Answer("y  ");             // continue, applied, the byte-count screen
  rig.keys.AnswerKey(ui::kKeyEsc);
  rig.Run(CalibrateInstrument);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(instrument.FramesHeard(), 1);
  const ui::Screen* s = rig.LastShowing("Received Byte Count");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(ShowsText(*s, "is incorrect for HART CMD"));
  EXPECT_TRUE(ShowsText(*s, "25 (hex)"));
  EXPECT_EQ(rig.LastShowing("Calibrate Complete"), nullptr);
  EXPECT_EQ(rig.LastShowing("may not have been"), nullptr);
  EXPECT_EQ(rig.Appearances("<<   Select Function   >>"), 2);
}

TEST(CalibrationTest, AResponseCodeOnEitherCommandMeansTheTrimMayNotHaveWorked) {
  struct Row {
    const char* name;
    uint8_t code40, code45;
    const char* screen;  // the response-code screen shown
  };
  const Row rows[] = {
      {"trim refused", 0, 9, "Not in Proper Current Mode"},
      {"fixed current with a warning", 8, 0, "a warning or error that is not"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> commands;
    auto instrument = Answering([&](uint8_t command, const std::vector<uint8_t>& frame) {
      commands.push_back(command);
      const bool entering = command == 40 && frame[8] != 0;
      return Echo(frame, entering ? row.code40 : command == 45 ? row.code45 : 0);
    });
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.AnswerKey(ui::kKeyDown);
    rig.keys.AnswerKey(ui::kKeyDown);
    rig.keys.AnswerKey(ui::kKeyEnter);
    rig.keys.Answer("4\n3.98\n  ");   // the code's screen, "may not have worked"
    rig.keys.AnswerKey(ui::kKeyEsc);  // the full-scale trim that follows
    rig.keys.AnswerKey(ui::kKeyEsc);  // the menu
    rig.Run(CalibrateInstrument);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(commands, (std::vector<uint8_t>{40, 45, 40}));
    EXPECT_EQ(rig.Appearances(row.screen), 1);
    const ui::Screen* s = rig.LastShowing("not have worked.");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(testing::Lines(*s, 3, 16, 13, 64),
              (std::vector<std::string>{"                D/A Zero Trim may",
                                        "                not have worked.",
                                        "              Hit any key to resume"}));
    EXPECT_EQ(rig.LastShowing("D/A Zero Trim Complete"), nullptr);
    EXPECT_NE(rig.LastShowing("maximum process value (usually"), nullptr);
  }
}

TEST(CalibrationTest, NoReplyToATrimCommandIsReportedAndFixedCurrentModeIsLeft) {
  struct Row {
    const char* name;
    Hook silent;
    const char* typed;  // after the numbers: the keys for the screens
    std::vector<Sent> heard;
    bool leftFixedMode;
  };
  std::vector<Sent> tenEntries(10, Sent{40, kFourMa});
  tenEntries.push_back({40, kZeroMa});
  std::vector<Sent> tenTrims = {{40, kFourMa}};
  tenTrims.insert(tenTrims.end(), 10, Sent{45, k398Ma});
  tenTrims.push_back({40, kZeroMa});
  const Row rows[] = {
      // The instrument took the request to enter and only its replies were
      // lost: the exit goes out all the same.
      {"entering fixed current mode", {40, kFourMa, false, true, 0}, "4\n ", tenEntries, true},
      {"the trim", {45, {}, false, true, 0}, "4\n3.98\n ", tenTrims, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CalibrationRig c(Still(), {row.silent});
    c.Choose(kZeroTrim);
    c.rig.keys.Answer(row.typed);
    c.Escape();
    c.Run();
    EXPECT_EQ(c.Heard(), row.heard);
    EXPECT_EQ(c.rig.Appearances("failed.  Field Instrument"), 1);
    EXPECT_EQ(c.Live().currentFixed, !row.leftFixedMode);
    EXPECT_FALSE(c.Showed("Complete"));
    EXPECT_FALSE(c.Showed("not have worked."));
    EXPECT_EQ(c.MenuOffers(), 2);
  }
}

TEST(CalibrationTest, NoReplyToLeavingFixedCurrentModeSaysSo) {
  for (int function : {kZeroTrim, kFullScaleTrim}) {
    SCOPED_TRACE(function);
    CalibrationRig c(Still(), {{40, kZeroMa, false, true, 0}});
    c.Choose(function);
    c.rig.keys.Answer(function == kZeroTrim ? "4\n3.98\n" : "20\n20.25\n");
    c.rig.keys.Answer("   ");  // "Complete", the failure screen, "Can't Exit"
    if (function == kZeroTrim) {
      c.Escape();  // the full-scale trim follows all the same
      c.Escape();  // and its Esc goes back to the menu
    }
    c.Run();
    EXPECT_TRUE(c.Showed("Error -- HART CMD 40"));
    const ui::Screen* s = c.rig.LastShowing("Can't Exit Fixed Current Mode");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(testing::Lines(*s, 3, 16, 13, 64),
              (std::vector<std::string>{"          Can't Exit Fixed Current Mode",
                                        "              Hit any key to resume"}));
    EXPECT_EQ(c.MenuOffers(), function == kZeroTrim ? 2 : 1);
  }
}

// An exit on a silent path that gets no reply leaves the instrument, perhaps,
// at a fixed current: a red window says so, naming the instrument, and the
// calibration goes on.
TEST(CalibrationTest, AnUnansweredSilentExitSaysTheInstrumentMayStillBeFixed) {
  struct Row {
    const char* name;
    std::vector<Hook> hooks;
    const char* typed;  // the numbers and the keys for the screens before
    bool commandFailureShown;
  };
  const Row rows[] = {
      {"Esc at the measured current", {{40, kZeroMa, false, true, 0}}, "4\n\x1b", false},
      // Gone: neither the request to enter nor the exit is answered.
      {"no reply to entering", {{40, {}, false, true, 0}}, "4\n ", true},
      {"no reply to the trim",
       {{45, {}, false, true, 0}, {40, kZeroMa, false, true, 0}},
       "4\n3.98\n ",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CalibrationRig c(Still(), row.hooks);
    c.Choose(kZeroTrim);
    c.rig.keys.Answer(row.typed);
    c.rig.keys.Answer(" ");  // the warning
    c.Escape();              // the menu again
    c.Run();
    const std::vector<Sent> heard = c.Heard();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), Sent{40, kZeroMa}), 10);
    EXPECT_EQ(heard.back(), (Sent{40, kZeroMa}));
    EXPECT_EQ(c.Showed("Error -- HART CMD"), row.commandFailureShown);
    const ui::Screen* s = c.rig.LastShowing("may still be");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(
        testing::Lines(*s, 3, 16, 14, 64),
        (std::vector<std::string>{
            "    Field Instrument may still be", "    at a fixed current: no reply to",
            "    the exit from fixed current mode", "    (HART CMD 40).", "    Polling Address 0",
            "    Long Address 2605010203", "    Hit any key to resume."}));
    EXPECT_EQ(s->At(4, 20).attr, 0x4F);  // white on red, as the failure screens
    EXPECT_FALSE(c.Showed("Can't Exit Fixed Current Mode"));
    EXPECT_EQ(c.MenuOffers(), 2);
  }
}

// The program asked to end while the instrument may be at a fixed current,
// and the exit sent on the way out gets no reply: the screen is going, so
// the warning is kept for standard error, to be said once the terminal is
// restored.
TEST(CalibrationTest, AnEndWhoseExitGetsNoReplyLeavesTheWarningForTheRestoredTerminal) {
  CalibrationRig c(Still(), {{40, kZeroMa, false, true, 0}});
  std::vector<std::string> notices;
  c.rig.context.endNotices = &notices;
  c.rig.context.portName = "COM1 = /dev/ttyUSB0 (ftdi_sio)";
  c.Choose(kZeroTrim);
  c.rig.keys.Answer("4\n");
  c.rig.keys.AnswerEnd(SIGTERM);
  EXPECT_THROW(c.rig.Run(CalibrateInstrument), ui::ProgramEnding);
  ClearEndRequest();
  std::vector<Sent> heard = {{40, kFourMa}};
  heard.insert(heard.end(), kEndExitAttempts, Sent{40, kZeroMa});
  EXPECT_EQ(c.Heard(), heard);
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "2605010203 at polling address 0 on COM1 = /dev/ttyUSB0 (ftdi_sio): "
                         "field instrument may still be at a fixed current: no reply to the exit "
                         "from fixed current mode (command 40)"}));
  EXPECT_FALSE(c.Showed("may still be"));

  // Answered, nothing is left to say.
  CalibrationRig answered;
  answered.rig.context.endNotices = &notices;
  notices.clear();
  answered.Choose(kZeroTrim);
  answered.rig.keys.Answer("4\n");
  answered.rig.keys.AnswerEnd(SIGTERM);
  EXPECT_THROW(answered.rig.Run(CalibrateInstrument), ui::ProgramEnding);
  ClearEndRequest();
  EXPECT_FALSE(answered.Live().currentFixed);
  EXPECT_TRUE(notices.empty());
}

// The zero trim pauses a second after leaving fixed current mode, whatever
// came of it, before the full-scale trim; the full-scale trim, whose end
// closes the calibration, pauses only before the failure screen. Neither
// pauses twice before a failure.
TEST(CalibrationTest, LeavingFixedCurrentModePausesAsEachTrimDoes) {
  struct Row {
    const char* name;
    int function;
    bool answered;            // the instrument answers the command 40 with 0.0
    const char* nextShowing;  // what the screen shows next; null: the calibration ends
    bool pausedASecond;
  };
  const Row rows[] = {
      {"zero trim, answered", kZeroTrim, true, "maximum process value (usually", true},
      {"zero trim, no reply", kZeroTrim, false, "Error -- HART CMD 40", true},
      {"full-scale trim, answered", kFullScaleTrim, true, nullptr, false},
      {"full-scale trim, no reply", kFullScaleTrim, false, "Error -- HART CMD 40", true},
  };
  constexpr uint64_t kSecondUs = 1'000'000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Hook> hooks;
    if (!row.answered) hooks.push_back({40, kZeroMa, false, true, 0});
    CalibrationRig c(Still(), hooks);
    c.Choose(row.function);
    c.rig.keys.Answer(row.function == kZeroTrim ? "4\n3.98\n " : "20\n20.25\n ");
    if (!row.answered) c.rig.keys.Answer("  ");  // the failure screen, "Can't Exit"
    if (row.function == kZeroTrim) {
      c.Escape();  // the full-scale trim that follows
      c.Escape();  // the menu
    }
    c.Run();
    // The last request of the exit: the only one, or its tenth attempt.
    const std::vector<Sent> heard = c.Heard();
    const auto exit = std::find(heard.rbegin(), heard.rend(), Sent{40, kZeroMa});
    ASSERT_NE(exit, heard.rend());
    const uint64_t exitHeardUs = c.HeardAtUs()[static_cast<size_t>(heard.rend() - exit) - 1];
    uint64_t nextUs = c.rig.clock.NowUs();
    if (row.nextShowing != nullptr) {
      const std::string text = row.nextShowing;
      const auto* next = c.rig.recorder.FirstWhereFrom(
          exitHeardUs, [&text](const ui::Screen& s) { return ShowsText(s, text); });
      ASSERT_NE(next, nullptr);
      nextUs = next->atUs;
    }
    EXPECT_EQ(nextUs - exitHeardUs >= kSecondUs, row.pausedASecond) << nextUs - exitHeardUs;
    EXPECT_LT(nextUs - exitHeardUs, 2 * kSecondUs);
  }
}

// A key that stops an exchange (ExchangeCommand's "key waiting") stops it
// before an attempt, so the request was not sent, or not sent again after
// a reply that did not come through: it is not a reply.

TEST(CalibrationTest, RangeExchangeStoppedByAKeyIsNotCalibrateComplete) {
  struct Row {
    const char* name;
    bool pressedBeforehand;  // during the pause before the request goes out
    std::vector<Sent> heard;
  };
  const Row rows[] = {
      {"key pressed before the request", true, {}},
      {"key pressed while the reply was lost", false, {{37, {}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Hook> hooks;
    if (!row.pressedBeforehand) hooks.push_back({37, {}, true, true});
    CalibrationRig c(Still(), hooks);
    c.Choose(kLowerRange);
    c.rig.keys.Answer("y ");
    if (row.pressedBeforehand) {
      // Once the last answer is taken, during the "Sending Command" pause.
      c.rig.keys.PressAfterMs(1000, ui::KeyForChar('x'));
    }
    c.rig.keys.Answer(" ");
    c.Escape();
    c.Run();
    EXPECT_EQ(c.Heard(), row.heard);
    EXPECT_FALSE(c.Showed("Calibrate Complete"));
    EXPECT_FALSE(c.Showed("HART CMD"));
    const ui::Screen* s = c.rig.LastShowing("not sent or not confirmed:");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(testing::Lines(*s, 3, 16, 13, 64),
              (std::vector<std::string>{
                  "                Lower Range Value", "           not sent or not confirmed:",
                  "               a key was pressed.", "              Hit any key to resume"}));
    EXPECT_EQ(c.MenuOffers(), 2);
  }
}

TEST(CalibrationTest, TrimStoppedByAKeyStillLeavesFixedCurrentMode) {
  struct Row {
    const char* name;
    Hook stop;
    const char* typed;
    std::vector<Sent> heard;
    float zeroTrimMa;
  };
  const Row rows[] = {
      // The instrument took the request, its reply was lost, and the key
      // stopped the retries: fixed current mode may well be on.
      {"while entering fixed current mode",
       {40, kFourMa, true, true},
       "4\n",
       {{40, kFourMa}, {40, kZeroMa}},
       0.0f},
      {"during the trim",
       {45, {}, true, true},
       "4\n3.98\n",
       {{40, kFourMa}, {45, k398Ma}, {40, kZeroMa}},
       3.98f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CalibrationRig c(Still(), {row.stop});
    c.Choose(kZeroTrim);
    c.rig.keys.Answer(row.typed);
    c.rig.keys.Answer(" ");  // the not-confirmed message
    c.Escape();
    c.Run();
    EXPECT_EQ(c.Heard(), row.heard);
    EXPECT_FALSE(c.Live().currentFixed);
    EXPECT_FLOAT_EQ(c.Live().zeroTrimMa, row.zeroTrimMa);
    EXPECT_FALSE(c.Showed("HART CMD"));
    EXPECT_FALSE(c.Showed("Complete"));
    const ui::Screen* s = c.rig.LastShowing("not sent or not confirmed:");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(testing::Lines(*s, 3, 16, 13, 64),
              (std::vector<std::string>{
                  "                  D/A Zero Trim", "           not sent or not confirmed:",
                  "               a key was pressed.", "              Hit any key to resume"}));
    EXPECT_EQ(c.MenuOffers(), 2);
  }
}

// The program asked to end (a signal, the terminal gone) anywhere in a
// trim: as the screens unwind, an instrument that may be in fixed current
// mode is taken out of it, with nothing more shown.
TEST(CalibrationTest, AnEndInTheMiddleOfATrimStillLeavesFixedCurrentMode) {
  struct Row {
    const char* name;
    std::vector<Hook> hooks;
    const char* typed;  // before the end, when it comes at a prompt
    bool endAtPrompt;
    std::vector<Sent> heard;
  };
  const Row rows[] = {
      {"at the expected current: nothing was sent", {}, "", true, {}},
      {"at the measured current", {}, "4\n", true, {{40, kFourMa}, {40, kZeroMa}}},
      {"at the trim's closing message",
       {},
       "4\n3.98\n",
       true,
       {{40, kFourMa}, {45, k398Ma}, {40, kZeroMa}}},
      {"while the instrument takes the request to enter",
       {EndWhenHeard(40, kFourMa, false, SIGINT)},
       "4\n",
       false,
       {{40, kFourMa}, {40, kZeroMa}}},
      {"while the trim's reply is lost",
       {EndWhenHeard(45, {}, true, SIGHUP)},
       "4\n3.98\n",
       false,
       {{40, kFourMa}, {45, k398Ma}, {40, kZeroMa}}},
      // The instrument left fixed current mode but its reply was lost: the
      // exit goes out again, as nothing said it had arrived.
      {"while the reply to the exit is lost",
       {EndWhenHeard(40, kZeroMa, true, SIGQUIT)},
       "4\n3.98\n ",
       false,
       {{40, kFourMa}, {45, k398Ma}, {40, kZeroMa}, {40, kZeroMa}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CalibrationRig c(Still(), row.hooks);
    c.Choose(kZeroTrim);
    c.rig.keys.Answer(row.typed);
    if (row.endAtPrompt) c.rig.keys.AnswerEnd(SIGTERM);
    EXPECT_THROW(c.rig.Run(CalibrateInstrument), ui::ProgramEnding);
    EXPECT_EQ(c.Heard(), row.heard);
    EXPECT_FALSE(c.Live().currentFixed);
    EXPECT_FALSE(c.Showed("Can't Exit Fixed Current Mode"));
    // Every window the calibration opened is closed again.
    EXPECT_EQ(c.rig.ui.ActiveWindow(), c.rig.session.statusWindow);
    ClearEndRequest();
  }
}

// Two keys at "Hit any key to resume": the second, still waiting when the
// trim leaves fixed current mode, does not stop that exchange.
TEST(CalibrationTest, AKeyTypedAheadDoesNotKeepTheLoopAtAFixedCurrent) {
  CalibrationRig c;
  c.Choose(kFullScaleTrim);
  c.rig.keys.Answer("20\n20.25\n");
  c.rig.keys.PressAfterMs(60'000, ui::KeyForChar(' '));
  c.rig.keys.PressAfterMs(60'000, ui::KeyForChar(' '));
  c.Run();
  const std::vector<Sent> heard = c.Heard();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), (Sent{40, kZeroMa}));
  EXPECT_FALSE(c.Live().currentFixed);
  EXPECT_FALSE(c.Showed("not sent or not confirmed:"));
}

TEST(CalibrationTest, LeavingFixedCurrentModeStoppedByAKeyIsNotTakenForDone) {
  for (int function : {kZeroTrim, kFullScaleTrim}) {
    SCOPED_TRACE(function);
    CalibrationRig c(Still(), {{40, kZeroMa, true, true}});
    c.Choose(function);
    c.rig.keys.Answer(function == kZeroTrim ? "4\n3.98\n" : "20\n20.25\n");
    c.rig.keys.Answer("  ");  // "Complete", the not-confirmed message
    if (function == kZeroTrim) {
      c.Escape();  // the full-scale trim follows all the same
      c.Escape();  // and its Esc goes back to the menu
    }
    c.Run();
    const ui::Screen* s = c.rig.LastShowing("not sent or not confirmed:");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(testing::Lines(*s, 3, 16, 13, 64),
              (std::vector<std::string>{
                  "             Exit Fixed Current Mode", "           not sent or not confirmed:",
                  "               a key was pressed.", "              Hit any key to resume"}));
    EXPECT_FALSE(c.Showed("HART CMD"));
    // Not sent again: the key is how the user stops an exchange.
    const std::vector<Sent> heard = c.Heard();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), Sent{40, kZeroMa}), 1);
    // The zero trim goes on into the full-scale trim all the same.
    const auto* notConfirmed = c.rig.recorder.LastWhere(
        [](const ui::Screen& screen) { return ShowsText(screen, "not sent or not confirmed:"); });
    ASSERT_NE(notConfirmed, nullptr);
    const auto* next =
        c.rig.recorder.FirstWhereFrom(notConfirmed->atUs, [](const ui::Screen& screen) {
          return ShowsText(screen, "maximum process value (usually");
        });
    EXPECT_EQ(next != nullptr, function == kZeroTrim);
    EXPECT_EQ(c.MenuOffers(), function == kZeroTrim ? 2 : 1);
  }
}

TEST(CalibrationTest, ACurrentPromptRefusesALineWithoutANumber) {
  CalibrationRig c;
  c.Choose(kFullScaleTrim);
  c.rig.keys.Answer("mA\n ");    // refused: the box waits for a key
  c.rig.keys.Answer("20mA\n ");  // not sent as 20
  c.rig.keys.Answer("20\n");
  c.rig.keys.Answer("\n ");  // refused as well
  c.rig.keys.Answer("inf\n ");
  c.rig.keys.Answer("20.25\n ");
  c.Run();
  EXPECT_EQ(c.rig.Appearances("Bad Number"), 4);
  EXPECT_EQ(c.Heard(), (std::vector<Sent>{{40, kTwentyMa}, {46, Wire(20.25f)}, {40, kZeroMa}}));
  // Asked again on a clean window.
  const ui::Screen* s = c.rig.LastShowing("Enter Measured Current (in mA)");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(testing::Lines(*s, 3, 16, 13, 64),
            (std::vector<std::string>{"    Enter Measured Current (in mA)",
                                      "    From Field Instrument.", "          : 20.25"}));
}

TEST(CalibrationTest, SearchesWhenNoInstrumentIsSelected) {
  CalibrationRig c;
  c.rig.session.instrumentSelected = 0;
  c.rig.keys.Answer("0\n");  // the search's choice
  c.Escape();
  c.Run();
  EXPECT_EQ(c.rig.session.instrumentSelected, 1);
  EXPECT_EQ(c.MenuOffers(), 1);
}

}  // namespace
}  // namespace hart
