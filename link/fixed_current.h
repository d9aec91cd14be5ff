// Fixed current mode (command 40): while an instrument is in it, its loop
// current stands at the value set, whatever the process does, and a control
// loop fed by it is frozen. A program must never end with an instrument left
// there.
//
// A FixedCurrentGuard keeps the note that the instrument may be in fixed
// current mode: from the moment the request to enter it goes out until a
// reply to the exit (command 40 with 0.0) came. When the program is asked to
// end (platform/signals.h) while the note stands, the guard's destructor
// sends the exit as the flow unwinds, before the port is given back.
//
//   FixedCurrentGuard fixedCurrent(link, device);
//   fixedCurrent.Entering();        // before command 40 with a current goes out
//   ... command 40 with the current, the work in fixed current mode ...
//   // leaving through the program's own screens:
//   if (ExchangeResult(exit).Replied()) fixedCurrent.Left();
//   // or without a word:
//   fixedCurrent.LeaveNow();
//
// The exit that LeaveNow sends does not look at the keyboard (a key typed
// ahead must not leave the loop at a fixed current), shows nothing, and runs
// with the line's full timing even while an end is requested (EndHold).
//
// An exit that gets no reply leaves the instrument, perhaps, at a fixed
// current: the program must say so, naming the instrument, in the words
// below. The guard calls what OnExitUnanswered gave it for each exit it sent
// that way (the one sent at the end included, when the screen may be gone).
#pragma once

#include <cstdint>
#include <functional>

#include "link/exchange.h"

namespace hart {

// Attempts of the exit sent when the program ends: enough for a reply lost
// on a noisy line, few enough that the end does not wait long on an
// instrument that is gone.
inline constexpr int kEndExitAttempts = 3;

// Command 40 and its current that leaves fixed current mode.
inline constexpr uint8_t kFixedCurrentCommand = 40;
inline constexpr float kLeaveFixedCurrentMa = 0.0f;

// What every program says, after naming the instrument, when an exit from
// fixed current mode got no reply (the screens write it in their capitals).
inline constexpr const char* kMayStillBeFixed =
    "field instrument may still be at a fixed current: no reply to the exit from fixed current "
    "mode (command 40)";

class FixedCurrentGuard {
 public:
  // `link`'s transport must outlive the guard; the device is copied.
  FixedCurrentGuard(const LinkContext& link, const DeviceIdentity& device);
  // Sends the exit when the program is ending and the instrument may still
  // be in fixed current mode.
  ~FixedCurrentGuard();
  FixedCurrentGuard(const FixedCurrentGuard&) = delete;
  FixedCurrentGuard& operator=(const FixedCurrentGuard&) = delete;

  // Command 40 with a current is about to go out.
  void Entering() { mayBeFixed_ = true; }
  // The instrument answered the exit: it is out of fixed current mode.
  void Left() { mayBeFixed_ = false; }
  bool MayBeFixed() const { return mayBeFixed_; }

  // Sends command 40 with 0.0 now, up to `attempts` attempts, without a
  // look at the keyboard and without a word on the screen. Returns whether
  // the instrument answered (it is then out of fixed current mode); when it
  // did not, the program is told (OnExitUnanswered).
  bool LeaveNow(int attempts = kExchangeAttempts);

  // How the program says that an exit LeaveNow sent got no reply.
  void OnExitUnanswered(std::function<void()> say) { sayUnanswered_ = std::move(say); }

 private:
  Transport& transport_;
  DeviceIdentity device_;
  bool mayBeFixed_ = false;
  std::function<void()> sayUnanswered_;
};

}  // namespace hart
