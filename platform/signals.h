// What the program does when SIGINT, SIGTERM or SIGHUP ends it: the hooks
// registered here run in the signal handler, then the signal's default action
// ends the program as the signal would have (so the shell sees 128 + signal).
//
// Release hooks run first (they switch a modem's lines off and give a serial
// port's exclusive use back), restore hooks after them (the terminal gets its
// modes back): a modem must not go on sending while the screen is restored.
// Within a stage hooks run in the order they were added.
//
// A signal the program was started with ignored (nohup) stays ignored. One
// fatal signal is handled at a time; a second one waits for the first.
#pragma once

namespace hart {

enum class SignalHookStage { kRelease, kRestore };

// Hooks per stage.
inline constexpr int kMaxSignalHooks = 8;

// Registers `hook` and, on the first call, installs the handler. The hook runs
// inside a signal handler: it must be async-signal-safe (no allocation, no
// locks, no stdio). Returns false when the stage's table is full or `hook` is
// null.
bool AddSignalHook(void (*hook)(), SignalHookStage stage = SignalHookStage::kRelease);

// The way out when the program must end as on a fatal signal without one
// arriving (the terminal went away while SIGHUP is ignored): blocks the fatal
// signals, runs the hooks and ends with status 128 + `sig`.
[[noreturn]] void EndAsOnSignal(int sig);

}  // namespace hart
