// What every screen of the main menu is built from: the selection step, one
// exchange with the selected instrument and the judgement of its reply, the
// number prompt, the closing lines of a write, and the loop of the monitors.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "link/exchange.h"
#include "master/context.h"

namespace hart {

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
                      const char* keyPrompt = "\n\nHit any key to resume.");

// The end of a write that a waiting key stopped (ReplyVerdict::kNotSent):
// the request was not sent, or not sent again and its reply not taken, so
// nothing is known of what the instrument did. In the active window, in the
// words of the write's own lines: it is cleared, `subject` is followed by
// "not sent or not confirmed:" and "a key was pressed.", all centred, then
// `keyPrompt` and a wait for a new key.
void ShowNotConfirmed(MasterContext& context, const char* subject,
                      const char* keyPrompt = "\n\nHit any key to resume.");

// A number typed on a line and read as "%e". `ask` writes the prompt (it
// clears the window first when it needs a clean one); a line that holds no
// number is refused with the "  Bad Number  " box and asked again. Returns
// false on Esc.
bool PromptNumber(MasterContext& context, const std::function<void()>& ask, float& value);

// The loop of the live monitors: `pass` runs again and again; after each
// pass a waiting key is read (and echoed when printable); the loop ends when
// it is `quitKey`. Any other key only goes on.
void RepeatUntilKey(MasterContext& context, char quitKey, const std::function<void()>& pass);

}  // namespace hart
