#include "platform/fiber_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <queue>
#include <unordered_set>
#include <vector>

#include "platform/signals.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define HART_FIBER_ASAN 1
#else
#define HART_FIBER_ASAN 0
#endif

namespace hart {

namespace context = boost::context;

// The switches between the flows' stacks are Boost.Context's: a few
// instructions that save and restore the registers, with no system call and
// nothing that a fortified C library checks (a longjmp to another stack is
// what _FORTIFY_SOURCE refuses). AddressSanitizer is told of every switch,
// since the library does not do so itself. Debian 12's Boost.Context (1.74)
// keeps no shadow stacks of its own and its library is not marked for them,
// so a system that enforces shadow stacks runs a program that loads it
// without them, rather than stopping it at the first switch.
struct FiberLoop::Impl {
  struct Fiber {
    std::function<void()> body;
    // The flow while it is not running: not yet started, or waiting. Empty
    // while it runs and once it has ended.
    context::fiber suspended;
    // Where its stack lies, the guard page included: AddressSanitizer is
    // told at every switch.
    const void* stackBottom = nullptr;
    size_t stackBytes = 0;
    bool finished = false;
    bool timed = false;  // Timing::kTimed
    // The wait it is in: a generation that a timer or an event must match
    // to wake it, and the descriptor it waits for (-1: none).
    bool waiting = false;
    uint64_t generation = 0;
    int fd = -1;
    bool wokenByFd = false;
    short events = 0;           // what it waits for on `fd`
    void* fakeStack = nullptr;  // AddressSanitizer's, while switched away
  };
  struct Timer {
    uint64_t atUs;
    uint64_t generation;
    Fiber* fiber;
    bool operator>(const Timer& other) const { return atUs > other.atUs; }
  };
  using TimerQueue = std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>>;

  // The loop's clock: the base's time; a sleep in a flow gives way.
  class LoopClock final : public Clock {
   public:
    explicit LoopClock(Impl& loop) : loop_(loop) {}
    uint64_t NowUs() override { return loop_.base.NowUs(); }
    void SleepUntilUs(uint64_t deadlineUs) override { loop_.SleepUntil(deadlineUs); }

   private:
    Impl& loop_;
  };

  explicit Impl(Clock& baseClock) : base(baseClock), time(*this) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
  }
  ~Impl() {
    if (epfd >= 0) close(epfd);
  }

  bool InFlow() const { return running == this && current != nullptr; }

  // Gives `f` its stack and the flow that runs its body there; false when
  // there is no memory for the stack. A flow that runs off its stack faults
  // on the guard page below it.
  bool Prepare(Fiber& f) {
    context::protected_fixedsize_stack stacks(kStackBytes);
    context::stack_context stack;
    try {
      stack = stacks.allocate();
    } catch (const std::bad_alloc&) {
      return false;
    }
    f.stackBytes = stack.size;
    f.stackBottom = static_cast<const char*>(stack.sp) - stack.size;
    // The library keeps its record of the flow at the top of the stack and
    // gives the stack back to `stacks` when the flow has ended.
    f.suspended = context::fiber(
        std::allocator_arg, context::preallocated(stack.sp, stack.size, stack), stacks,
        [this, &f](context::fiber&& loop) { return Body(f, std::move(loop)); });
    return true;
  }

  // What a flow runs on its own stack: its body, then back to the loop.
  context::fiber Body(Fiber& f, context::fiber&& loop) {
    scheduler = std::move(loop);
#if HART_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &schedulerBottom, &schedulerSize);
#endif
    try {
      f.body();
    } catch (const context::detail::forced_unwind&) {
      throw;  // the library unwinds a flow it destroys: let it through
    } catch (...) {
      // Nothing a flow runs throws on purpose; unwinding off its stack is
      // not possible, so the program stops with a word.
      std::fputs("a flow of the fiber loop ended by an exception\n", stderr);
      std::abort();
    }
    f.finished = true;
#if HART_FIBER_ASAN
    // This stack is left for good: its fake frames go with it.
    __sanitizer_start_switch_fiber(nullptr, schedulerBottom, schedulerSize);
#endif
    return std::move(scheduler);
  }

  // The scheduler runs `f` until it waits or ends.
  void Resume(Fiber& f) {
    current = &f;
#if HART_FIBER_ASAN
    __sanitizer_start_switch_fiber(&schedulerFake, f.stackBottom, f.stackBytes);
#endif
    f.suspended = std::move(f.suspended).resume();
#if HART_FIBER_ASAN
    __sanitizer_finish_switch_fiber(schedulerFake, nullptr, nullptr);
#endif
    current = nullptr;
  }

  // A flow gives way to the scheduler until something wakes it.
  void Yield() {
#if HART_FIBER_ASAN
    Fiber& f = *current;
    __sanitizer_start_switch_fiber(&f.fakeStack, schedulerBottom, schedulerSize);
#endif
    scheduler = std::move(scheduler).resume();
#if HART_FIBER_ASAN
    __sanitizer_finish_switch_fiber(f.fakeStack, &schedulerBottom, &schedulerSize);
#endif
  }

