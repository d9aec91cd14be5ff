#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace hart {
namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStages = 2;

// Plain function pointers in fixed tables: all the handler can safely walk.
// A slot is filled before the count covers it, so a signal arriving in
// between never calls an empty entry.
void (*g_hooks[kStages][kMaxSignalHooks])() = {};
std::atomic<int> g_hookCount[kStages] = {};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_installed{false};

// Async-signal-safe from here on: the hooks promise the same.
void RunHooks() {
  for (int stage = 0; stage < kStages; ++stage) {
    const int count = g_hookCount[stage].load();
    for (int i = 0; i < count && i < kMaxSignalHooks; ++i) {
      if (g_hooks[stage][i] != nullptr) g_hooks[stage][i]();
    }
  }
}

void OnFatalSignal(int sig) {
  const int savedErrno = errno;
  RunHooks();
  // The default action ends the program the way the signal would have.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  errno = savedErrno;
  _exit(128 + sig);
}

void InstallHandlers() {
  if (g_installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kFatalSignals) {
    struct sigaction before {};
    sigaction(sig, nullptr, &before);
    if (before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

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

void EndAsOnSignal(int sig) {
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int s : kFatalSignals) sigaddset(&fatal, s);
  sigprocmask(SIG_BLOCK, &fatal, nullptr);
  RunHooks();
  _exit(128 + sig);
}

}  // namespace hart
