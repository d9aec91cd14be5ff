// The --trace file of the real programs: one program per file, and only a
// regular file. A program asked for a file it cannot have says so and ends
// with status 1 at start-up, before it touches a port.
#include "tests/support/programs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark.h"

namespace hart {
namespace {

using test::Child;
using test::kPrograms;
using test::Program;
using test::TempDir;
using test::TsharkFields;

// Runs `program` with --trace `file` and expects it refused with `why`.
void ExpectRefused(const Program& program, const std::string& file, const std::string& why) {
  SCOPED_TRACE(program.name);
  Child child(program.With({"--trace", file}), true);
  ASSERT_TRUE(child.Started());
  const std::string out = child.ReadAll();
  const std::string err = child.ReadAllErrors();
  EXPECT_EQ(child.Wait(), 1);
  // Nothing else was done: not even the port's name was said.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            std::string(program.name) + ": cannot write the trace: " + file + ": " + why + "\n");
}

TEST(TraceFileOfPrograms, ASecondProgramOnTheSameFileIsRefusedAndTheFirstTraceStaysWhole) {
  TempDir dir("trace_programs");
  ASSERT_TRUE(dir.Made());
  const std::string file = dir.File("line.pcapng");
  Child sim({HARTSIM_PATH, "--tag", "FIRST", "--trace", file});
  ASSERT_TRUE(sim.Started());
  const std::string port = sim.ReadLine();
  ASSERT_FALSE(port.empty()) << "hartsim printed no device path";
  // The first program's traffic, then the others asked for its file.
  Child probe({TAGPROBE_PATH, port});
  ASSERT_TRUE(probe.Started());
  EXPECT_NE(probe.ReadAll().find("The tag name of the device is FIRST   .\n"), std::string::npos);
  EXPECT_EQ(probe.Wait(), 0);
  for (const Program& program : kPrograms) {
    ExpectRefused(program, file, "another program is writing a trace into it");
  }
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);

  // tshark reads the whole conversation: command 0 and command 13, each
  // request and its reply, and nothing of the refused programs.
  std::vector<std::string> commands;
  for (const std::vector<std::string>& row : TsharkFields(file, {"hart_ip.pt.command"})) {
    commands.push_back(row[0]);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"0", "0", "13", "13"}));
}

TEST(TraceFileOfPrograms, AFifoIsRefusedAtOnce) {
  TempDir dir("trace_programs");
  ASSERT_TRUE(dir.Made());
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Program& program : kPrograms) {
    ExpectRefused(program, fifo, "not a regular file (a trace is written to a file)");
  }
}

// Under a file-size limit (prlimit sets what ulimit -f sets, in bytes) a
// trace that reaches it stops with its message, and the program does its
// work all the same: hartsim serves the loop, tagprobe reads the tag.
TEST(TraceFileOfPrograms, AFileSizeLimitStopsTheTraceNotTheProgram) {
  TempDir dir("trace_programs");
  ASSERT_TRUE(dir.Made());
  const std::string simTrace = dir.File("hartsim.pcapng");
  const std::string probeTrace = dir.File("tagprobe.pcapng");
  // The first block fits, the next does not.
  auto limited = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec prlimit --fsize=100 -- \"$0\" \"$@\""});
    return args;
  };
  Child sim(limited({HARTSIM_PATH, "--tag", "LIMITED", "--trace", simTrace}), true);
  ASSERT_TRUE(sim.Started());
  const std::string port = sim.ReadLine();
  ASSERT_FALSE(port.empty()) << "hartsim printed no device path";
  Child probe(limited({TAGPROBE_PATH, "--trace", probeTrace, port}), true);
  ASSERT_TRUE(probe.Started());
  EXPECT_NE(probe.ReadAll().find("The tag name of the device is LIMITED .\n"), std::string::npos);
  EXPECT_EQ(probe.ReadAllErrors(), "tagprobe: trace " + probeTrace +
                                       " stopped: File too large (it holds the traffic up to "
                                       "then)\n");
  EXPECT_EQ(probe.Wait(), 0);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.ReadAllErrors(),
            "hartsim: trace " + simTrace +
                " stopped: File too large (it holds the traffic up to then)\n");
  EXPECT_EQ(sim.Wait(), 0);
  // Whole blocks only: tshark reads both without a complaint.
  TsharkFields(simTrace, {"frame.number"});
  TsharkFields(probeTrace, {"frame.number"});
}

}  // namespace
}  // namespace hart