  void Wake(Fiber& f, bool byFd) {
    if (!f.waiting) return;
    f.waiting = false;
    f.wokenByFd = byFd;
    ++f.generation;  // a timer still queued for this wait is spent
    (f.timed ? timedReady : ready).push_back(&f);
  }

  // A wait of the current flow until `deadlineUs` (UINT64_MAX: none).
  void WaitInFlow(uint64_t deadlineUs) {
    Fiber& f = *current;
    f.waiting = true;
    f.wokenByFd = false;
    if (deadlineUs != UINT64_MAX) {
      (f.timed ? timedTimers : timers).push(Timer{deadlineUs, f.generation, &f});
    }
    Yield();
  }

  // Wakes the timed flows whose timers have come.
  static void Expire(Impl& self, TimerQueue& queue, uint64_t nowUs) {
    while (!queue.empty() && queue.top().atUs <= nowUs) {
      const Timer t = queue.top();
      queue.pop();
      if (t.generation == t.fiber->generation) self.Wake(*t.fiber, false);
    }
  }

  // After each flow that ran: the timed flows whose wait is over, by their
  // timer or their descriptor, are woken now instead of after all the
  // others that are ready have run.
  void LookForTimedFlows() {
    if (!timedTimers.empty()) Expire(*this, timedTimers, base.NowUs());
    if (timedWaiting == 0) return;
    std::vector<pollfd> looks;
    std::vector<Fiber*> whose;
    for (Fiber* f : timedFibers) {
      if (f->waiting && f->fd >= 0) {
        looks.push_back(pollfd{f->fd, f->events, 0});
        whose.push_back(f);
      }
    }
    if (looks.empty() || poll(looks.data(), looks.size(), 0) <= 0) return;
    for (size_t i = 0; i < looks.size(); ++i) {
      if (looks[i].revents == 0) continue;
      // The descriptor's event is taken here: the loop's wait must not
      // deliver it again.
      Disarm(looks[i].fd);
      Wake(*whose[i], true);
    }
  }

  void SleepUntil(uint64_t deadlineUs) {
    if (!InFlow()) {
      base.SleepUntilUs(deadlineUs);
      return;
    }
    if (Ending() || base.NowUs() >= deadlineUs) return;
    WaitInFlow(deadlineUs);
  }

