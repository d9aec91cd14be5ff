// The rows of the subcommands are sound: every row can be reached by its
// name, runs something and writes a record; its options are in --help and
// are taken by it and refused by every other command.
#include "hartctl/subcommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "hartctl/options.h"

namespace hart::ctl {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SubcommandsTest, EveryRowIsWholeAndFoundByItsName) {
  std::set<std::string> names;
  for (const Subcommand& command : Subcommands()) {
    SCOPED_TRACE(command.name);
    EXPECT_TRUE(names.insert(command.name).second) << "two rows share the name";
    EXPECT_EQ(FindSubcommand(command.name), &command);
    EXPECT_FALSE(command.help.empty());
    EXPECT_FALSE(command.records.empty());
    for (const Schema* schema : command.records) EXPECT_NE(schema, nullptr);
    EXPECT_TRUE(std::visit([](auto run) { return run != nullptr; }, command.run));
    const CommandArguments& args = command.arguments;
    EXPECT_LE(args.least, args.most);
    // Arguments it takes are read, and a missing one is said.
    EXPECT_EQ(args.most > 0, args.read != nullptr);
    EXPECT_EQ(args.least > 0, *args.needs != '\0');
    for (const CommandOption* option : command.options) {
      EXPECT_NE(option->read, nullptr) << option->name;
    }
  }
}

// An option that shares a name with a global option or with another
// command's would never be reached: the parser takes the first of the name.
TEST(SubcommandsTest, EveryOptionStandsOnceInTheHelp) {
  const std::string usage = HartctlUsage();
  for (const CommandOption* option : CommandOptions()) {
    SCOPED_TRACE(option->name);
    EXPECT_EQ(Count(usage, "\n      " + std::string(option->name) + " "), 1u);
  }
  // Each command in the list of commands, its help beside or under it.
  for (const Subcommand& command : Subcommands()) {
    SCOPED_TRACE(command.name);
    const std::string line = "\n  " + Synopsis(command);
    const size_t at = usage.find(line);
    ASSERT_NE(at, std::string::npos) << usage;
    const size_t help = usage.find_first_not_of(" \n", at + line.size());
    EXPECT_EQ(usage.substr(help, command.help.front().size()), command.help.front());
  }
}

// What the belongs check says: each command takes its own options and
// refuses the others', whatever its arguments.
TEST(SubcommandsTest, AnOptionIsTakenByItsCommandsOnly) {
  for (const Subcommand& command : Subcommands()) {
    for (const CommandOption* option : CommandOptions()) {
      SCOPED_TRACE(std::string(command.name) + " " + option->name);
      const std::vector<const char*> argv = {"hartctl",    "--port",     "sim",
                                             command.name, option->name, "1"};
      Options options;
      const cli::ParseResult result =
          ParseHartctlOptions(static_cast<int>(argv.size()), argv.data(), options);
      const bool refused = result.error.find(" belongs to ") != std::string::npos;
      EXPECT_EQ(refused, !command.Takes(option)) << result.error;
      if (refused) {
        const std::string end = ", not to " + std::string(command.name);
        EXPECT_EQ(
            result.error.substr(result.error.size() - std::min(end.size(), result.error.size())),
            end);
      }
    }
  }
}

}  // namespace
}  // namespace hart::ctl
