// Command-line options and the ports they offer.

#include "master/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/port_names.h"

namespace hart {
namespace {

// The names of ports as the user wrote them.
std::vector<std::string> Names(const std::vector<PortName>& ports) {
  std::vector<std::string> names;
  // The order of `ports` is kept, so comparing the result with a list also checks the order in
  // which ports were taken.
  for (const PortName& port : ports) names.push_back(port.name);
  return names;
}
using testing::Named;

// Builds a command line as `main` would receive it, with the program name first and then `args`,
// and parses it for build A. `{"--port", "/dev/x"}` gives an argc of 3.
ParsedOptions Parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"hartmenu-a"};
  // The pointers borrow from `args`, this function's own copy, so they hold during the call to
  // ParseOptions but not after Parse returns.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // No null pointer ends `argv` here, so the count is the only bound the parser has.
  return ParseOptions(kBuildA, static_cast<int>(argv.size()), argv.data());
}

// One row per command line. In rows that expect kUsageError the `ports` and `simulate` columns are
// only fillers, since the loop never compares them.
TEST(OptionsTest, ParsesEachOption) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    OptionsAction action;
    std::vector<std::string> ports;
    bool simulate;
  } cases[] = {
      {"no arguments", {}, OptionsAction::kRun, {}, false},
      {"one port", {"--port", "/dev/ttyUSB0"}, OptionsAction::kRun, {"/dev/ttyUSB0"}, false},
      {"port with equals", {"--port=/dev/ttyS1"}, OptionsAction::kRun, {"/dev/ttyS1"}, false},
      {"two ports keep their order",
       {"--port", "/dev/b", "--port", "/dev/a"},
       OptionsAction::kRun,
       {"/dev/b", "/dev/a"},
       false},
      {"four ports",
       {"--port", "/dev/1", "--port", "/dev/2", "--port", "/dev/3", "--port", "/dev/4"},
       OptionsAction::kRun,
       {"/dev/1", "/dev/2", "/dev/3", "/dev/4"},
       false},
      {"five ports",
       {"--port", "/dev/1", "--port", "/dev/2", "--port", "/dev/3", "--port", "/dev/4", "--port",
        "/dev/5"},
       OptionsAction::kUsageError,
       {},
       false},
      {"port without a path", {"--port"}, OptionsAction::kUsageError, {}, false},
      {"port with an empty path", {"--port="}, OptionsAction::kUsageError, {}, false},
      {"simulate", {"--simulate"}, OptionsAction::kRun, {}, true},
      {"simulate and a port",
       {"--simulate", "--port", "/dev/x"},
       OptionsAction::kUsageError,
       {},
       false},
      {"help", {"--help"}, OptionsAction::kShowHelp, {}, false},
      {"help after other options", {"--simulate", "--help"}, OptionsAction::kShowHelp, {}, true},
      {"version", {"--version"}, OptionsAction::kShowVersion, {}, false},
      {"unknown option", {"--verbose"}, OptionsAction::kUsageError, {}, false},
      {"stray argument", {"COM1"}, OptionsAction::kUsageError, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedOptions parsed = Parse(c.args);
    EXPECT_EQ(parsed.action, c.action);
    // Here it is enough that a refusal carries some message; UsageErrorsSayWhatWasWrong checks the
    // wording of several.
    if (c.action == OptionsAction::kUsageError) {
      EXPECT_FALSE(parsed.error.empty());
      continue;
    }
    EXPECT_EQ(Names(parsed.options.ports), c.ports);
    // "--simulate --help" expects true here: asking for help does not reset what was parsed before
    // it.
    EXPECT_EQ(parsed.options.simulate, c.simulate);
  }
}

TEST(OptionsTest, TraceTakesAFileName) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    OptionsAction action;
    std::string tracePath;
  } cases[] = {
      {"none", {}, OptionsAction::kRun, ""},
      {"a file", {"--trace", "loop.pcapng"}, OptionsAction::kRun, "loop.pcapng"},
      {"with equals", {"--trace=/tmp/x.pcapng"}, OptionsAction::kRun, "/tmp/x.pcapng"},
      {"with a port", {"--port", "/dev/ttyUSB0", "--trace", "t"}, OptionsAction::kRun, "t"},
      {"with the simulated loop", {"--trace", "t", "--simulate"}, OptionsAction::kRun, "t"},
      {"the last one counts", {"--trace", "a", "--trace", "b"}, OptionsAction::kRun, "b"},
      {"without a file", {"--trace"}, OptionsAction::kUsageError, ""},
      {"with an empty name", {"--trace="}, OptionsAction::kUsageError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedOptions parsed = Parse(c.args);
    EXPECT_EQ(parsed.action, c.action);
    // Unlike the table of ports, this is compared for usage errors too: a refused --trace must
    // leave the path empty.
    EXPECT_EQ(parsed.options.tracePath, c.tracePath);
    if (c.action == OptionsAction::kUsageError) {
      // "--trace" at the end of the line and "--trace=" get the same message, so an empty value
      // counts as a missing one.
      EXPECT_EQ(parsed.error, "option --trace needs a value (FILE)");
    }
  }
  EXPECT_NE(UsageText(kBuildA).find("--trace FILE"), std::string::npos);
}

