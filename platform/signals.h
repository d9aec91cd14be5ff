// How a program ends on SIGINT, SIGTERM, SIGHUP and SIGQUIT.
//
// Hooks registered here give back what must never be left behind: release
// hooks switch a modem's lines off and give a serial port's exclusive use
// back, restore hooks after them give the terminal its modes back (a modem
// must not go on sending while the screen is restored). Within a stage hooks
// run in the order they were added.
//
// There are two ways a program ends on such a signal:
//
// - At once (the default, for programs with nothing to say to an instrument
//   before they go): the handler runs the hooks, then the signal's default
//   action ends the program as the signal would have (so the shell sees
//   128 + signal).
//
// - On request (EndOnRequest(), for programs that may leave an instrument in
//   a state it must not stay in, such as fixed current mode): the handler
//   only notes the request. Every wait of the program (the clock's sleeps,
//   the port's waits, the key wait of the terminal) returns as soon as an
//   end is requested, no new request goes out on the line, and the flow
//   unwinds on its own: it sends what must still be sent inside an EndHold,
//   releases the port and restores the terminal in its ordinary way, and
//   ends with EndAsSignalled(). Should that not happen within
//   kEndGraceSeconds (the flow is stuck in a write that never returns), the
//   hooks run and the program ends at once after all.
//
// A signal the program was started with ignored (nohup) stays ignored. One
// signal is handled at a time. SIGXFSZ is ignored once hooks are installed:
// a write past a file-size limit (ulimit -f) then fails with EFBIG, which the
// writers report, instead of killing the program in the middle of a file.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

namespace hart {

enum class SignalHookStage { kRelease, kRestore };

// Hooks per stage.
inline constexpr int kMaxSignalHooks = 8;

// How long an orderly end may take before the hooks end the program at once.
inline constexpr unsigned kEndGraceSeconds = 15;

// Registers `hook` and, on the first call, installs the handler. The hook runs
// inside a signal handler: it must be async-signal-safe (no allocation, no
// locks, no stdio). Returns false when the stage's table is full or `hook` is
// null.
bool AddSignalHook(void (*hook)(), SignalHookStage stage = SignalHookStage::kRelease);

// From now on the fatal signals only note an end request (see above).
// Installs the handler if no hook did yet.
void EndOnRequest();
bool EndsOnRequest();

// The signal whose end was requested first, kEndOnFailure, or 0 when none
// was.
int EndRequested();
// Requests the end from the program's own flow, as `sig` would have (the end
// of the keyboard input counts as a hang-up). The first request is kept.
void RequestEnd(int sig);
// What RequestEnd takes, and EndRequested reads, for an end that a failure
// of the program's own asks for, not a signal (what it writes can no longer
// be written): everything unwinds as for a signal, and the program then
// ends with a status of its own (EndAsSignalled: 1).
inline constexpr int kEndOnFailure = -1;
// An end is requested and no EndHold lives: waits return at once and no
// request goes out on the line.
bool Ending();
// Forgets a request, for tests that request one; a program never takes an
// end back.
void ClearEndRequest();

// While one lives, an end request does not cut waits short: what must be
// sent before the program ends (the exit from fixed current mode) is sent
// with the line's full timing.
class EndHold {
 public:
  EndHold();
  ~EndHold();
  EndHold(const EndHold&) = delete;
  EndHold& operator=(const EndHold&) = delete;
};

// The signals that request an end, for a wait that builds its own signal mask
// around ppoll as PollUnlessEnding does: added to the mask blocked while it
// looks at Ending(), removed from the one ppoll waits with.
void AddEndSignals(sigset_t& set);
void RemoveEndSignals(sigset_t& set);

// ppoll on `fds` (may be empty) until one is ready, `timeout` has passed
// (null: no limit) or an end is requested. Race-free: a request that arrives
// between the look at Ending() and the sleep wakes the sleep. Returns what
// ppoll returned, or 0 when the end was requested before it.
//
// It costs the one ppoll: where end requests are noted (EndOnRequest), the
// handler also makes a descriptor of its own readable, which the wait
// watches beside `fds`; where a thread keeps the end signals blocked
// (EndSignalsBlocked), the wait lets them in for its duration only, in the
// ppoll itself.
int PollUnlessEnding(pollfd* fds, nfds_t count, const timespec* timeout);

// Keeps the end signals blocked in this thread while it lives (a loop that
// looks at Ending() and then waits, with the signals let in for the wait
// alone: epoll_pwait2 or ppoll with WaitMask()); PollUnlessEnding in this
// thread meanwhile lets them in during its wait in the same way.
class EndSignalsBlocked {
 public:
  EndSignalsBlocked();
  ~EndSignalsBlocked();
  EndSignalsBlocked(const EndSignalsBlocked&) = delete;
  EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;
  // The thread's mask from before, without the end signals: the one to
  // wait with.
  const sigset_t& WaitMask() const { return duringWait_; }

 private:
  sigset_t previous_;
  sigset_t duringWait_;
  const sigset_t* outer_;
};

// Ends the program as `sig` would have, once the flow has given back the
// port and the terminal: the signal's default action (the shell sees
// 128 + sig), or _exit(128 + sig) where the signal is ignored; _exit(1) for
// kEndOnFailure.
[[noreturn]] void EndAsSignalled(int sig);

// A write past a file-size limit (ulimit -f) fails with EFBIG from now on,
// instead of SIGXFSZ ending the program in the middle of a file. The hooks
// do it when they are installed; a program without hooks calls it itself.
void IgnoreFileSizeSignal();

// The way out when the program must end as on a fatal signal without one
// arriving and cannot unwind (the terminal went away while SIGHUP is ignored,
// in a program that ends at once): blocks the fatal signals, runs the hooks
// and ends with status 128 + `sig`.
[[noreturn]] void EndAsOnSignal(int sig);

}  // namespace hart
