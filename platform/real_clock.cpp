#include <time.h>

#include "platform/clock.h"
#include "platform/signals.h"

namespace hart {

namespace {
uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

RealClock::RealClock() : startNs_(MonotonicNs()) {}

uint64_t RealClock::NowUs() { return (MonotonicNs() - startNs_) / 1000; }

// Sleeps in ppoll, which an end request wakes (see platform/signals.h): a
// program asked to end does not sit out a pause first.
void RealClock::SleepUntilUs(uint64_t deadlineUs) {
  const uint64_t targetNs = startNs_ + deadlineUs * 1000;
  for (;;) {
    const uint64_t nowNs = MonotonicNs();
    if (nowNs >= targetNs || Ending()) return;
    const uint64_t leftNs = targetNs - nowNs;
    timespec left{};
    left.tv_sec = static_cast<time_t>(leftNs / 1'000'000'000u);
    left.tv_nsec = static_cast<long>(leftNs % 1'000'000'000u);
    PollUnlessEnding(nullptr, 0, &left);
  }
}

}  // namespace hart
