// The transport's idle work (HART-IP's Keep Alive) is done while the master
// waits for keys, when it falls due, and never holds up a key.
#include "master/idle_work.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/signals.h"
#include "ui/headless_backend.h"
#include "ui/keys.h"

namespace hart {
namespace {

// Idle work due every `periodUs`; each run is noted.
class PeriodicTransport final : public Transport {
 public:
  PeriodicTransport(Clock& clock, uint64_t periodUs)
      : clock_(clock), periodUs_(periodUs), dueUs_(clock.NowUs() + periodUs) {}
  Received Transact(const uint8_t*, uint8_t, TransactWatch&) override { return Received{}; }
  void ReplyJudged(const FrameVerdict&) override {}
  void Close() override {}
  uint64_t IdleDueUs() const override { return dueUs_; }
  void ServiceIdle(TransactWatch& watch) override {
    runsUs.push_back(clock_.NowUs());
    dueUs_ = clock_.NowUs() + periodUs_;
    watch.LinkProblem("");
  }
  std::vector<uint64_t> runsUs;

 private:
  Clock& clock_;
  uint64_t periodUs_;
  uint64_t dueUs_;
};

class NoKeys final : public TransactWatch {
 public:
  bool KeyWaiting() override { return false; }
  void LinkProblem(const std::string&) override { ++said; }
  int said = 0;
};

// The kit's keys through the idle-work backend, the transport's work due
// every 30 s from the start at 1 s.
class IdleWorkTest : public ::testing::Test {
 protected:
  IdleWorkTest() { idle.Serve(&transport, &watch); }

  VirtualClock clock{1'000'000};
  ui::HeadlessBackend keys{clock};
  IdleWorkBackend idle{keys};
  PeriodicTransport transport{clock, 30'000'000};
  NoKeys watch;
};

TEST_F(IdleWorkTest, DoneWhenDueWhileAKeyIsAwaitedAndTheKeyStillComesAtOnce) {
  // A key after 100 s: the work ran at 30, 60 and 90 s, the key came at 100.
  keys.PressAfterMs(100'000, ui::KeyForChar('x'));
  EXPECT_TRUE(idle.WaitKey(UINT64_MAX));
  EXPECT_EQ(clock.NowUs(), 101'000'000u);
  EXPECT_EQ(transport.runsUs, (std::vector<uint64_t>{31'000'000, 61'000'000, 91'000'000}));
  EXPECT_EQ(watch.said, 3);
  EXPECT_EQ(idle.TakeKey(), ui::KeyForChar('x'));

  // A wait that ends before the work is due does none.
  EXPECT_FALSE(idle.WaitKey(clock.NowUs() + 5'000'000));
  EXPECT_EQ(transport.runsUs.size(), 3u);

  // Stopped: the wait is the terminal's alone.
  idle.Serve(nullptr, nullptr);
  keys.PressAfterMs(60'000, ui::KeyForChar('y'));
  EXPECT_TRUE(idle.WaitKey(UINT64_MAX));
  EXPECT_EQ(transport.runsUs.size(), 3u);
}

// Asked to end (a signal), the wait returns at once, without the work that
// was due and without the key still to come: the terminal's own wait
// returns at once then, and the idle work must not loop on it.
TEST_F(IdleWorkTest, AnEndRequestEndsTheWaitWithoutMoreWork) {
  keys.PressAfterMs(100'000, ui::KeyForChar('x'));
  RequestEnd(SIGTERM);
  EXPECT_FALSE(idle.WaitKey(UINT64_MAX));
  ClearEndRequest();
  EXPECT_TRUE(transport.runsUs.empty());
  EXPECT_EQ(clock.NowUs(), 1'000'000u);
}

}  // namespace
}  // namespace hart
