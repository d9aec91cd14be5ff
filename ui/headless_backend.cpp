/*
 * Plays scripted keys on a virtual clock and keeps a copy of the last screen presented. Timed keys
 * wait in keys_, ordered by arrival, so a look at the front is enough to tell whether one is due.
 * Answers stay in answers_ until WaitKey finds no key due; it then turns the front one into a key
 * due now, which TakeKey hands out.
 */
#include "ui/headless_backend.h"

#include <algorithm>

#include "platform/signals.h"
#include "ui/keys.h"

namespace hart::ui {

void HeadlessBackend::Schedule(uint64_t atUs, int key) {
  // After every key due at or before the same moment: scripted order wins
  // among equal times.
  auto it = std::upper_bound(keys_.begin(), keys_.end(), atUs,
                             [](uint64_t t, const ScriptedKey& k) { return t < k.atUs; });
  keys_.insert(it, ScriptedKey{atUs, key});
}

void HeadlessBackend::Press(int key) { Schedule(clock_.NowUs(), key); }

void HeadlessBackend::Type(std::string_view text) {
  for (char ch : text) Press(KeyForChar(ch));
}

void HeadlessBackend::PressAt(uint64_t usFromNow, int key) {
  Schedule(clock_.NowUs() + usFromNow, key);
}

void HeadlessBackend::Answer(std::string_view text) {
  for (char ch : text) answers_.push_back(KeyForChar(ch));
}

void HeadlessBackend::AnswerKey(int key) { answers_.push_back(key); }

// An end request is kept among the answers as the negated signal number: no
// key code is negative.
void HeadlessBackend::AnswerEnd(int sig) { answers_.push_back(-sig); }

void HeadlessBackend::Present(const Screen& screen) {
  shown_ = screen;
  ++presents_;
}

bool HeadlessBackend::KeyAvailable() {
  return !keys_.empty() && keys_.front().atUs <= clock_.NowUs();
}

int HeadlessBackend::TakeKey() {
  if (!KeyAvailable()) throw ScriptExhausted("key taken while none was available");
  const int key = keys_.front().key;
  keys_.pop_front();
  return key;
}

bool HeadlessBackend::WaitKey(uint64_t deadlineUs) {
  if (KeyAvailable()) return true;
  // An answer goes ahead of a key scheduled for later: with one due in 500 us, the wait still
  // takes the answer first.
  if (!answers_.empty()) {
    const int answer = answers_.front();
    answers_.pop_front();
    if (answer < 0) {
      RequestEnd(-answer);
      return false;
    }
    // No other key is due at this point, so this one lands at the front of keys_.
    Press(answer);
    return true;
  }
  if (keys_.empty()) {
    if (deadlineUs == UINT64_MAX) {
      throw ScriptExhausted("waiting for a key without a deadline, and the script holds no more");
    }
    clock_.SleepUntilUs(deadlineUs);
    return false;
  }
  const uint64_t nextUs = keys_.front().atUs;
  // A key due exactly at the deadline still counts as arrived.
  if (nextUs <= deadlineUs) {
    clock_.SleepUntilUs(nextUs);
    return true;
  }
  clock_.SleepUntilUs(deadlineUs);
  return false;
}

}  // namespace hart::ui
