// Many flows that wait, on one thread. Each flow runs on a stack of its own
// and is written as plain code that blocks; whenever it would wait (for a
// socket to become ready, or for a moment on the clock) it gives way, and
// one loop waits for all the flows at once (epoll). A thousand network ports
// then cost one thread and one wake-up for whatever is ready together, not a
// thousand threads and a context switch for each.
//
// The flows reach the loop through the seams they already wait through: the
// loop's Clock (whose sleeps give way) and WaitFd (a socket's wait). Called
// from outside a flow, both simply block, so code that runs on the loop's
// clock also runs without it.
//
// An end request (platform/signals.h) ends every wait at once, in a flow or
// not, so the flows unwind by themselves. One that a flow makes (RequestEnd)
// reaches the others as soon as it gives way, whatever they wait for.
//
// A flow whose waits are timed to a line (a modem line's tick windows) is
// spawned kTimed: when its wait is over it runs before any other, and the
// loop looks whether one is due after each flow it runs, so the others'
// work stretches its waits by one flow's run at most, never by all of
// theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"

namespace hart {

// How a wait for a descriptor is made where it must not block on its own
// (a flow of a fiber loop: FiberLoop::WaitFd): until `fd` is ready for
// `events` (POLLIN, POLLOUT), the Clock reaches `deadlineUs`, or an end is
// requested. Empty where the waiter polls by itself.
using FdWait = std::function<void(int fd, short events, uint64_t deadlineUs)>;

class FiberLoop {
 public:
  // The loop's time is `base`'s (it must outlive the loop).
  explicit FiberLoop(Clock& base);
  ~FiberLoop();
  FiberLoop(const FiberLoop&) = delete;
  FiberLoop& operator=(const FiberLoop&) = delete;

  // Time as `base` reads it; a sleep in a flow lets the others run.
  Clock& Time();

  enum class Timing {
    kOrdinary,
    kTimed,  // its waits must not be stretched by the other flows
  };
  // A flow, started by Run().
  void Spawn(std::function<void()> body, Timing timing = Timing::kOrdinary);
  // Runs the flows until every one has returned. False when a flow could
  // not be given a stack (it then did not run).
  bool Run();

  // Until `fd` is ready for `events` (POLLIN, POLLOUT), the clock reaches
  // `deadlineUs`, or an end is requested. In a flow the others run
  // meanwhile.
  void WaitFd(int fd, short events, uint64_t deadlineUs);

  // Stack of each flow.
  static constexpr size_t kStackBytes = 256 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hart
