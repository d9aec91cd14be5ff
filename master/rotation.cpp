// "Select Primary Variable": the instrument's dynamic variable assignments
// (command 50) written back rotated by one place (command 51), so that the
// secondary variable becomes primary. Choosing it again walks the primary
// variable through the instrument's variables; the device variable codes
// themselves are not interpreted.
#include <algorithm>
#include <cstdint>
#include <string>

#include "master/actions.h"
#include "master/response_screens.h"
#include "master/screen_kit.h"

namespace hart {
namespace {

constexpr uint32_t kPauseBeforeFailureMs = 1000;
// Primary, secondary, tertiary and fourth: one device variable code each.
constexpr uint8_t kMaxAssignments = 4;

// Asks whether to go on. Returns 'Y' or 'N', or 0 on Esc.
char AskToRotate(ui::TextUi& ui) {
  ui.WriteText("\n\n   This function will try to rotate the");
  ui.WriteText("\n    process variable assignments within");
  ui.WriteText("\n    the field instrument so that:");
  ui.WriteText("\n\n       2nd becomes Primary");
  ui.WriteText("\n       3rd becomes 2nd");
  ui.WriteText("\n       4th becomes 3rd");
  ui.WriteText("\n       Primary becomes 4th\n\n");
  std::string answer;
  if (ui.EntryField(answer, "'     Is this acceptable (y or n)? '!UR!<yn>") != 0) return 0;
  return answer.empty() ? 0 : answer[0];
}

// Judges the reply to one of the two exchanges: one to four codes. A
// failure has been shown when it returns false; a waiting key that stopped
// the exchange is said here, since the assignments then are unknown.
bool Accepted(MasterContext& context, uint8_t command, ExchangeResult result) {
  switch (
      JudgeReply(context, command, result, Between(1, kMaxAssignments), kPauseBeforeFailureMs)) {
    case ReplyVerdict::kReplied:
      return true;
    case ReplyVerdict::kNotSent:
      ShowNotConfirmed(context, "\n\nNew Variable Assignments");
      return false;
    case ReplyVerdict::kNoReply:
    case ReplyVerdict::kWrongCount:
      return false;
  }
  return false;
}

}  // namespace

void RotateVariables(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  MasterSession& session = context.session;
  ui.OpenWindow(2, 15, 15, 65, ui::kBorderSingleAcrossDoubleSides, 0x1F, 0x1F);
  const char answer = AskToRotate(ui);
  if (answer != 'Y') {
    if (answer == 'N') {
      ui.ClearWindow();
      ui.WriteCentred("\n\n\nNo Changes Made in Variable Assignments");
      ui.WriteCentred("\n\n\nHit any key to Resume");
      ui.WaitKey(ui::kWaitForever);
    }
    ui.CloseWindow();
    return;
  }

  ui.ClearWindow();
  ui.WriteCentred("\n\nGetting Field Instrum");
  ui.WriteCentred("\nVariable Assignments...");
  uint8_t assignments[kMaxAssignments];
  const ExchangeResult read = RunCommand(context, 50, nullptr, 0, assignments, sizeof assignments);
  if (!Accepted(context, 50, read)) {
    ui.CloseWindow();
    return;
  }
  // A warning with the read still gives the codes to rotate; the end says
  // the rotation may not have happened.
  const uint8_t readCode = session.responseCode;
  if (readCode != 0) ReportResponseCode(context, 50);

  const uint8_t count = read.DataCount();
  std::rotate(assignments, assignments + 1, assignments + count);
  ui.ClearWindow();
  ui.WriteCentred("\n\nWriting New Field Instrum");
  ui.WriteCentred("\nVariable Assignments...");
  uint8_t echo[kMaxAssignments];
  const ExchangeResult write = RunCommand(context, 51, assignments, count, echo, sizeof echo);
  if (!Accepted(context, 51, write)) {
    ui.CloseWindow();
    return;
  }
  const uint8_t writeCode = session.responseCode;
  if (writeCode != 0) ReportResponseCode(context, 51);

  ui.ClearWindow();
  if (writeCode != 0 || readCode != 0) {
    ui.WriteCentred("\n\nVariables may not have");
    ui.WriteCentred("\nbeen rotated.");
  } else {
    ui.WriteCentred("\n\nVariables Successfully");
    ui.WriteCentred("\nRotated.");
  }
  ui.WriteCentred("\n\nHit any key to resume.");
  ui.WaitKey(ui::kWaitForever);
  ui.CloseWindow();
}

}  // namespace hart
