#include "platform/signals.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace hart {
namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStages = 2;

// Plain function pointers in fixed tables: all the handler can safely walk.
// A slot is filled before the count covers it, so a signal arriving in
// between never calls an empty entry.
void (*g_hooks[kStages][kMaxSignalHooks])() = {};
std::atomic<int> g_hookCount[kStages] = {};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_installed{false};
std::atomic<bool> g_onRequest{false};
// The signal of the first end request; 0 while none came.
std::atomic<int> g_endSignal{0};
// EndHolds alive; only the program's flow touches it.
int g_holds = 0;
// Readable from the first end request on, in a program that ends on
// request: the waits watch it, so that a request between a look at
// Ending() and the wait wakes the wait. -1: none.
std::atomic<int> g_endFd{-1};
// The mask to wait with in a thread that keeps the end signals blocked
// (EndSignalsBlocked); null where it does not.
thread_local const sigset_t* t_waitMask = nullptr;

// Async-signal-safe from here on: the hooks promise the same.
void RunHooks() {
  for (int stage = 0; stage < kStages; ++stage) {
    const int count = g_hookCount[stage].load();
    for (int i = 0; i < count && i < kMaxSignalHooks; ++i) {
      if (g_hooks[stage][i] != nullptr) g_hooks[stage][i]();
    }
  }
}

// The default action ends the program the way the signal would have; where
// the signal is ignored, the status says which one it was.
[[noreturn]] void DieOf(int sig) {
  // An end the program asked for on a failure of its own.
  if (sig <= 0) _exit(1);
  struct sigaction before {};
  sigaction(sig, nullptr, &before);
  if (before.sa_handler != SIG_IGN) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
  }
  _exit(128 + sig);
}

// Notes the first request; in a program that ends on request, the grace
// period starts with it.
void NoteEnd(int sig) {
  int none = 0;
  if (g_endSignal.compare_exchange_strong(none, sig) && g_onRequest.load()) {
    alarm(kEndGraceSeconds);
  }
  if (const int fd = g_endFd.load(); fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
  }
}

void OnFatalSignal(int sig) {
  const int savedErrno = errno;
  if (g_onRequest.load()) {
    NoteEnd(sig);
    errno = savedErrno;
    return;
  }
  RunHooks();
  DieOf(sig);
}

// The orderly end did not come in time.
void OnGraceOver(int /*sig*/) {
  RunHooks();
  const int sig = g_endSignal.load();
  DieOf(sig != 0 ? sig : SIGTERM);
}

void FatalMask(sigset_t& mask) {
  sigemptyset(&mask);
  AddEndSignals(mask);
}

// The hooks, with no further end signal let in while they run.
void RunHooksMasked() {
  sigset_t fatal;
  FatalMask(fatal);
  pthread_sigmask(SIG_BLOCK, &fatal, nullptr);
  RunHooks();
}

void InstallHandlers() {
  if (g_installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  FatalMask(action.sa_mask);
  for (int sig : kFatalSignals) {
    struct sigaction before {};
    sigaction(sig, nullptr, &before);
    if (before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  IgnoreFileSizeSignal();
}

}  // namespace

void IgnoreFileSizeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool AddSignalHook(void (*hook)(), SignalHookStage stage) {
  const int s = stage == SignalHookStage::kRelease ? 0 : 1;
  if (hook == nullptr) return false;
  const int slot = g_hookCount[s].load();
  if (slot >= kMaxSignalHooks) return false;
  g_hooks[s][slot] = hook;
  g_hookCount[s].store(slot + 1);
  InstallHandlers();
  return true;
}

void EndOnRequest() {
  if (g_endFd.load() < 0) g_endFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!g_onRequest.exchange(true)) {
    struct sigaction grace {};
    grace.sa_handler = OnGraceOver;
    FatalMask(grace.sa_mask);
    sigaction(SIGALRM, &grace, nullptr);
  }
  InstallHandlers();
}

bool EndsOnRequest() { return g_onRequest.load(); }

int EndRequested() { return g_endSignal.load(); }

void RequestEnd(int sig) { NoteEnd(sig); }

bool Ending() { return g_endSignal.load() != 0 && g_holds == 0; }

void ClearEndRequest() {
  g_endSignal.store(0);
  if (const int fd = g_endFd.load(); fd >= 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
  }
}

EndHold::EndHold() { ++g_holds; }

EndHold::~EndHold() { --g_holds; }

void AddEndSignals(sigset_t& set) {
  for (int sig : kFatalSignals) sigaddset(&set, sig);
}

void RemoveEndSignals(sigset_t& set) {
  for (int sig : kFatalSignals) sigdelset(&set, sig);
}

int PollUnlessEnding(pollfd* fds, nfds_t count, const timespec* timeout) {
  if (Ending()) return 0;
  // The end signals blocked in this thread: let in for the wait only, in
  // the wait itself; one that came since the look above is delivered as it
  // begins.
  if (t_waitMask != nullptr) return ppoll(fds, count, timeout, t_waitMask);
  const int endFd = g_endFd.load();
  // No request noted yet: the end descriptor is watched beside the caller's,
  // and wakes the wait for one that comes after the look above. Once one is
  // noted (and held off by an EndHold, or none is noted at all) there is no
  // race to close: the plain wait.
  constexpr nfds_t kMostWatched = 16;
  if (endFd < 0 || EndRequested() != 0 || count >= kMostWatched) {
    return ppoll(fds, count, timeout, nullptr);
  }
  pollfd watched[kMostWatched + 1];
  std::copy(fds, fds + count, watched);
  watched[count] = pollfd{endFd, POLLIN, 0};
  int ready = ppoll(watched, count + 1, timeout, nullptr);
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = watched[i].revents;
  if (ready > 0 && watched[count].revents != 0) {
    --ready;
    if (Ending()) return 0;
  }
  return ready;
}

EndSignalsBlocked::EndSignalsBlocked() : outer_(t_waitMask) {
  sigset_t endSignals;
  FatalMask(endSignals);
  pthread_sigmask(SIG_BLOCK, &endSignals, &previous_);
  duringWait_ = previous_;
  RemoveEndSignals(duringWait_);
  t_waitMask = &duringWait_;
}

EndSignalsBlocked::~EndSignalsBlocked() {
  t_waitMask = outer_;
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void EndAsSignalled(int sig) {
  alarm(0);
  // Whatever the flow did not give back yet (it normally has).
  RunHooksMasked();
  DieOf(sig);
}

void EndAsOnSignal(int sig) {
  RunHooksMasked();
  _exit(128 + sig);
}

}  // namespace hart