  // Takes a descriptor out of the loop's wait until it is armed again. It
  // is removed, not modified to wait for nothing: epoll reports a hang-up
  // or an error (a serial device unplugged, the far end of a
  // pseudo-terminal or a socket gone) whatever events it is given, so a
  // descriptor left in would wake the loop at once and for ever, for a flow
  // that no longer waits for it.
  void Disarm(int fd) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    registered.erase(fd);
  }

  bool Arm(int fd, short events, Fiber& f) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT | ((events & POLLIN) != 0 ? EPOLLIN : 0U) |
                ((events & POLLOUT) != 0 ? EPOLLOUT : 0U);
    ev.data.fd = fd;
    // A descriptor seen before is armed again; one that was closed (and its
    // number given to a new socket) is added anew.
    const bool known = registered.count(fd) != 0;
    if (epoll_ctl(epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int retry = errno == ENOENT ? EPOLL_CTL_ADD : (errno == EEXIST ? EPOLL_CTL_MOD : -1);
      if (retry < 0 || epoll_ctl(epfd, retry, fd, &ev) != 0) return false;
    }
    registered.insert(fd);
    if (static_cast<size_t>(fd) >= armedFor.size()) armedFor.resize(static_cast<size_t>(fd) + 1);
    armedFor[static_cast<size_t>(fd)] = &f;
    return true;
  }

  // An event of the loop's wait: it wakes the flow it was armed for while
  // that flow still waits for it. A flow that stopped waiting (woken by its
  // timer) leaves the descriptor armed rather than disarm it at once, as
  // most such waits are followed by another of the same flow, which arms
  // it again: an event of that earlier wait is one the flow no longer
  // waits for, and spent here.
  void Delivered(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= armedFor.size()) return;
    Fiber* f = armedFor[static_cast<size_t>(fd)];
    if (f != nullptr && f->waiting && f->fd == fd) Wake(*f, true);
  }

  void WaitFd(int fd, short events, uint64_t deadlineUs) {
    if (Ending()) return;
    const uint64_t nowUs = base.NowUs();
    if (nowUs >= deadlineUs) return;
    if (!InFlow() || !Arm(fd, events, *current)) {
      // Outside a flow (or where epoll refuses the descriptor): wait here.
      pollfd p{fd, events, 0};
      const uint64_t leftUs = deadlineUs - nowUs;
      const timespec left{static_cast<time_t>(leftUs / 1'000'000),
                          static_cast<long>(leftUs % 1'000'000) * 1000};
      PollUnlessEnding(&p, 1, deadlineUs == UINT64_MAX ? nullptr : &left);
      return;
    }
    Fiber& f = *current;
    f.fd = fd;
    f.events = events;
    if (f.timed) ++timedWaiting;
    WaitInFlow(deadlineUs);
    if (f.timed) --timedWaiting;
    // Woken by the clock or an end, the descriptor stays armed: an event of
    // it finds the flow no longer waiting for it (Delivered). It is armed
    // for one event only, so a hang-up or an error (which epoll reports
    // whatever it is asked for) wakes the loop once at most, not for ever.
    f.fd = -1;
  }

  bool Run() {
    bool allStarted = true;
    timedFibers.clear();
    for (auto& f : fibers) {
      if (Prepare(*f)) {
        (f->timed ? timedReady : ready).push_back(f.get());
        if (f->timed) timedFibers.push_back(f.get());
      } else {
        f->finished = true;
        allStarted = false;
      }
    }
    size_t alive = ready.size() + timedReady.size();
    // The end signals stay blocked while the loop runs, but for the wait
    // itself: one that comes in between a look at Ending() and the wait
    // wakes the wait.
    const EndSignalsBlocked blocked;
    const sigset_t& duringWait = blocked.WaitMask();
    Impl* outer = running;
    running = this;
    epoll_event events[64];
    while (alive > 0) {
      while (!timedReady.empty() || !ready.empty()) {
        std::deque<Fiber*>& queue = !timedReady.empty() ? timedReady : ready;
        Fiber& f = *queue.front();
        queue.pop_front();
        Resume(f);
        if (f.finished) --alive;
        // An end one flow asked for reaches the others at once.
        if (Ending()) {
          for (auto& other : fibers) Wake(*other, false);
        } else {
          LookForTimedFlows();
        }
      }
      if (alive == 0) break;
      if (Ending()) {
        for (auto& f : fibers) Wake(*f, false);
        continue;
      }
      timespec timeout{};
      const timespec* wait = nullptr;
      uint64_t dueUs = UINT64_MAX;
      if (!timers.empty()) dueUs = timers.top().atUs;
      if (!timedTimers.empty()) dueUs = std::min(dueUs, timedTimers.top().atUs);
      if (dueUs != UINT64_MAX) {
        const uint64_t nowUs = base.NowUs();
        const uint64_t leftUs = dueUs > nowUs ? dueUs - nowUs : 0;
        timeout.tv_sec = static_cast<time_t>(leftUs / 1'000'000);
        timeout.tv_nsec = static_cast<long>(leftUs % 1'000'000) * 1000;
        wait = &timeout;
      }
      const int n = epoll_pwait2(epfd, events, 64, wait, &duringWait);
      for (int i = 0; i < n; ++i) Delivered(events[i].data.fd);
      const uint64_t nowUs = base.NowUs();
      Expire(*this, timedTimers, nowUs);
      Expire(*this, timers, nowUs);
    }
    running = outer;
    fibers.clear();
    timedFibers.clear();
    registered.clear();
    armedFor.clear();
    return allStarted;
  }

  Clock& base;
  LoopClock time;
  int epfd = -1;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::deque<Fiber*> ready;
  std::deque<Fiber*> timedReady;  // the timed flows that may run, before the others
  TimerQueue timers;
  TimerQueue timedTimers;
  std::vector<Fiber*> timedFibers;
  int timedWaiting = 0;  // timed flows waiting for a descriptor
  std::unordered_set<int> registered;
  std::vector<Fiber*> armedFor;  // by descriptor: the flow it was last armed for
  Fiber* current = nullptr;
  // The loop's own stack while a flow runs, to go back to.
  context::fiber scheduler;
  // AddressSanitizer's view of the scheduler's stack, while a flow runs.
  const void* schedulerBottom = nullptr;
  size_t schedulerSize = 0;
  void* schedulerFake = nullptr;

  // The loop whose flows run on this thread now.
  static thread_local Impl* running;
};

thread_local FiberLoop::Impl* FiberLoop::Impl::running = nullptr;

FiberLoop::FiberLoop(Clock& base) : impl_(std::make_unique<Impl>(base)) {}
FiberLoop::~FiberLoop() = default;

Clock& FiberLoop::Time() { return impl_->time; }

void FiberLoop::Spawn(std::function<void()> body, Timing timing) {
  auto f = std::make_unique<Impl::Fiber>();
  f->body = std::move(body);
  f->timed = timing == Timing::kTimed;
  impl_->fibers.push_back(std::move(f));
}

bool FiberLoop::Run() { return impl_->Run(); }

void FiberLoop::WaitFd(int fd, short events, uint64_t deadlineUs) {
  impl_->WaitFd(fd, events, deadlineUs);
}

}  // namespace hart