TEST(OptionsTest, UsageErrorsSayWhatWasWrong) {
  EXPECT_EQ(Parse({"--bogus"}).error, "unknown option \"--bogus\"");
  EXPECT_EQ(Parse({"--simulate", "--port", "/dev/x"}).error,
            "--simulate and --port cannot be used together");
  // Five ports are one too many. Only the word "four" is looked for, so the rest of the message
  // may change without breaking this.
  EXPECT_NE(Parse({"--port", "1", "--port", "2", "--port", "3", "--port", "4", "--port", "5"})
                .error.find("four"),
            std::string::npos);
}

TEST(OptionsTest, HartIpPortsAndTheReplyTimeOut) {
  // A HART-IP address and a serial device may be named together; they share one list, in the order
  // given.
  const ParsedOptions mixed =
      Parse({"--port", "hartip://10.0.0.5/0/3", "--port", "/dev/ttyUSB0", "--reply-timeout=750"});
  ASSERT_EQ(mixed.action, OptionsAction::kRun) << mixed.error;
  EXPECT_EQ(Names(mixed.options.ports),
            (std::vector<std::string>{"hartip://10.0.0.5/0/3", "/dev/ttyUSB0"}));
  EXPECT_EQ(mixed.options.replyTimeoutMs, 750u);
  // Without the option the time-out is 3000 ms.
  EXPECT_EQ(Parse({}).options.replyTimeoutMs, 3000u);
  // What is wrong with a port name is said, whatever follows it.
  EXPECT_EQ(Parse({"--port", "hartip://10.0.0.5:0", "--port", "hartip://x"}).error,
            "--port \"hartip://10.0.0.5:0\": the port number must be 1 to 65535: 0");
  EXPECT_EQ(Parse({"--port=hartip+udp://[::1/0/3"}).error,
            "--port \"hartip+udp://[::1/0/3\": an IPv6 address needs its closing bracket");
  // 99 and 60001 are refused for their size, "1e3" although it would be 1000 in exponent form, and
  // the empty string although an argument is present.
  for (const char* bad : {"99", "60001", "1e3", "-5", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Parse({"--reply-timeout", bad}).action, OptionsAction::kUsageError);
  }
  EXPECT_NE(UsageText(kBuildA).find("--reply-timeout MS"), std::string::npos);
}

TEST(OptionsTest, VersionAndUsageNameTheProgram) {
  EXPECT_EQ(VersionText(kBuildA), "hartmenu-a 4.3\n");
  EXPECT_EQ(VersionText(kBuildB), "hartmenu-b 4.3\n");
  const std::string usage = UsageText(kBuildB);
  // Searching backwards from position 0 can match only at the very start, so 0 means the text
  // begins with this usage line.
  EXPECT_EQ(usage.rfind("Usage: hartmenu-b", 0), 0u);
  for (const char* option : {"--port PATH", "--simulate", "--help", "--version"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// Ports named in the options win over those found on the machine, and at most four of the
// machine's are offered.
TEST(OptionsTest, DevicesOfferedComeFromTheOptionsOrTheMachine) {
  const std::vector<std::string> six{"/dev/ttyS0",   "/dev/ttyUSB0", "/dev/ttyUSB1",
                                     "/dev/ttyACM0", "/dev/ttyS1",   "/dev/ttyS2"};
  MasterOptions none;
  // The first four of the six are taken in the order given, without sorting: ttyACM0 still comes
  // after ttyUSB1.
  EXPECT_EQ(
      Names(DevicesToOffer(none, six)),
      (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"}));
  EXPECT_EQ(Names(DevicesToOffer(none, {"/dev/ttyUSB3"})),
            std::vector<std::string>{"/dev/ttyUSB3"});
  EXPECT_TRUE(DevicesToOffer(none, {}).empty());
  MasterOptions named;
  named.ports = Named({"/dev/pts/7"});
  // The named port replaces the machine's list: nothing from `six` fills the remaining places, and
  // the port need not be in `six`.
  EXPECT_EQ(Names(DevicesToOffer(named, six)), std::vector<std::string>{"/dev/pts/7"});
}

TEST(OptionsTest, BuildsDifferInTimingAndSearchPreambles) {
  // Addresses are compared, not values: each build must refer to the very line and timing objects
  // named here, and a copy with equal contents would fail.
  EXPECT_EQ(&kBuildA.line, &kBuildALine);
  EXPECT_EQ(&kBuildA.line.timing, &kBuildATiming);
  EXPECT_EQ(kBuildA.line.searchPreambles, 20);
  EXPECT_EQ(&kBuildB.line, &kBuildBLine);
  EXPECT_EQ(&kBuildB.line.timing, &kBuildBTiming);
  EXPECT_EQ(kBuildB.line.searchPreambles, 5);
}

}  // namespace
}  // namespace hart
