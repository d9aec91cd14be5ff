// A backend without a terminal: keys come from a script on a virtual clock,
// and the last presented screen is kept for reading back. A wait for a key
// that the script can never satisfy throws ScriptExhausted instead of
// hanging, so a test that forgot a key fails at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "ui/backend.h"
#include "ui/screen.h"

namespace hart::ui {

class ScriptExhausted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(VirtualClock& clock) : clock_(clock) {}

  // A key available now.
  void Press(int key);
  // One key per character (KeyForChar: '\n' is Enter, '\x1b' Esc, '\b'
  // Backspace), all available now.
  void Type(std::string_view text);
  // A key that arrives `usFromNow` microseconds after the clock's present
  // time. Keys are delivered in order of arrival, equal times in the order
  // they were scripted.
  void PressAt(uint64_t usFromNow, int key);
  void PressAfterMs(uint64_t msFromNow, int key) { PressAt(msFromNow * 1000, key); }
  // Answers: keys the user types only once the kit waits for one, one key
  // per wait, so a prompt's flush of the keyboard never drops them and a
  // look at the keyboard meanwhile (KeyAvailable) does not see them. Keys
  // already due are taken first.
  void Answer(std::string_view text);
  void AnswerKey(int key);
  // In place of the next answer, the program is asked to end as `sig`
  // would ask it (platform/signals.h): the wait returns without a key.
  void AnswerEnd(int sig);
  // Scripted keys not yet taken (arrived or not), answers included.
  size_t KeysLeft() const { return keys_.size() + answers_.size(); }
  // Drops every scripted key and answer.
  void ClearKeys() {
    keys_.clear();
    answers_.clear();
  }

  // The last presented screen, and how many times the kit presented.
  const Screen& Shown() const { return shown_; }
  uint64_t Presents() const { return presents_; }

  void Present(const Screen& screen) override;
  bool KeyAvailable() override;
  int TakeKey() override;
  bool WaitKey(uint64_t deadlineUs) override;

 private:
  struct ScriptedKey {
    uint64_t atUs;
    int key;
  };
  void Schedule(uint64_t atUs, int key);

  VirtualClock& clock_;
  std::deque<ScriptedKey> keys_;
  std::deque<int> answers_;
  Screen shown_;
  uint64_t presents_ = 0;
};

}  // namespace hart::ui
