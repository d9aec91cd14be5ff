// "Reset Field Instrument": the configuration-changed flag cleared (command
// 38), then the instrument told to restart (command 42), each step reported
// in the one window.
#include <cstdint>

#include "master/actions.h"
#include "master/screen_kit.h"

namespace hart {
namespace {

constexpr uint8_t kResetConfigChangedFlag = 38;
constexpr uint8_t kPerformDeviceReset = 42;
constexpr uint32_t kStepPauseMs = 1000;

// One step: `announce` for a second, the command (no data either way), and
// its outcome in the window. Returns whether the command was answered with
// no data bytes, whatever its response code: the reset may follow then.
bool ResetStep(MasterContext& context, uint8_t command, const char* announce,
               const WriteWords& words) {
  ui::TextUi& ui = context.ui;
  ui.ClearWindow();
  ui.WriteCentred(announce);
  ui.Delay(kStepPauseMs);
  const ExchangeResult result = RunCommand(context, command, nullptr, 0, nullptr, 0);
  // After a key that stopped the exchange nothing is known of what the
  // instrument did, and a device reset is not sent on an interrupted step.
  return FinishWrite(context, command, result, Exactly(0), words, kStepPauseMs) ==
         ReplyVerdict::kReplied;
}

}  // namespace

void ResetInstrument(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  const ScopedWindow window(context.ui, 5, 12, 12, 68, ui::kBorderSingleAcrossDoubleSides, 0x6F,
                            0x6F);
  // A non-zero response code to command 38 is explained, and the reset
  // still follows.
  if (ResetStep(context, kResetConfigChangedFlag, "\n\nResetting Config Changed Flag",
                {"\n\nReset Config Changed",
                 {"\n\nConfig Changed Bit", "\nmay not have been reset."},
                 {"\n\nReset Config Changed Sent"},
                 kResumePrompt})) {
    ResetStep(context, kPerformDeviceReset, "\n\nResetting Field Instrument",
              {"\n\nReset Command",
               {"\n\nField Instrum may", "\nnot have been reset."},
               {"\n\nReset Command Sent"},
               kResumePrompt});
  }
}

}  // namespace hart
