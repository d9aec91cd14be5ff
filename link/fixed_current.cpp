#include "link/fixed_current.h"

#include "core/encoding.h"
#include "platform/signals.h"

namespace hart {

FixedCurrentGuard::FixedCurrentGuard(const LinkContext& link, const DeviceIdentity& device)
    : transport_(link.transport), device_(device) {}

FixedCurrentGuard::~FixedCurrentGuard() {
  if (mayBeFixed_ && EndRequested() != 0) LeaveNow(kEndExitAttempts);
}

bool FixedCurrentGuard::LeaveNow(int attempts) {
  // The line works with its full timing even when the program is ending.
  EndHold hold;
  // Nothing is shown and no key stops it (under the hold no end request
  // does either); the attempts are counted by the exchange itself, so a
  // transport that looks for a key while it waits waits the whole last
  // attempt out.
  UnattendedDisplay display;
  const LinkContext link{transport_, display, attempts};
  uint8_t wire[4];
  FloatToWire(kLeaveFixedCurrentMa, wire);
  uint8_t echo[4];
  const ExchangeResult result =
      ExchangeCommand(link, wire, sizeof wire, echo, sizeof echo, device_, kFixedCurrentCommand);
  if (result.Replied()) {
    Left();
  } else if (sayUnanswered_) {
    sayUnanswered_();
  }
  return result.Replied();
}

}  // namespace hart
