// hartctl's completion for bash, run in bash as bash-completion runs it:
// the commands, the options of each and the fields of set are those of the
// program's rows and its --help; the ports are those `hartctl ports` lists,
// and sim.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hartctl/fields.h"
#include "hartctl/options.h"
#include "hartctl/subcommands.h"
#include "tests/support/child_process.h"

namespace hart::ctl {
namespace {

using Words = std::set<std::string>;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Single quotes for the shell.
std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What completing the last of `words` (the program first) offers.
Words Complete(const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& word : words) array += Quoted(word) + " ";
  const std::string script = "source " + Quoted(HARTCTL_COMPLETION) + " && COMP_WORDS=(" + array +
                             ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                             " && _hartctl && printf '%s\\n' \"${COMPREPLY[@]}\"";
  hart::test::Child bash({"/bin/bash", "--norc", "-c", script}, true);
  EXPECT_TRUE(bash.Started());
  const std::string out = bash.ReadAll();
  const std::string err = bash.ReadAllErrors();
  EXPECT_EQ(bash.Wait(), 0) << err;
  EXPECT_EQ(err, "");
  Words offered;
  for (const std::string& line : Lines(out)) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

// The options --help lists before "Command options:", with whether each
// takes a value: "  -p, --port PORT   ...", "      --wide   ...".
struct HelpOption {
  std::string name, shortName;
  bool value;
};
std::vector<HelpOption> GlobalOptions() {
  std::vector<HelpOption> options;
  const std::regex row(R"(^  (?:(-[a-z]), |    )(--[a-z-]+)( [^ ]+)?(  |$))");
  for (const std::string& line : Lines(HartctlUsage())) {
    if (line == "Command options:") break;
    std::smatch m;
    if (std::regex_search(line, m, row)) options.push_back({m[2], m[1], m[3].matched});
  }
  options.push_back({"--help", "-h", false});
  options.push_back({"--version", "", false});
  return options;
}

Words CommandNames() {
  Words names;
  for (const Subcommand& command : Subcommands()) names.insert(command.name);
  return names;
}

TEST(CompletionTest, CommandsAfterTheGlobalOptions) {
  EXPECT_EQ(Complete({HARTCTL_PATH, ""}), CommandNames());
  EXPECT_EQ(Complete({HARTCTL_PATH, "s"}), (Words{"scan", "set"}));
  // An option's value is no command: the command still comes after it.
  for (const HelpOption& option : GlobalOptions()) {
    SCOPED_TRACE(option.name);
    const std::vector<std::string> before = option.value
                                                ? std::vector<std::string>{option.name, "x"}
                                                : std::vector<std::string>{option.name};
    std::vector<std::string> words{HARTCTL_PATH};
    words.insert(words.end(), before.begin(), before.end());
    words.push_back("");
    EXPECT_EQ(Complete(words), CommandNames());
  }
  EXPECT_EQ(Complete({HARTCTL_PATH, "--port", "=", "sim", ""}), CommandNames());
}

// Each command's own options beside the global ones, and no other
// command's.
TEST(CompletionTest, TheOptionsOfEachCommand) {
  const std::vector<HelpOption> globals = GlobalOptions();
  ASSERT_GT(globals.size(), 8u);
  for (const Subcommand& command : Subcommands()) {
    SCOPED_TRACE(command.name);
    Words expected;
    for (const HelpOption& option : globals) {
      expected.insert(option.name);
      if (!option.shortName.empty()) expected.insert(option.shortName);
    }
    for (const CommandOption* option : command.options) expected.insert(option->name);
    EXPECT_EQ(Complete({HARTCTL_PATH, "-p", "sim", command.name, "-"}), expected);
    // A command option's value is no argument either.
    for (const CommandOption* option : command.options) {
      if (option->valueName == nullptr) continue;
      EXPECT_EQ(Complete({HARTCTL_PATH, command.name, option->name, "1", "--dry"}),
                std::string(command.name) == "set" ? Words{"--dry-run"} : Words{});
    }
  }
}

// --port: the devices and by-id names of `hartctl ports`, and sim.
TEST(CompletionTest, PortsFromThePortsList) {
  hart::test::Child ports({HARTCTL_PATH, "--csv", "ports"}, true);
  ASSERT_TRUE(ports.Started());
  const std::vector<std::string> rows = Lines(ports.ReadAll());
  ASSERT_EQ(ports.Wait(), 0);
  ASSERT_FALSE(rows.empty());
  Words expected{"sim"};
  for (size_t i = 1; i < rows.size(); ++i) {
    std::istringstream cells(rows[i]);
    std::string device, byId;
    std::getline(cells, device, ',');
    std::getline(cells, byId, ',');
    expected.insert(device);
    if (!byId.empty()) expected.insert(byId);
  }
  EXPECT_EQ(Complete({HARTCTL_PATH, "--port", ""}), expected);
  EXPECT_EQ(Complete({HARTCTL_PATH, "-p", ""}), expected);
  EXPECT_EQ(Complete({HARTCTL_PATH, "--port", "=", ""}), expected);
  EXPECT_EQ(Complete({HARTCTL_PATH, "scan", "--port", "si"}), Words{"sim"});
  EXPECT_EQ(Complete({HARTCTL_PATH, "--timing", ""}), (Words{"a", "b"}));
}

// set: after the target, the fields, each once.
TEST(CompletionTest, TheFieldsOfSet) {
  Words fields;
  for (const SettableField& field : SettableFields()) fields.insert(std::string(field.name) + "=");
  EXPECT_EQ(Complete({HARTCTL_PATH, "-p", "sim", "set", "0", ""}), fields);
  Words rest = fields;
  rest.erase("tag=");
  rest.erase("damping_s=");
  EXPECT_EQ(Complete({HARTCTL_PATH, "set", "0", "tag=A", "--dry-run", "damping_s=2", ""}), rest);
  EXPECT_EQ(Complete({HARTCTL_PATH, "set", "0", "l"}), (Words{"long_tag=", "lower_range_value="}));
  // The target comes first, and nothing knows it.
  EXPECT_EQ(Complete({HARTCTL_PATH, "set", ""}), Words{});
  EXPECT_EQ(Complete({HARTCTL_PATH, "read", ""}), Words{});
}

}  // namespace
}  // namespace hart::ctl
