// The fiber loop: flows that block, run on one thread, each giving way
// while it waits. The tests run on the real clock (the loop waits in the
// kernel), with waits of a few milliseconds, and check what happens in
// which order, never how long it took.
#include "platform/fiber_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A timed flow (a modem line's) runs as soon as its wait is over, after
// the one other flow then running, not after all the others that are
// ready: their work does not stretch its waits. Each other flow works
// longer than the timed one sleeps.
TEST(FiberLoopTest, ATimedFlowRunsBeforeTheOthersOnceItsWaitIsOver) {
  RealClock real;
  FiberLoop loop(real);
  Clock& time = loop.Time();
  std::vector<std::string> order;
  auto busy = [&real](uint64_t us) {
    const uint64_t untilUs = real.NowUs() + us;
    while (real.NowUs() < untilUs) {
    }
  };
  for (int i = 0; i < 4; ++i) {
    loop.Spawn([&, i] {
      busy(3'000);
      order.push_back("busy " + std::to_string(i));
    });
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  loop.Spawn(
      [&] {
        time.SleepMs(1);
        order.push_back("timed slept");
        ASSERT_EQ(write(fds[1], "x", 1), 1);
      },
      FiberLoop::Timing::kTimed);
  loop.Spawn(
      [&] {
        loop.WaitFd(fds[0], POLLIN, time.NowUs() + 10'000'000);
        order.push_back("timed read");
      },
      FiberLoop::Timing::kTimed);
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(order, (std::vector<std::string>{"busy 0", "timed slept", "timed read", "busy 1",
                                             "busy 2", "busy 3"}));
  close(fds[0]);
  close(fds[1]);
}

// An end that a flow asks for itself (a failure of its own, no signal)
// reaches the flows that wait as soon as it gives way.
TEST(FiberLoopTest, AnEndOneFlowAsksForEndsTheOthersWaits) {
  RealClock real;
  FiberLoop loop(real);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int unwound = 0;
  loop.Spawn([&] {
    loop.WaitFd(fds[0], POLLIN, UINT64_MAX);
    ++unwound;
  });
  loop.Spawn(
      [&] {
        loop.Time().SleepMs(3'600'000);
        ++unwound;
      },
      FiberLoop::Timing::kTimed);
  loop.Spawn([&] {
    loop.Time().SleepMs(1);
    RequestEnd(kEndOnFailure);
  });
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(unwound, 2);
  ClearEndRequest();
  close(fds[0]);
  close(fds[1]);
}

// A descriptor whose far end goes away after its wait was over (a serial
// device unplugged, a simulator on a pseudo-terminal ended) hangs up, and
// a hang-up is reported whatever a descriptor is waited for: it must not
// wake the loop for a flow that no longer waits for it (the loop would
// spin, or wake no flow at all), and a later wait for it ends at once.
// Each way a wait ends that leaves the descriptor behind: by the clock,
// and, for a timed flow, by the loop's own look after another flow ran.
TEST(FiberLoopTest, ADescriptorThatHangsUpAfterItsWaitWakesNoFlowThatIsNotWaiting) {
  struct Case {
    const char* name;
    FiberLoop::Timing timing;
    bool byteFirst;  // the wait ends by a byte another flow writes
  };
  const Case cases[] = {
      {"ordinary, the wait timed out", FiberLoop::Timing::kOrdinary, false},
      {"timed, the wait timed out", FiberLoop::Timing::kTimed, false},
      {"timed, a byte ended the wait", FiberLoop::Timing::kTimed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealClock real;
    FiberLoop loop(real);
    Clock& time = loop.Time();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> order;
    loop.Spawn(
        [&] {
          loop.WaitFd(fds[0], POLLIN, time.NowUs() + (c.byteFirst ? 10'000'000 : 2'000));
          order.push_back("first wait over");
          char byte = 0;
          if (c.byteFirst) {
            EXPECT_EQ(read(fds[0], &byte, 1), 1);
          }
          // The far end goes while this flow sleeps, not waiting for it.
          time.SleepMs(20);
          order.push_back("slept through the hang-up");
          loop.WaitFd(fds[0], POLLIN, time.NowUs() + 10'000'000);
          order.push_back("the hang-up ended the next wait");
          EXPECT_EQ(read(fds[0], &byte, 1), 0);
        },
        c.timing);
    loop.Spawn([&] {
      if (c.byteFirst) {
        ASSERT_EQ(write(fds[1], "x", 1), 1);
      }
      time.SleepMs(5);
      close(fds[1]);
      order.push_back("far end gone");
      time.SleepMs(5);
      order.push_back("other flow slept on");
    });
    ASSERT_TRUE(loop.Run());
    EXPECT_EQ(order, (std::vector<std::string>{"first wait over", "far end gone",
                                               "other flow slept on", "slept through the hang-up",
                                               "the hang-up ended the next wait"}));
    close(fds[0]);
  }
}

// A thousand flows, as a watch of a thousand ports has: they take turns
// through sleeps and descriptor waits, some end while the rest still wait,
// and each one's steps stay its own. A second run of the same loop takes
// new flows on new stacks.
TEST(FiberLoopTest, AThousandFlowsTakeTurnsAndTheLoopRunsAgain) {
  RealClock real;
  FiberLoop loop(real);
  constexpr int kFlows = 1000;
  constexpr int kPairs = 50;  // the first 100 flows: a reader and a writer each
  for (int round = 0; round < 2; ++round) {
    std::vector<int> pipes(2 * kPairs);
    for (int p = 0; p < kPairs; ++p) ASSERT_EQ(pipe(&pipes[2 * p]), 0);
    std::vector<int> steps(kFlows, 0);
    int read = 0;
    for (int i = 0; i < kFlows; ++i) {
      loop.Spawn([&, i] {
        const int mine = i;  // on this flow's stack, across every switch
        steps[mine] = 1;
        if (mine < 2 * kPairs) {
          const int pair = mine / 2;
          if (mine % 2 == 0) {
            loop.WaitFd(pipes[2 * pair], POLLIN, loop.Time().NowUs() + 10'000'000);
            char byte = 0;
            if (::read(pipes[2 * pair], &byte, 1) == 1 && byte == 'a' + pair % 26) ++read;
          } else {
            loop.Time().SleepMs(1 + pair % 5);
            const char byte = static_cast<char>('a' + pair % 26);
            EXPECT_EQ(write(pipes[2 * pair + 1], &byte, 1), 1);
          }
        } else {
          if (mine % 3 == 0) return;  // ends while the others wait
          loop.Time().SleepMs(1 + mine % 5);
          steps[mine] = 2;
          loop.Time().SleepMs(1);
        }
        steps[mine] = mine == i ? 3 : -1;
      });
    }
    ASSERT_TRUE(loop.Run());
    EXPECT_EQ(read, kPairs);
    for (int i = 0; i < kFlows; ++i) {
      EXPECT_EQ(steps[i], i >= 2 * kPairs && i % 3 == 0 ? 1 : 3) << "flow " << i;
    }
    for (int fd : pipes) close(fd);
  }
}

// Where the stack of the calling function is now (its frame, which stays
// on the real stack also where AddressSanitizer moves locals elsewhere).
#define HERE() reinterpret_cast<uintptr_t>(__builtin_frame_address(0))

// Fills a frame of its own at every level down to `bytes` below `top`,
// gives way at the bottom, and on the way back checks that every frame
// still holds what it was given.
[[gnu::noinline]] bool DownAndBack(FiberLoop& loop, uintptr_t top, size_t bytes, uint8_t seed) {
  volatile uint8_t frame[1024];
  for (auto& b : frame) b = seed;
  bool intact = true;
  if (top - HERE() < bytes) {
    intact = DownAndBack(loop, top, bytes, static_cast<uint8_t>(seed + 1));
  } else {
    loop.Time().SleepMs(1);
  }
  for (auto& b : frame) intact = intact && b == seed;
  return intact;
}

// Flows may use their stacks nearly to the end: several go deep at once,
// give way there, and find their frames unharmed by the others.
TEST(FiberLoopTest, FlowsUseTheirStacksNearlyToTheEnd) {
  RealClock real;
  FiberLoop loop(real);
  const size_t deep = FiberLoop::kStackBytes - 32 * 1024;
  int intact = 0;
  for (int i = 0; i < 4; ++i) {
    loop.Spawn([&, i] {
      if (DownAndBack(loop, HERE(), deep, static_cast<uint8_t>(i * 61))) ++intact;
    });
  }
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(intact, 4);
}

// Where the first fault of a flow that runs off its stack falls, against
// the top of that stack; set by the handler below.
uintptr_t faultTop = 0;

void OnFault(int, siginfo_t* info, void*) {
  // The stack's last page lies kStackBytes below its top, give or take what
  // the loop keeps above the flow's first frame.
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t end = faultTop - FiberLoop::kStackBytes;
  const bool atTheEnd = at + 8 * 1024 >= end && at < end + 16 * 1024;
  const char* say = atTheEnd ? "stopped at the end of its stack\n" : "stopped elsewhere\n";
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, say, std::strlen(say));
  _exit(atTheEnd ? 0 : 1);
}

// A flow that runs off its stack faults on the guard page below it, rather
// than writing over what is mapped there (another flow's stack).
TEST(FiberLoopDeathTest, AFlowThatRunsOffItsStackStopsAtItsEnd) {
  EXPECT_EXIT(
      {
        static char altStack[64 * 1024];
        stack_t alt{};
        alt.ss_sp = altStack;
        alt.ss_size = sizeof altStack;
        sigaltstack(&alt, nullptr);
        struct sigaction onFault {};
        onFault.sa_sigaction = OnFault;
        onFault.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(SIGSEGV, &onFault, nullptr);
        RealClock real;
        FiberLoop loop(real);
        loop.Spawn([&] {
          faultTop = HERE();
          DownAndBack(loop, faultTop, FiberLoop::kStackBytes + 64 * 1024, 1);
        });
        // Its stack is mapped next, below the first one's.
        loop.Spawn([&] { loop.Time().SleepMs(5); });
        loop.Run();
        std::fputs("ran on past the end of its stack\n", stderr);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "stopped at the end of its stack");
}

}  // namespace
}  // namespace hart
