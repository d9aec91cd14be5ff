// The fiber loop: flows that block, run on one thread, each giving way
// while it waits. The tests run on the real clock (the loop waits in the
// kernel), with waits of a few milliseconds, and check what happens in
// which order, never how long it took.
#include "platform/fiber_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/signals.h"

namespace hart {
namespace {

TEST(FiberLoopTest, FlowsWakeInTheOrderOfTheirDeadlines) {
  RealClock real;
  FiberLoop loop(real);
  Clock& time = loop.Time();
  std::vector<std::string> order;
  loop.Spawn([&] {
    time.SleepMs(30);
    order.push_back("slow");
  });
  loop.Spawn([&] {
    order.push_back("first step");
    time.SleepMs(5);
    order.push_back("quick");
    time.SleepMs(5);
    order.push_back("quick again");
  });
  loop.Spawn([&] { order.push_back("no wait"); });
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(order,
            (std::vector<std::string>{"first step", "no wait", "quick", "quick again", "slow"}));
}

TEST(FiberLoopTest, AWaitForADescriptorEndsWhenItIsReadyOrAtItsDeadline) {
  RealClock real;
  FiberLoop loop(real);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> order;
  loop.Spawn([&] {
    // Long enough never to be reached: the other flow's byte comes first.
    loop.WaitFd(fds[0], POLLIN, loop.Time().NowUs() + 10'000'000);
    char byte = 0;
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    order.push_back(std::string("read ") + byte);
  });
  loop.Spawn([&] {
    loop.Time().SleepMs(5);
    order.push_back("writing");
    ASSERT_EQ(write(fds[1], "x", 1), 1);
  });
  loop.Spawn([&] {
    int silent[2];
    ASSERT_EQ(pipe(silent), 0);
    loop.WaitFd(silent[0], POLLIN, loop.Time().NowUs() + 2'000);
    order.push_back("nothing came");
    close(silent[0]);
    close(silent[1]);
  });
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(order, (std::vector<std::string>{"nothing came", "writing", "read x"}));
  close(fds[0]);
  close(fds[1]);

  // Outside a flow the same waits simply block.
  int again[2];
  ASSERT_EQ(pipe(again), 0);
  ASSERT_EQ(write(again[1], "y", 1), 1);
  loop.WaitFd(again[0], POLLIN, UINT64_MAX);
  pollfd p{again[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  const uint64_t beforeUs = loop.Time().NowUs();
  loop.Time().SleepMs(2);
  EXPECT_GE(loop.Time().NowUs(), beforeUs + 2'000);
  close(again[0]);
  close(again[1]);
}

// An end request ends every wait at once, also one without a deadline, so
// the flows unwind by themselves.
TEST(FiberLoopTest, AnEndRequestEndsEveryWait) {
  RealClock real;
  FiberLoop loop(real);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int unwound = 0;
  for (int i = 0; i < 3; ++i) {
    loop.Spawn([&] {
      loop.WaitFd(fds[0], POLLIN, UINT64_MAX);
      ++unwound;
    });
  }
  loop.Spawn([&] {
    loop.Time().SleepMs(3'600'000);
    ++unwound;
  });
  loop.Spawn([&] {
    loop.Time().SleepMs(2);
    RequestEnd(SIGTERM);
  });
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(unwound, 4);
  ClearEndRequest();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace hart
