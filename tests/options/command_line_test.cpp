// Every program takes the same forms on its command line and answers a
// mistake in the same words: the real programs, run with each form.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/programs.h"

namespace hart {
namespace {

using test::Child;
using test::kPrograms;
using test::Program;

TEST(CommandLineTest, EveryProgramTakesTheSameForms) {
  // "@" in the expected texts stands for the program's name.
  const std::string missingDir = "/nonexistent-dir/trace.pcapng";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string outStart;  // what standard output begins with (empty: nothing)
    std::string err;       // standard error's first line (empty: nothing)
  } cases[] = {
      {"version", {"--version"}, 0, "@ " HART_VERSION_TEXT "\n", ""},
      {"help", {"--help"}, 0, "Usage: @ ", ""},
      {"short help", {"-h"}, 0, "Usage: @ ", ""},
      {"help before a mistake", {"--help", "--bogus"}, 0, "Usage: @ ", ""},
      {"value missing", {"--trace"}, 2, "", "@: option --trace needs a value (FILE)"},
      {"value empty", {"--trace="}, 2, "", "@: option --trace needs a value (FILE)"},
      {"unknown option", {"--bogus"}, 2, "", "@: unknown option \"--bogus\""},
      {"unknown option with a value", {"--bogus=1"}, 2, "", "@: unknown option \"--bogus\""},
      {"flag with a value", {"--version=1"}, 2, "", "@: option --version takes no value"},
      // Both forms reach the trace, which every program opens first.
      {"value as the next argument",
       {"--trace", missingDir},
       1,
       "",
       "@: cannot write the trace: " + missingDir + ": No such file or directory"},
      {"value after =",
       {"--trace=" + missingDir},
       1,
       "",
       "@: cannot write the trace: " + missingDir + ": No such file or directory"},
  };
  auto named = [](std::string text, const std::string& program) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, program);
    }
    return text;
  };
  for (const Program& program : kPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      const std::vector<std::string> argv = program.With(c.args);
      Child child(argv, true);
      ASSERT_TRUE(child.Started());
      const std::string out = child.ReadAll();
      const std::string err = child.ReadAllErrors();
      EXPECT_EQ(child.Wait(), c.status);
      const std::string outStart = named(c.outStart, program.name);
      EXPECT_EQ(outStart.empty() ? out : out.substr(0, outStart.size()), outStart);
      std::string errLine = named(c.err, program.name);
      // A mistake is followed by the usage, or points to it on its line.
      if (c.status == 2 && program.oneLineMistakes) {
        errLine += named("; try '@ --help'", program.name);
        EXPECT_EQ(err, errLine + "\n");
      }
      EXPECT_EQ(err.substr(0, err.find('\n')), errLine);
      if (c.status == 2 && !program.oneLineMistakes) {
        EXPECT_EQ(err.find("\nUsage: " + std::string(program.name) + " "), errLine.size());
      }
      // The usage, after --help or a mistake, fits a terminal of 80 columns.
      const bool helped = out.rfind("Usage: ", 0) == 0;
      const std::string usage = helped ? out : c.status == 2 ? err.substr(errLine.size()) : "";
      for (size_t start = 0, end = 0; start < usage.size(); start = end + 1) {
        end = std::min(usage.find('\n', start), usage.size());
        EXPECT_LE(end - start, 79u) << usage.substr(start, end - start);
      }
    }
  }
}

}  // namespace
}  // namespace hart
