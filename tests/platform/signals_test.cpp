// The hooks a fatal signal runs: release hooks before restore hooks, each
// stage in the order added, then the signal's own end. Each case runs in a
// child process, since the handler is the process's for good.

#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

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

struct ChildEnd {
  std::string marks;  // the letters written, in order
  int status = -1;    // exit status, or -1
  int signal = 0;     // the signal that ended the child, or 0
};

// Runs `body` in a child process; what its hooks wrote and how it ended.
template <typename Body>
ChildEnd RunChild(Body body) {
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
  ChildEnd ending;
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
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    const ChildEnd ending = RunChild([sig] {
      // SIGQUIT's core would only slow the test down.
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      AddInterleaved();
      raise(sig);
      Mark('!');  // never reached
    });
    EXPECT_EQ(ending.marks, "ABcd");
    EXPECT_EQ(ending.signal, sig);
  }
}

TEST(SignalHooksTest, EndingAsOnASignalRunsTheHooksAndGivesItsStatus) {
  const ChildEnd ending = RunChild([] {
    AddInterleaved();
    EndAsOnSignal(SIGHUP);
  });
  EXPECT_EQ(ending.marks, "ABcd");
  EXPECT_EQ(ending.status, 128 + SIGHUP);
}

TEST(SignalHooksTest, ASignalIgnoredAtStartStaysIgnored) {
  const ChildEnd ending = RunChild([] {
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
  const ChildEnd ending = RunChild([] {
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

// A write past a file-size limit fails with EFBIG instead of killing the
// program, once hooks are installed.
TEST(SignalHooksTest, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProgram) {
  const ChildEnd ending = RunChild([] {
    AddSignalHook(&ReleaseA);
    const rlimit limit{16, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    char path[] = "/tmp/hart-fsize-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    const char block[32] = {};
    const ssize_t n = write(fd, block, sizeof block);  // 16 fit
    Mark(n == 16 ? 'p' : '?');
    Mark(write(fd, block, sizeof block) < 0 && errno == EFBIG ? 'e' : '?');
  });
  EXPECT_EQ(ending.marks, "pe");
  EXPECT_EQ(ending.status, 0);
}

// A program that ends on request: a signal only notes the request, a wait
// returns for it, the program's own flow runs on to its end and dies of the
// signal; the hooks run only as the last resort.
TEST(EndRequestTest, ASignalIsNotedAndTheFlowEndsAsTheSignalWould) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    const ChildEnd ending = RunChild([sig] {
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      EndOnRequest();
      AddInterleaved();
      Mark(Ending() ? '?' : 'r');
      raise(sig);
      // Still running: the handler noted it.
      Mark(EndRequested() == sig && Ending() ? 'n' : '?');
      {
        EndHold hold;
        Mark(Ending() ? '?' : 'h');
      }
      // A wait without a limit returns at once.
      Mark(PollUnlessEnding(nullptr, 0, nullptr) == 0 ? 'w' : '?');
      EndAsSignalled(EndRequested());
    });
    // The hooks of the last resort found nothing left to do but ran.
    EXPECT_EQ(ending.marks, "rnhwABcd");
    EXPECT_EQ(ending.signal, sig);
  }
}

// A failure of the program's own ends it as a signal does, but with status
// 1: the flow unwinds (waits return, holds let what must be sent go), and a
// signal that comes after does not take the end over.
TEST(EndRequestTest, AnEndOnFailureUnwindsAsASignalAndEndsWithStatus1) {
  const ChildEnd ending = RunChild([] {
    EndOnRequest();
    AddInterleaved();
    RequestEnd(kEndOnFailure);
    raise(SIGTERM);
    Mark(EndRequested() == kEndOnFailure && Ending() ? 'n' : '?');
    {
      EndHold hold;
      Mark(Ending() ? '?' : 'h');
    }
    Mark(PollUnlessEnding(nullptr, 0, nullptr) == 0 ? 'w' : '?');
    EndAsSignalled(EndRequested());
  });
  EXPECT_EQ(ending.marks, "nhwABcd");
  EXPECT_EQ(ending.signal, 0);
  EXPECT_EQ(ending.status, 1);
}

// A request from another process while the flow waits without a limit
// wakes the wait (were it missed, the test would never end).
TEST(EndRequestTest, AWaitWithoutALimitIsWokenByTheRequest) {
  const ChildEnd ending = RunChild([] {
    EndOnRequest();
    const pid_t parent = getpid();
    if (fork() == 0) {
      usleep(50'000);
      kill(parent, SIGTERM);
      _exit(0);
    }
    PollUnlessEnding(nullptr, 0, nullptr);
    Mark(Ending() ? 'w' : '?');
    _exit(3);
  });
  EXPECT_EQ(ending.marks, "w");
  EXPECT_EQ(ending.status, 3);
}

// A request from another thread (no signal, so nothing interrupts the
// system call) wakes a wait without a limit, and so does a signal to a
// thread that keeps the end signals blocked but for its waits (were either
// missed, the test would never end).
TEST(EndRequestTest, ARequestFromAnotherThreadAndABlockedSignalWakeTheWait) {
  const ChildEnd ending = RunChild([] {
    EndOnRequest();
    std::thread other([] {
      usleep(50'000);
      RequestEnd(kEndOnFailure);
    });
    PollUnlessEnding(nullptr, 0, nullptr);
    Mark(Ending() ? 't' : '?');
    other.join();
    ClearEndRequest();
    {
      const EndSignalsBlocked blocked;
      const pid_t parent = getpid();
      if (fork() == 0) {
        usleep(50'000);
        kill(parent, SIGTERM);
        _exit(0);
      }
      int pipeFds[2];
      if (pipe(pipeFds) != 0) _exit(4);
      pollfd never{pipeFds[0], POLLIN, 0};
      PollUnlessEnding(&never, 1, nullptr);
      Mark(Ending() ? 'b' : '?');
    }
    _exit(3);
  });
  EXPECT_EQ(ending.marks, "tb");
  EXPECT_EQ(ending.status, 3);
}

// The end of input counts as a hang-up; the first request is the one kept.
TEST(EndRequestTest, TheFirstRequestIsKept) {
  const ChildEnd ending = RunChild([] {
    EndOnRequest();
    RequestEnd(SIGHUP);
    raise(SIGTERM);
    Mark(EndRequested() == SIGHUP ? 'k' : '?');
    _exit(0);
  });
  EXPECT_EQ(ending.marks, "k");
  EXPECT_EQ(ending.status, 0);
}

}  // namespace
}  // namespace hart
