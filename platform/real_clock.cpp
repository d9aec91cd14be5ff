#include <time.h>

#include <cerrno>

#include "platform/clock.h"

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

void RealClock::SleepUntilUs(uint64_t deadlineUs) {
  const uint64_t targetNs = startNs_ + deadlineUs * 1000;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(targetNs / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(targetNs % 1'000'000'000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace hart
