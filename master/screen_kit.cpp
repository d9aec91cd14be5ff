/*
 * Shared steps of the master's screens: running a command, judging its reply, telling the user the
 * outcome, and asking for numbers and menu choices. A write goes through RunCommand and then
 * FinishWrite, which calls ConfirmReply, which calls JudgeReply. RunCommand must come first,
 * because the later steps read the response code it leaves in the session rather than taking it as
 * an argument. Messages are written into the window the caller has open, while the screens for
 * failures and response codes open and close their own.
 */
#include "master/screen_kit.h"

#include <cmath>

#include "master/response_screens.h"
#include "master/search.h"

namespace hart {
namespace {

constexpr uint32_t kSubMenuTitleMs = 500;
constexpr uint8_t kSubMenuItemAttr = 0x0F;
constexpr uint8_t kSubMenuBarAttr = 0x31;
// Longer than any entry field of the screens, short enough for an int.
constexpr size_t kMostDigits = 9;
// The last line of a message about an exchange that a waiting key stopped.
constexpr const char* kKeyWasPressed = "\na key was pressed.";

void WriteLines(ui::TextUi& ui, std::initializer_list<const char*> lines, Lines how) {
  for (const char* line : lines) {
    if (how == Lines::kCentred) {
      ui.WriteCentred(line);
    } else {
      ui.WriteText(line);
    }
  }
}

// The lines and the prompt of a message, then the key.
void WriteAndWait(ui::TextUi& ui, std::initializer_list<const char*> lines, const char* keyPrompt,
                  Lines how) {
  WriteLines(ui, lines, how);
  WriteLines(ui, {keyPrompt}, how);
  ui.WaitKey(ui::kWaitForever);
}

}  // namespace

void ShowMessage(ui::TextUi& ui, std::initializer_list<const char*> lines, const char* keyPrompt,
                 Lines how) {
  ui.ClearWindow();
  WriteAndWait(ui, lines, keyPrompt, how);
}

// Leading blanks are skipped, but a blank after the digits refuses the text, as does a sign. " 42"
// gives 4, then 4 * 10 + 2 = 42; an empty or all-blank text gives nothing.
std::optional<int> TypedNumber(std::string_view digits) {
  const size_t first = digits.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  digits.remove_prefix(first);
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the loop below cannot
  // overflow. Leading zeros count towards the nine.
  if (digits.size() > kMostDigits) return std::nullopt;
  int value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  return value;
}

int ChooseSubFunction(ui::TextUi& ui, const char* title, const std::array<const char*, 5>& items) {
  ui.ClearWindow();
  ui.WriteCentred(title);
  ui.Delay(kSubMenuTitleMs);
  ui.FlushKeys();
  ui.MenuBegin(static_cast<int>(items.size()));
  // Tags start at 1 because the menu gives back 0 on Esc; callers switch on 1 to 5 in the order of
  // the items.
  int tag = 1;
  for (const char* item : items) {
    ui.MenuItem(2 + tag, 5, item, 'A', tag, true);
    ++tag;
  }
  ui.MenuEnd(1, ui::MenuDirection::kVertical, 20, 1, kSubMenuItemAttr, kSubMenuItemAttr,
             kSubMenuItemAttr, kSubMenuBarAttr);
  return ui.MenuRun();
}

bool EnsureInstrumentSelected(MasterContext& context) {
  MasterSession& session = context.session;
  // The search runs only while nothing is selected. Its result is kept in the session, so a search
  // that finds nothing is repeated at the next call, and a successful one is not.
  if (session.instrumentSelected == 0) {
    session.instrumentSelected = static_cast<uint8_t>(SearchInstruments(context));
  }
  return session.instrumentSelected != 0;
}

ExchangeResult RunCommand(MasterContext& context, uint8_t command, const uint8_t* request,
                          uint8_t requestLength, uint8_t* reply, uint8_t replyCapacity,
                          LongerReply longer) {
  MasterSession& session = context.session;
  const ExchangeResult result = ExchangeCommand(context.Link(), request, requestLength, reply,
                                                replyCapacity, session.device, command, longer);
  // The screens explain the last reply's status bytes (0 after no reply).
  session.responseCode = result.ResponseCode();
  session.deviceStatus = result.DeviceStatus();
  return result;
}

// kReplied means only that an answer came with an accepted number of data bytes; its response code
// may still be non-zero, and callers must look at it. For a write of nine bytes judged by
// Exactly(9), a reply without data is kWrongCount.
ReplyVerdict JudgeReply(MasterContext& context, uint8_t command, ExchangeResult result,
                        const CountRule& accepts, uint32_t pauseBeforeFailureMs) {
  // Tested before Replied, so that an exchange stopped by a key is not reported as a failed
  // transmission. No screen is shown for it here; that is left to the caller.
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
  // Cleared before the response-code screen, which then stands over an
  // empty window.
  ui.ClearWindow();
  // Any non-zero code counts, warnings included, so a write accepted with a warning also ends with
  // the cautious words. The user then presses two keys: one for the response-code screen, one for
  // this message.
  const bool refused = context.session.responseCode != 0;
  if (refused) ReportResponseCode(context, command);
  WriteAndWait(ui, refused ? mayNotHave : done, keyPrompt, Lines::kCentred);
}

void ShowNotConfirmed(MasterContext& context, const char* subject, const char* keyPrompt) {
  ShowMessage(context.ui, {subject, "\nnot sent or not confirmed:", kKeyWasPressed}, keyPrompt,
              Lines::kCentred);
}

void ShowNotRead(MasterContext& context, std::initializer_list<const char*> subjectLines,
                 const char* keyPrompt) {
  ui::TextUi& ui = context.ui;
  ui.ClearWindow();
  WriteLines(ui, subjectLines, Lines::kCentred);
  WriteAndWait(ui, {kKeyWasPressed}, keyPrompt, Lines::kCentred);
}

ReplyVerdict ConfirmReply(MasterContext& context, uint8_t command, ExchangeResult result,
                          const CountRule& accepts, const char* subject, const char* keyPrompt,
                          uint32_t pauseBeforeFailureMs) {
  const ReplyVerdict verdict = JudgeReply(context, command, result, accepts, pauseBeforeFailureMs);
  // JudgeReply has already shown a screen for the other failures, so with this message every
  // verdict but kReplied has been explained by the time the caller gets it.
  if (verdict == ReplyVerdict::kNotSent) ShowNotConfirmed(context, subject, keyPrompt);
  return verdict;
}

ReplyVerdict FinishWrite(MasterContext& context, uint8_t command, ExchangeResult result,
                         const CountRule& accepts, const WriteWords& words,
                         uint32_t pauseBeforeFailureMs) {
  const ReplyVerdict verdict = ConfirmReply(context, command, result, accepts, words.subject,
                                            words.keyPrompt, pauseBeforeFailureMs);
  // The outcome is told only for a reply of the right size; after another verdict a second message
  // would follow the one already shown.
  if (verdict == ReplyVerdict::kReplied) {
    ShowWriteOutcome(context, command, words.mayNotHave, words.done, words.keyPrompt);
  }
  return verdict;
}

bool PromptNumber(MasterContext& context, const std::function<void()>& ask, float& value) {
  for (;;) {
    ask();
    float typed = 0;
    char after = 0;
    // The %c is there to catch leftovers: "12" converts one item, "12abc" converts two and is
    // refused. A negative result ends the prompt with false and leaves the caller's value
    // untouched.
    const int converted = context.ui.ScanLine("%e %c", &typed, &after);
    if (converted < 0) return false;
    // One number and nothing but blanks after it. A line without a number
    // would leave the value undefined; "12abc" is no number to send as 12;
    // an infinity or not-a-number (typed, or a value beyond a float) is no
    // range value, damping or current.
    if (converted == 1 && std::isfinite(typed)) {
      value = typed;
      return true;
    }
    context.ui.ErrorPopup("  Bad Number  ");
  }
}

// The pass runs at least once, and the loop never blocks for a key: ReadKeyEcho is called only
// when one is waiting. A key other than quitKey is read and dropped, and the passes go on.
void RepeatUntilKey(MasterContext& context, char quitKey, const std::function<void()>& pass) {
  for (;;) {
    pass();
    if (context.ui.KeyWaiting() && context.ui.ReadKeyEcho() == quitKey) return;
  }
}

}  // namespace hart
