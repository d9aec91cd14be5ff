// What every screen of the main menu is built from: the selection step, one
// exchange with the selected instrument and the judgement of its reply, the
// number prompts, the windows and messages of the screens, the end of a
// write, a function's sub-menu, and the loop of the monitors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "link/exchange.h"
#include "master/context.h"

namespace hart {

// The key prompts that close the screens' own messages, with and without
// the full stop the screens write them with.
inline constexpr const char* kResumePrompt = "\n\nHit any key to resume";
inline constexpr const char* kResumePromptStop = "\n\nHit any key to resume.";

// A window that is closed when the guard goes out of scope, whichever way
// the function that opened it returns. A window that did not fit the screen
// was never opened, and nothing is closed for it.
class ScopedWindow {
 public:
  ScopedWindow(ui::TextUi& ui, int top, int left, int bottom, int right, int style,
               uint8_t borderAttr, uint8_t textAttr)
      : ui_(ui), handle_(ui.OpenWindow(top, left, bottom, right, style, borderAttr, textAttr)) {}
  ~ScopedWindow() {
    if (handle_ > 0) ui_.CloseWindow();
  }
  ScopedWindow(const ScopedWindow&) = delete;
  ScopedWindow& operator=(const ScopedWindow&) = delete;

  int Handle() const { return handle_; }

 private:
  ui::TextUi& ui_;
  int handle_;
};

// How a message's lines are written: as they stand, or each centred.
enum class Lines { kAsWritten, kCentred };

// A message in the active window, which is cleared first: its `lines`, then
// `keyPrompt` (written the same way), then a wait for a new key.
void ShowMessage(ui::TextUi& ui, std::initializer_list<const char*> lines, const char* keyPrompt,
                 Lines how = Lines::kAsWritten);

// The number typed in an entry field of digits (a polling address, a
// command number, a day of the month), blanks before the digits read as
// nothing (" 5" is 5). Empty when no digit was typed, or anything else.
std::optional<int> TypedNumber(std::string_view digits);

// The sub-menu of a main-menu function in its window, offered afresh each
// time: the window cleared, `title` centred on its first row, half a second
// for the title to be read (keys typed meanwhile are dropped), then the
// five `items` with the first one under the bar. Returns the chosen item,
// 1 to 5, or 0 on Esc.
int ChooseSubFunction(ui::TextUi& ui, const char* title, const std::array<const char*, 5>& items);

// The selection step every instrument action begins with: when no
// instrument is selected, a search runs and its result is kept. Returns true
// when an instrument is selected (the action may go on).
bool EnsureInstrumentSelected(MasterContext& context);

// One exchange of `command` with the selected instrument (`session.device`):
// the request data, and room for `replyCapacity` reply data bytes.
ExchangeResult RunCommand(MasterContext& context, uint8_t command, const uint8_t* request,
                          uint8_t requestLength, uint8_t* reply, uint8_t replyCapacity,
                          LongerReply longer = LongerReply::kCut);

// What became of an exchange, after the screens its judgement calls for.
enum class ReplyVerdict {
  kNoReply,     // no valid reply: the command-failure screen was shown
  kNotSent,     // a key was waiting, so it was not sent: nothing was shown
  kWrongCount,  // a reply of another data count: the response-code screen was shown
  kReplied,     // the data count expected; session.responseCode may still be non-zero
};
using CountRule = std::function<bool(uint8_t dataCount)>;
inline CountRule Exactly(uint8_t count) {
  return [count](uint8_t n) { return n == count; };
}
inline CountRule Between(uint8_t least, uint8_t most) {
  return [least, most](uint8_t n) { return n >= least && n <= most; };
}

// Judges one exchange of `command`: no valid reply shows the command-failure
// screen (after `pauseBeforeFailureMs`); a reply whose data count `accepts`
// refuses shows the response-code screen. A non-zero response code of an
// accepted reply is left to the caller, which decides when to explain it.
ReplyVerdict JudgeReply(MasterContext& context, uint8_t command, ExchangeResult result,
                        const CountRule& accepts, uint32_t pauseBeforeFailureMs = 0);

// The end of a write whose reply was accepted, in the active window: it is
// cleared; a non-zero response code is explained (the response-code screen)
// and followed by the `mayNotHave` lines, otherwise the `done` lines follow;
// all centred; then `keyPrompt` and a wait for a key.
void ShowWriteOutcome(MasterContext& context, uint8_t command,
                      std::initializer_list<const char*> mayNotHave,
                      std::initializer_list<const char*> done,
                      const char* keyPrompt = kResumePromptStop);

// The end of a write that a waiting key stopped (ReplyVerdict::kNotSent):
// the request was not sent, or not sent again and its reply not taken, so
// nothing is known of what the instrument did. In the active window, in the
// words of the write's own lines: it is cleared, `subject` is followed by
// "not sent or not confirmed:" and "a key was pressed.", all centred, then
// `keyPrompt` and a wait for a new key.
void ShowNotConfirmed(MasterContext& context, const char* subject,
                      const char* keyPrompt = kResumePromptStop);

// A read that a waiting key stopped: in the active window, cleared,
// `subjectLines` (what was not read, ending in "not read:") and "a key was
// pressed.", all centred, then `keyPrompt` and a wait for a new key. The
// instrument is not blamed: nothing went wrong on the line.
void ShowNotRead(MasterContext& context, std::initializer_list<const char*> subjectLines,
                 const char* keyPrompt);

// What a write says when it ends: what it changes (`subject`, named when a
// waiting key stopped it), the lines after a non-zero response code and
// those after a plain success, and the key prompt after them.
struct WriteWords {
  const char* subject;
  std::initializer_list<const char*> mayNotHave;
  std::initializer_list<const char*> done;
  const char* keyPrompt = kResumePromptStop;
};

// Judges the reply of one exchange of a write (JudgeReply); an exchange a
// waiting key stopped is then said at once (ShowNotConfirmed, with
// `subject`). The caller says what came of an accepted reply.
ReplyVerdict ConfirmReply(MasterContext& context, uint8_t command, ExchangeResult result,
                          const CountRule& accepts, const char* subject, const char* keyPrompt,
                          uint32_t pauseBeforeFailureMs = 0);

// The end of a write whose last exchange was `result`: ConfirmReply, and an
// accepted reply's outcome (ShowWriteOutcome). Every verdict has had its
// screen when it returns.
ReplyVerdict FinishWrite(MasterContext& context, uint8_t command, ExchangeResult result,
                         const CountRule& accepts, const WriteWords& words,
                         uint32_t pauseBeforeFailureMs = 0);

// A number typed on a line and read as "%e". `ask` writes the prompt (it
// clears the window first when it needs a clean one); a line that holds no
// number, anything but blanks after it, or a number that is not finite is
// refused with the "  Bad Number  " box and asked again. Returns false on
// Esc.
bool PromptNumber(MasterContext& context, const std::function<void()>& ask, float& value);

// The loop of the live monitors: `pass` runs again and again; after each
// pass a waiting key is read (and echoed when printable); the loop ends when
// it is `quitKey`. Any other key only goes on.
void RepeatUntilKey(MasterContext& context, char quitKey, const std::function<void()>& pass);

}  // namespace hart
