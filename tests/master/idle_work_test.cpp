// The idle work done while the master waits for a key (HART-IP's Keep
// Alive), on a virtual clock with a transport that only counts it.
#include "master/idle_work.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/clock.h"
#include "platform/signals.h"
#include "ui/headless_backend.h"
#include "ui/keys.h"

namespace hart {
namespace {

// Idle work falls due every 10 s.
class IdleTransport final : public Transport {
 public:
  explicit IdleTransport(Clock& clock) : clock_(clock) {}
  LinkResult Transact(MasterSession&, uint8_t, TransactWatch&) override { return kLinkNoReply; }
  void ReplyJudged(MasterSession&, const FrameVerdict&) override {}
  bool HasModemLines() const override { return false; }
  void Close(MasterSession&) override {}
  uint64_t IdleDueUs() const override { return dueUs_; }
  void ServiceIdle(TransactWatch&) override {
    if (clock_.NowUs() < dueUs_) return;
    ++services;
    dueUs_ += kEveryUs;
  }
  int services = 0;

 private:
  static constexpr uint64_t kEveryUs = 10'000'000;
  Clock& clock_;
  uint64_t dueUs_ = kEveryUs;
};

class NoWatch final : public TransactWatch {
 public:
  bool KeyWaiting() override { return false; }
};

class IdleWorkTest : public ::testing::Test {
 protected:
  IdleWorkTest() { idle.Serve(&transport, &watch); }
  ~IdleWorkTest() override { ClearEndRequest(); }

  VirtualClock clock;
  ui::HeadlessBackend keys{clock};
  IdleWorkBackend idle{keys};
  IdleTransport transport{clock};
  NoWatch watch;
};

TEST_F(IdleWorkTest, WorkFallingDueWhileAKeyIsAwaitedIsDone) {
  keys.PressAfterMs(25'000, ui::KeyForChar('k'));
  EXPECT_TRUE(idle.WaitKey(UINT64_MAX));
  EXPECT_EQ(transport.services, 2);
  EXPECT_EQ(clock.NowUs(), 25'000'000u);
}

// Asked to end, the wait returns at once and nothing more goes out.
TEST_F(IdleWorkTest, AnEndRequestEndsTheWaitWithoutMoreWork) {
  keys.PressAfterMs(25'000, ui::KeyForChar('k'));
  RequestEnd(SIGTERM);
  EXPECT_FALSE(idle.WaitKey(UINT64_MAX));
  EXPECT_EQ(transport.services, 0);
  EXPECT_EQ(clock.NowUs(), 0u);
}

}  // namespace
}  // namespace hart
