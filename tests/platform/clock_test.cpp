// The 18.2-per-second tick on the virtual clock: where each tick begins,
// and waits counted in ticks, also where the 32-bit counter wraps.

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace hart {
namespace {

constexpr uint64_t kWrapTick = uint64_t{1} << 32;

TEST(ClockTest, EachTickBeginsWhereTheCounterSaysIt) {
  for (const uint64_t tick : {uint64_t{0}, uint64_t{1}, uint64_t{17}, uint64_t{18}, uint64_t{182},
                              uint64_t{1'000'003}, kWrapTick - 1, kWrapTick, kWrapTick + 1}) {
    SCOPED_TRACE(tick);
    const uint64_t startUs = Clock::TickStartUs(tick);
    EXPECT_EQ(Clock::TickAt(startUs), static_cast<uint32_t>(tick));
    if (tick > 0) {
      EXPECT_EQ(Clock::TickAt(startUs - 1), static_cast<uint32_t>(tick - 1));
    }
  }
  // 18.2 a second: ten seconds are 182 ticks.
  EXPECT_EQ(Clock::TickStartUs(182), 10'000'000u);
  EXPECT_EQ(Clock::TickAt(9'999'999), 181u);
}

TEST(ClockTest, TickWaitsEndWhereTheCounterHasMovedOnAcrossTheWrap) {
  const struct {
    const char* name;
    uint64_t startTick;  // unwrapped: where the wait is read from
    uint64_t nowUsPastTickStart;
    uint32_t ticks;
  } cases[] = {
      {"at the start of a tick", 100, 0, 3},
      {"late in a tick: one tick less and a little", 100, 54'000, 3},
      {"before the wrap, ending after it", kWrapTick - 1, 0, 3},
      {"from the last tick before the wrap, late in it", kWrapTick - 1, 50'000, 1},
      {"read after the wrap", kWrapTick + 5, 0, 2},
      {"read long after the wrap", 3 * kWrapTick + 7, 10'000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock(Clock::TickStartUs(c.startTick) + c.nowUsPastTickStart);
    const uint32_t start = clock.Ticks();
    EXPECT_EQ(start, static_cast<uint32_t>(c.startTick));
    clock.WaitTicks(start, c.ticks);
    EXPECT_EQ(clock.NowUs(), Clock::TickStartUs(c.startTick + c.ticks));
    // Later reading minus earlier one: the ticks waited, wrap or not.
    EXPECT_EQ(clock.Ticks() - start, c.ticks);
  }
}

TEST(ClockTest, AWaitWhoseEndHasPassedReturnsAtOnce) {
  VirtualClock clock(Clock::TickStartUs(kWrapTick + 2));
  const uint64_t nowUs = clock.NowUs();
  // Read four ticks ago, before the wrap.
  clock.WaitTicks(static_cast<uint32_t>(kWrapTick - 2), 3);
  EXPECT_EQ(clock.NowUs(), nowUs);
  clock.WaitTicks(clock.Ticks(), 0);
  EXPECT_EQ(clock.NowUs(), nowUs);
}

}  // namespace
}  // namespace hart
