// "Calibrate": the lower or upper range value set to the process applied at
// that moment (commands 37 and 36), and the trims of the 4-20 mA output at
// its zero and its full-scale point (commands 45 and 46). A trim fixes the
// loop current (command 40), takes the current the user measured on the
// loop, and always takes the instrument out of fixed current mode again
// (command 40 with 0.0), so the loop is never left at a fixed current by a
// path that put it there, or may have: not even when the program is asked
// to end in the middle of a trim (a signal, the terminal gone), when the
// trim's FixedCurrentGuard sends the exit as the screens unwind. An exit that
// gets no reply is said: on the screen, or, when the program is ending, on
// standard error once the terminal is restored.
#include <cstdint>
#include <string>

#include "core/encoding.h"
#include "core/frame.h"
#include "link/fixed_current.h"
#include "master/actions.h"
#include "master/response_screens.h"
#include "master/screen_kit.h"
#include "ui/keys.h"

namespace hart {
namespace {

constexpr uint8_t kCurrentBytes = 4;
constexpr uint32_t kSendPauseMs = 1000;

// The menu's tags; Esc counts as kQuit.
enum Function : int { kLowerRange = 1, kUpperRange = 2, kZeroTrim = 3, kGainTrim = 4, kQuit = 5 };

// Where a procedure came to: its end, or back to the menu before it.
enum class Ended { kEarly, kCompleted };

struct RangeProcedure {
  uint8_t command;
  const char* becomesLine;  // what the applied value becomes
  const char* subject;      // the first line of each closing message
};
constexpr RangeProcedure kLowerRangeProcedure{37, "\n    apply becomes the lower range value.",
                                              "\n\nLower Range Value"};
constexpr RangeProcedure kUpperRangeProcedure{36, "\n    apply becomes the upper range value.",
                                              "\n\nUpper Range Value"};

struct TrimProcedure {
  uint8_t command;
  const char* processLine;  // which end of the range the current is expected for
  const char* usualLine;
  const char* subject;  // names the trim when its exchange was stopped by a key
  const char* mayNotHave;
  const char* complete;
  // The zero trim pauses after leaving fixed current mode whatever came of
  // it; the full-scale trim, whose end closes the calibration, only before a
  // failure screen.
  bool pauseAfterLeaving;
};
constexpr TrimProcedure kZeroTrimProcedure{45,
                                           "\n    minimum process value (usually",
                                           "\n    4 mA)",
                                           "\n\nD/A Zero Trim",
                                           "\n\nD/A Zero Trim may",
                                           "\n\nD/A Zero Trim Complete",
                                           true};
constexpr TrimProcedure kGainTrimProcedure{46,
                                           "\n    maximum process value (usually",
                                           "\n    20 mA)",
                                           "\n\nD/A Gain Trim",
                                           "\n\nD/A Gain Trim may",
                                           "\n\nD/A Gain Trim Complete",
                                           false};

// The menu window stays open; its text is redrawn each time it is offered.
int ChooseFunction(ui::TextUi& ui) {
  const int tag = ChooseSubFunction(
      ui, "<<   Select Function   >>",
      {"Set Primary Variable Lower Range Value", "Set Primary Variable Upper Range Value",
       "D/A Zero Trim", "D/A Full Scale Trim", "Quit Calibration"});
  return tag == 0 ? kQuit : tag;
}

// Commands 37 and 36 take the process value the sensor measures now; the
// user is asked to apply it first.
void SetRangeByAppliedProcess(MasterContext& context, const RangeProcedure& range) {
  ui::TextUi& ui = context.ui;
  ui.WriteText("\n\n    This command requires that you apply");
  ui.WriteText("\n    process (i.e., pressure, flow, etc.)");
  ui.WriteText("\n    to the Field Instrument.  The value you");
  ui.WriteText(range.becomesLine);
  ui.WriteText("\n    Do you wish to continue?");
  if (ui.AskYesNo('N') != 'Y') return;

  ui.ClearWindow();
  ui.WriteText("\n\n    Apply process to the Field");
  ui.WriteText("\n    Instrument now.  Hit any key");
  ui.WriteText("\n    when ready or ESC key to quit.");
  if (ui.GetKey() == ui::kKeyEsc) return;

  ui.ClearWindow();
  ui.WriteText("\n\n    Sending Command");
  ui.WriteText("\n    To Calibrate.");
  ui.Delay(kSendPauseMs);
  // Commands 36 and 37 answer without data. Room for one byte lets a reply
  // that carries data be seen, and refused, instead of being cut to none.
  uint8_t unexpected[1];
  const ExchangeResult result =
      RunCommand(context, range.command, nullptr, 0, unexpected, sizeof unexpected);
  FinishWrite(context, range.command, result, Exactly(0),
              {range.subject,
               {range.subject, "\nmay not have been", "\ncalibrated."},
               {range.subject, "\nCalibrate Complete"},
               kResumePrompt});
}

// Commands 40, 45 and 46 each carry one current and echo it.
ExchangeResult SendCurrent(MasterContext& context, uint8_t command, float currentMa) {
  uint8_t wire[kCurrentBytes];
  FloatToWire(currentMa, wire);
  uint8_t echo[kCurrentBytes];
  return RunCommand(context, command, wire, sizeof wire, echo, sizeof echo);
}

// The exit from fixed current mode through the screens' own exchange. A
// reply tells the guard that the instrument is out of it.
ExchangeResult SendExit(MasterContext& context, FixedCurrentGuard& fixedCurrent) {
  const ExchangeResult result = SendCurrent(context, kFixedCurrentCommand, kLeaveFixedCurrentMa);
  if (result.Replied()) fixedCurrent.Left();
  return result;
}

// Out of fixed current mode on a path that says nothing about it, unless
// the exit gets no reply: the instrument may then still be at a fixed
// current, and the user must know. A key still waiting would stop the
// exchange before the request went out, so keys typed ahead are dropped
// first; what the instrument answers is not examined.
void LeaveFixedCurrentModeSilently(MasterContext& context, FixedCurrentGuard& fixedCurrent) {
  context.ui.FlushKeys();
  if (SendExit(context, fixedCurrent).Replied()) return;
  // Ending, the guard sends the exit again as the screens unwind, and says
  // what came of it.
  ui::ThrowIfEnding();
  ReportStillFixed(context);
}

// What the guard's exit at the end says when it gets no reply, for standard
// error once the terminal is restored.
void NoteStillFixedAtEnd(MasterContext& context) {
  if (context.endNotices == nullptr) return;
  context.endNotices->push_back(LongAddressText(context.session.device) + " at polling address " +
                                std::to_string(context.session.pollingAddress) + " on " +
                                context.portName + ": " + kMayStillBeFixed);
}

// Out of fixed current mode at the end of a trim, saying so; any reply
// counts as success, and only a failure is reported.
void LeaveFixedCurrentMode(MasterContext& context, FixedCurrentGuard& fixedCurrent,
                           bool pauseWhateverCame) {
  ui::TextUi& ui = context.ui;
  ui.ClearWindow();
  ui.WriteCentred("\n\nExiting Fixed Current Mode");
  // A key typed ahead (a second one at "Hit any key to resume") must not
  // leave the loop at a fixed current: only a key pressed while this
  // exchange retries stops it.
  ui.FlushKeys();
  const ExchangeResult result = SendExit(context, fixedCurrent);
  if (pauseWhateverCame) ui.Delay(kSendPauseMs);
  const uint32_t pauseBeforeFailureMs = pauseWhateverCame ? 0 : kSendPauseMs;
  if (ConfirmReply(context, kFixedCurrentCommand, result, Between(0, 255),
                   "\n\nExit Fixed Current Mode", kResumePrompt,
                   pauseBeforeFailureMs) == ReplyVerdict::kNoReply) {
    ShowMessage(ui, {"\n\nCan't Exit Fixed Current Mode"}, kResumePrompt, Lines::kCentred);
  }
}

// Judges the reply to one step of a trim: entering fixed current mode, or
// the trim command. Returns whether the trim goes on; its response code is
// then in `code`, explained when it is not 0. A trim that stops here after
// fixed current mode was entered (`fixedModeEntered`), or may have been,
// leaves it: a request to enter it that got no valid reply may have been
// taken, with only its reply lost.
bool TrimStepTaken(MasterContext& context, FixedCurrentGuard& fixedCurrent,
                   const TrimProcedure& trim, uint8_t command, ExchangeResult result,
                   bool fixedModeEntered, uint8_t& code) {
  switch (ConfirmReply(context, command, result, Exactly(kCurrentBytes), trim.subject,
                       kResumePrompt, kSendPauseMs)) {
    case ReplyVerdict::kNoReply:
      LeaveFixedCurrentModeSilently(context, fixedCurrent);
      return false;
    case ReplyVerdict::kWrongCount:
      if (fixedModeEntered) LeaveFixedCurrentModeSilently(context, fixedCurrent);
      return false;
    case ReplyVerdict::kNotSent:
      // Fixed current mode may have been entered: the wait for a key after
      // saying so took the one that stopped the trim, so that leaving fixed
      // current mode goes out.
      context.ui.ClearWindow();
      LeaveFixedCurrentModeSilently(context, fixedCurrent);
      return false;
    case ReplyVerdict::kReplied:
      break;
  }
  code = context.session.responseCode;
  if (code != 0) ReportResponseCode(context, command);
  return true;
}

Ended TrimOutput(MasterContext& context, const TrimProcedure& trim) {
  ui::TextUi& ui = context.ui;
  float expectedMa = 0;
  const bool expectedTyped = PromptNumber(
      context,
      [&] {
        ui.ClearWindow();
        ui.WriteText("\n\n    Enter the Current (in mA)");
        ui.WriteText("\n    that you expect to measure for");
        ui.WriteText(trim.processLine);
        ui.WriteText(trim.usualLine);
        ui.WriteText("\n\n        : ");
      },
      expectedMa);
  if (!expectedTyped) return Ended::kEarly;

  ui.Delay(kSendPauseMs);
  ui.ClearWindow();
  ui.WriteText("\n\n    Value Entered");
  // From the moment the request goes out the instrument may be in fixed
  // current mode, for a program that ends before it is taken out again.
  FixedCurrentGuard fixedCurrent(context.Link(), context.session.device);
  fixedCurrent.OnExitUnanswered([&context] { NoteStillFixedAtEnd(context); });
  fixedCurrent.Entering();
  const ExchangeResult fixed = SendCurrent(context, kFixedCurrentCommand, expectedMa);
  // Remembered to the end: a warning on entering fixed current mode means
  // the trim may not have worked. Without a reply of the right size the
  // trim does not take the instrument to be in fixed current mode.
  uint8_t fixedModeCode = 0;
  if (!TrimStepTaken(context, fixedCurrent, trim, kFixedCurrentCommand, fixed, false,
                     fixedModeCode)) {
    return Ended::kEarly;
  }

  float measuredMa = 0;
  const bool measuredTyped = PromptNumber(
      context,
      [&] {
        ui.ClearWindow();
        ui.WriteText("\n\n    Enter Measured Current (in mA)");
        ui.WriteText("\n    From Field Instrument.");
        ui.WriteText("\n          : ");
      },
      measuredMa);
  if (!measuredTyped) {
    LeaveFixedCurrentModeSilently(context, fixedCurrent);
    return Ended::kEarly;
  }

  const ExchangeResult trimmed = SendCurrent(context, trim.command, measuredMa);
  ui.Delay(kSendPauseMs);
  ui.ClearWindow();
  ui.WriteText("\n\n    Value Entered");
  uint8_t trimCode = 0;
  if (!TrimStepTaken(context, fixedCurrent, trim, trim.command, trimmed, true, trimCode)) {
    return Ended::kEarly;
  }

  if (trimCode != 0 || fixedModeCode != 0) {
    ShowMessage(ui, {trim.mayNotHave, "\nnot have worked."}, kResumePrompt, Lines::kCentred);
  } else {
    ShowMessage(ui, {trim.complete}, kResumePrompt, Lines::kCentred);
  }
  LeaveFixedCurrentMode(context, fixedCurrent, trim.pauseAfterLeaving);
  return Ended::kCompleted;
}

// Every procedure runs in a window of its own over the menu, closed when it
// ends.
template <typename Procedure>
Ended InProcedureWindow(ui::TextUi& ui, Procedure run) {
  const ScopedWindow window(ui, 2, 15, 14, 65, ui::kBorderSingleAcrossDoubleSides, 0x0F, 0x0F);
  return run();
}

// Runs the chosen function. The range procedures always go back to the
// menu; a completed zero trim leads straight into the full-scale trim, and
// a completed full-scale trim ends the calibration.
Ended RunFunction(MasterContext& context, int function) {
  ui::TextUi& ui = context.ui;
  auto range = [&](const RangeProcedure& procedure) {
    return InProcedureWindow(ui, [&] {
      SetRangeByAppliedProcess(context, procedure);
      return Ended::kEarly;
    });
  };
  auto trim = [&](const TrimProcedure& procedure) {
    return InProcedureWindow(ui, [&] { return TrimOutput(context, procedure); });
  };
  switch (function) {
    case kLowerRange:
      return range(kLowerRangeProcedure);
    case kUpperRange:
      return range(kUpperRangeProcedure);
    case kZeroTrim:
      if (trim(kZeroTrimProcedure) != Ended::kCompleted) return Ended::kEarly;
      return trim(kGainTrimProcedure);
    case kGainTrim:
      return trim(kGainTrimProcedure);
    default:
      return Ended::kEarly;
  }
}

}  // namespace

void CalibrateInstrument(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  const ScopedWindow menu(ui, 5, 10, 15, 70, ui::kBorderSingleAcrossDoubleSides, 0x1F, 0x1F);
  for (;;) {
    const int function = ChooseFunction(ui);
    if (function == kQuit) return;
    if (RunFunction(context, function) == Ended::kCompleted) return;
  }
}

}  // namespace hart
