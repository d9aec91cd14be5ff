#include "link/fixed_current.h"

#include "core/encoding.h"
#include "platform/signals.h"

namespace hart {
namespace {

// The exchange's view of a screen for an exit that nothing may stop: no key
// is ever waiting until the attempts are used up, which then stops the
// exchange before the next one; nothing is shown and nothing pauses.
class QuietExit final : public ExchangeDisplay {
 public:
  explicit QuietExit(int attempts) : attempts_(attempts) {}
  bool KeyWaiting() override { return tried_ >= attempts_; }
  void ShowAttempt(int attempt) override { tried_ = attempt; }
  void ShowReceivedBytes(const char* /*line*/) override {}
  void Pause(uint32_t /*pauseMs*/) override {}

 private:
  int attempts_;
  int tried_ = 0;
};

}  // namespace

FixedCurrentGuard::FixedCurrentGuard(MasterSession& session, const LinkContext& link,
                                     const DeviceIdentity& device)
    : session_(session), transport_(link.transport), device_(device) {}

FixedCurrentGuard::~FixedCurrentGuard() {
  if (mayBeFixed_ && EndRequested() != 0) LeaveNow(kEndExitAttempts);
}

bool FixedCurrentGuard::LeaveNow(int attempts) {
  // The line works with its full timing even when the program is ending.
  EndHold hold;
  QuietExit display(attempts);
  const LinkContext link{transport_, display};
  uint8_t wire[4];
  FloatToWire(kLeaveFixedCurrentMa, wire);
  uint8_t echo[4];
  const ExchangeResult result(ExchangeCommand(session_, link, wire, sizeof wire, echo, sizeof echo,
                                              device_, kFixedCurrentCommand));
  if (result.Replied()) Left();
  return result.Replied();
}

}  // namespace hart
