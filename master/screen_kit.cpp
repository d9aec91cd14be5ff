#include "master/screen_kit.h"

#include "master/response_screens.h"
#include "master/search.h"

namespace hart {

bool EnsureInstrumentSelected(MasterContext& context) {
  MasterSession& session = context.session;
  if (session.instrumentSelected == 0) {
    session.instrumentSelected = static_cast<uint8_t>(SearchInstruments(context));
  }
  return session.instrumentSelected != 0;
}

ExchangeResult RunCommand(MasterContext& context, uint8_t command, const uint8_t* request,
                          uint8_t requestLength, uint8_t* reply, uint8_t replyCapacity,
                          LongerReply longer) {
  MasterSession& session = context.session;
  return ExchangeResult(ExchangeCommand(session, context.Link(), request, requestLength, reply,
                                        replyCapacity, session.device, command, longer));
}

ReplyVerdict JudgeReply(MasterContext& context, uint8_t command, ExchangeResult result,
                        const CountRule& accepts, uint32_t pauseBeforeFailureMs) {
  if (result.KeyWaiting()) return ReplyVerdict::kNotSent;
  if (!result.Replied()) {
    if (pauseBeforeFailureMs > 0) context.ui.Delay(pauseBeforeFailureMs);
    ReportCommandFailure(context, command);
    return ReplyVerdict::kNoReply;
  }
  if (!accepts(result.DataCount())) {
    ReportResponseCode(context, command);
    return ReplyVerdict::kWrongCount;
  }
  return ReplyVerdict::kReplied;
}

void ShowWriteOutcome(MasterContext& context, uint8_t command,
                      std::initializer_list<const char*> mayNotHave,
                      std::initializer_list<const char*> done, const char* keyPrompt) {
  ui::TextUi& ui = context.ui;
  ui.ClearWindow();
  const bool refused = context.session.responseCode != 0;
  if (refused) ReportResponseCode(context, command);
  for (const char* line : refused ? mayNotHave : done) ui.WriteCentred(line);
  ui.WriteCentred(keyPrompt);
  ui.WaitKey(ui::kWaitForever);
}

void ShowNotConfirmed(MasterContext& context, const char* subject, const char* keyPrompt) {
  ui::TextUi& ui = context.ui;
  ui.ClearWindow();
  ui.WriteCentred(subject);
  ui.WriteCentred("\nnot sent or not confirmed:");
  ui.WriteCentred("\na key was pressed.");
  ui.WriteCentred(keyPrompt);
  ui.WaitKey(ui::kWaitForever);
}

bool PromptNumber(MasterContext& context, const std::function<void()>& ask, float& value) {
  for (;;) {
    ask();
    float typed = 0;
    const int converted = context.ui.ScanLine("%e", &typed);
    if (converted < 0) return false;
    if (converted == 1) {
      value = typed;
      return true;
    }
    // A line without a number would leave the value undefined: ask again.
    context.ui.ErrorPopup("  Bad Number  ");
  }
}

void RepeatUntilKey(MasterContext& context, char quitKey, const std::function<void()>& pass) {
  for (;;) {
    pass();
    if (context.ui.KeyWaiting() && context.ui.ReadKeyEcho() == quitKey) return;
  }
}

}  // namespace hart
