// The hooks a fatal signal runs: release hooks before restore hooks, each
// stage in the order added, then the signal's own end. Each case runs in a
// child process, since the handler is the process's for good.

#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace hart {
namespace {

// Where the hooks in the child write their letter (write is
// async-signal-safe).
int g_pipe = -1;
void Mark(char letter) { [[maybe_unused]] const ssize_t n = write(g_pipe, &letter, 1); }
void ReleaseA() { Mark('A'); }
void ReleaseB() { Mark('B'); }
void RestoreC() { Mark('c'); }
void RestoreD() { Mark('d'); }

struct Ending {
  std::string marks;  // the letters written, in order
  int status = -1;    // exit status, or -1
  int signal = 0;     // the signal that ended the child, or 0
};

// Runs `body` in a child process; what its hooks wrote and how it ended.
template <typename Body>
Ending RunChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_pipe = fds[1];
    body();
    _exit(0);
  }
  close(fds[1]);
  Ending ending;
  char c = 0;
  while (read(fds[0], &c, 1) == 1) ending.marks += c;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  return ending;
}

void AddInterleaved() {
  AddSignalHook(&RestoreC, SignalHookStage::kRestore);
  AddSignalHook(&ReleaseA);
  AddSignalHook(&RestoreD, SignalHookStage::kRestore);
  AddSignalHook(&ReleaseB, SignalHookStage::kRelease);
}

TEST(SignalHooksTest, ReleaseBeforeRestoreEachInTheOrderAdded) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const Ending ending = RunChild([sig] {
      AddInterleaved();
      raise(sig);
      Mark('!');  // never reached
    });
    EXPECT_EQ(ending.marks, "ABcd");
    EXPECT_EQ(ending.signal, sig);
  }
}

TEST(SignalHooksTest, EndingAsOnASignalRunsTheHooksAndGivesItsStatus) {
  const Ending ending = RunChild([] {
    AddInterleaved();
    EndAsOnSignal(SIGHUP);
  });
  EXPECT_EQ(ending.marks, "ABcd");
  EXPECT_EQ(ending.status, 128 + SIGHUP);
}

TEST(SignalHooksTest, ASignalIgnoredAtStartStaysIgnored) {
  const Ending ending = RunChild([] {
    signal(SIGHUP, SIG_IGN);  // as nohup starts a program
    AddInterleaved();
    raise(SIGHUP);
    Mark('-');
    raise(SIGTERM);
  });
  EXPECT_EQ(ending.marks, "-ABcd");
  EXPECT_EQ(ending.signal, SIGTERM);
}

TEST(SignalHooksTest, AFullStageOrANullHookIsRefused) {
  const Ending ending = RunChild([] {
    Mark(AddSignalHook(nullptr) ? 'y' : 'n');
    for (int i = 0; i < kMaxSignalHooks; ++i) {
      Mark(AddSignalHook(&ReleaseA) ? 'y' : 'n');
    }
    Mark(AddSignalHook(&ReleaseB) ? 'y' : 'n');
    // The other stage has room of its own.
    Mark(AddSignalHook(&RestoreC, SignalHookStage::kRestore) ? 'y' : 'n');
    Mark('|');
    raise(SIGTERM);
  });
  std::string expected = "n";
  expected.append(kMaxSignalHooks, 'y').append("ny|").append(kMaxSignalHooks, 'A').append("c");
  EXPECT_EQ(ending.marks, expected);
  EXPECT_EQ(ending.signal, SIGTERM);
}

}  // namespace
}  // namespace hart
