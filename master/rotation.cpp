// "Select Primary Variable": the instrument's dynamic variable assignments
// (command 50) written back rotated by one place (command 51), so that the
// secondary variable becomes primary. Choosing it again walks the primary
// variable through the instrument's variables; the device variable codes
// themselves are not interpreted.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/status_codes.h"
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
  return ConfirmReply(context, command, result, Between(1, kMaxAssignments),
                      "\n\nNew Variable Assignments", kResumePromptStop,
                      kPauseBeforeFailureMs) == ReplyVerdict::kReplied;
}

}  // namespace

void RotateVariables(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  MasterSession& session = context.session;
  const ScopedWindow window(ui, 2, 15, 15, 65, ui::kBorderSingleAcrossDoubleSides, 0x1F, 0x1F);
  const char answer = AskToRotate(ui);
  if (answer != 'Y') {
    if (answer == 'N') {
      ShowMessage(ui, {"\n\n\nNo Changes Made in Variable Assignments"},
                  "\n\n\nHit any key to Resume", Lines::kCentred);
    }
    return;
  }

  ui.ClearWindow();
  ui.WriteCentred("\n\nGetting Field Instrum");
  ui.WriteCentred("\nVariable Assignments...");
  uint8_t assignments[kMaxAssignments];
  const ExchangeResult read = RunCommand(context, 50, nullptr, 0, assignments, sizeof assignments);
  if (!Accepted(context, 50, read)) return;
  // A warning with the read still gives the codes to rotate; the end says
  // the rotation may not have happened. An error's codes are none to write
  // back: explained, it ends here as a reply without codes does.
  const uint8_t readCode = session.responseCode;
  if (readCode != 0) ReportResponseCode(context, 50);
  if (!ReplyCarriesData(readCode)) return;

  const uint8_t count = read.DataCount();
  std::rotate(assignments, assignments + 1, assignments + count);
  ui.ClearWindow();
  ui.WriteCentred("\n\nWriting New Field Instrum");
  ui.WriteCentred("\nVariable Assignments...");
  uint8_t echo[kMaxAssignments];
  const ExchangeResult write = RunCommand(context, 51, assignments, count, echo, sizeof echo);
  if (!Accepted(context, 51, write)) return;
  const uint8_t writeCode = session.responseCode;
  if (writeCode != 0) ReportResponseCode(context, 51);

  if (writeCode != 0 || readCode != 0) {
    ShowMessage(ui, {"\n\nVariables may not have", "\nbeen rotated."}, kResumePromptStop,
                Lines::kCentred);
  } else {
    ShowMessage(ui, {"\n\nVariables Successfully", "\nRotated."}, kResumePromptStop,
                Lines::kCentred);
  }
}

}  // namespace hart
