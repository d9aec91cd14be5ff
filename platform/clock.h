// The program's sense of time: the PC time-of-day tick (18.2 per second,
// counted from program start) for the link's waits, and plain millisecond
// pauses for the screens. Everything that waits goes through a Clock, so a
// test can put a virtual clock in place of real time.
#pragma once

#include <cstdint>

namespace hart {

class Clock {
 public:
  virtual ~Clock() = default;

  // Microseconds since the program started; never goes back.
  virtual uint64_t NowUs() = 0;
  // Returns once NowUs() >= deadlineUs (at once when it has passed). The real
  // clock sleeps the thread meanwhile, and returns early when the program is
  // asked to end (Ending(), platform/signals.h); the virtual clock jumps to
  // the deadline.
  virtual void SleepUntilUs(uint64_t deadlineUs) = 0;

  void SleepMs(uint64_t pauseMs) { SleepUntilUs(NowUs() + pauseMs * 1000); }

  // The 18.2-per-second tick: tick n begins at n / 18.2 seconds.
  static constexpr uint64_t kTicksPer10s = 182;
  static constexpr uint32_t TickAt(uint64_t us) {
    return static_cast<uint32_t>(us * kTicksPer10s / 10'000'000);
  }
  static constexpr uint64_t TickStartUs(uint64_t tick) {
    return (tick * 10'000'000 + kTicksPer10s - 1) / kTicksPer10s;
  }
  // The counter is 32 bits wide and wraps, as the PC's did; differences of
  // two readings (later - earlier) are right across the wrap.
  uint32_t Ticks() { return TickAt(NowUs()); }
  // The first moment the counter is `ticks` past `startTick` (a reading
  // taken earlier), now when that has passed. Counted from the counter's
  // present value, so a start read after the counter wrapped waits as long
  // as one read before.
  uint64_t TickDeadlineUs(uint32_t startTick, uint32_t ticks) {
    const uint64_t nowUs = NowUs();
    const uint64_t nowTick = nowUs * kTicksPer10s / 10'000'000;  // the unwrapped count
    const uint32_t elapsed = static_cast<uint32_t>(nowTick) - startTick;
    return elapsed >= ticks ? nowUs : TickStartUs(nowTick + (ticks - elapsed));
  }
  // A wait of `ticks` ticks counted from `startTick`: it ends at the first
  // moment the counter is `ticks` past the start, so it really lasts from
  // (ticks - 1) to `ticks` tick lengths depending on where the tick stood.
  void WaitTicks(uint32_t startTick, uint32_t ticks) {
    SleepUntilUs(TickDeadlineUs(startTick, ticks));
  }
};

// Monotonic real time; sleeps in the kernel (ppoll) so a wait burns no CPU.
class RealClock final : public Clock {
 public:
  RealClock();
  uint64_t NowUs() override;
  void SleepUntilUs(uint64_t deadlineUs) override;

 private:
  uint64_t startNs_;
};

// Time that only moves when someone waits (or a test advances it).
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint64_t startUs = 0) : nowUs_(startUs) {}
  uint64_t NowUs() override { return nowUs_; }
  void SleepUntilUs(uint64_t deadlineUs) override {
    if (deadlineUs > nowUs_) nowUs_ = deadlineUs;
  }
  void AdvanceUs(uint64_t us) { nowUs_ += us; }
  void AdvanceMs(uint64_t ms) { nowUs_ += ms * 1000; }

 private:
  uint64_t nowUs_;
};

}  // namespace hart
