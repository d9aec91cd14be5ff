// The manual page writes down every command as --help shows it, and the
// schema of every record: each field of each record is named in its
// command's section.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hartctl/subcommands.h"
#include "reading/schemas.h"

namespace hart::ctl {
namespace {

std::string Manual() {
  std::ifstream in(HARTCTL_MANUAL);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of ".SS name" up to the next section or subsection, with the
// hyphens and underscores as the page's source writes them undone.
std::string Section(const std::string& manual, const std::string& name) {
  const size_t start = manual.find("\n.SS " + name + "\n");
  if (start == std::string::npos) return "";
  const size_t next = manual.find("\n.S", start + 1);
  std::string text = manual.substr(start, next - start);
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// A line of the page's source as it reads: the arguments of a font macro
// (.B, .BI, ...) joined as groff joins them, the font changes dropped, \-
// a hyphen.
std::string Rendered(const std::string& line) {
  std::string text = line;
  if (!line.empty() && line[0] == '.') {
    const size_t blank = line.find(' ');
    const std::string macro = line.substr(1, blank == std::string::npos ? blank : blank - 1);
    // .B and .I set their arguments apart; the others alternate two fonts
    // with nothing between the arguments.
    const std::string between = macro.size() == 1 ? " " : "";
    std::vector<std::string> args;
    bool quoted = false;
    bool inArg = false;
    for (size_t i = blank == std::string::npos ? line.size() : blank; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
        if (!inArg) args.emplace_back();
        inArg = quoted;
      } else if (c == ' ' && !quoted) {
        inArg = false;
      } else {
        if (!inArg) args.emplace_back();
        inArg = true;
        args.back() += c;
      }
    }
    text.clear();
    for (size_t i = 0; i < args.size(); ++i) text += (i > 0 ? between : "") + args[i];
  }
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// Each command of the page's COMMANDS: the first line of its entry, as it
// reads.
std::vector<std::string> WrittenCommands(const std::string& manual) {
  const size_t start = manual.find("\n.SH COMMANDS\n");
  const size_t end = manual.find("\n.SH ", start + 1);
  std::vector<std::string> commands;
  for (size_t at = manual.find("\n.TP\n", start); at < end; at = manual.find("\n.TP\n", at + 1)) {
    const size_t from = at + 5;
    commands.push_back(Rendered(manual.substr(from, manual.find('\n', from) - from)));
  }
  return commands;
}

// The page's COMMANDS list every command, with its arguments and options as
// --help shows them, and no other.
TEST(ManualTest, EveryCommandIsWrittenDownAsTheHelpShowsIt) {
  const std::string manual = Manual();
  ASSERT_FALSE(manual.empty()) << HARTCTL_MANUAL;
  std::vector<std::string> synopses;
  for (const Subcommand& command : Subcommands()) synopses.push_back(Synopsis(command));
  EXPECT_EQ(WrittenCommands(manual), synopses);
}

TEST(ManualTest, EveryFieldOfEveryRecordIsWrittenDown) {
  const std::string manual = Manual();
  ASSERT_FALSE(manual.empty()) << HARTCTL_MANUAL;
  for (const Subcommand& command : Subcommands()) {
    SCOPED_TRACE(command.name);
    const std::string section = Section(manual, command.name);
    ASSERT_FALSE(section.empty());
    for (const Schema* schema : command.records) {
      for (const Column& column : schema->columns) {
        std::string field = column.name;
        // watch carries the fields of read after its own.
        std::string where = section;
        if (std::string(command.name) == "watch") {
          bool own = false;
          for (const char* mine : {"time", "port", "target", "ok", "error"}) own |= field == mine;
          if (!own) where = Section(manual, "read");
        }
        // The device variables 1 to 3 are written as dv0's "and the same for
        // 1, 2 and 3".
        if (field.size() > 3 && field[0] == 'd' && field[1] == 'v' && field[2] != '0') {
          field[2] = '0';
        }
        EXPECT_NE(where.find(field), std::string::npos) << "field " << column.name;
      }
    }
  }
}

// info and read list their fields in the order the records carry them.
TEST(ManualTest, TheOrderWrittenDownIsTheRecordsOrder) {
  const std::string manual = Manual();
  for (const auto& [name, schema] :
       {std::pair<const char*, const Schema&>{"info", InfoSchema()}, {"read", ReadSchema()}}) {
    SCOPED_TRACE(name);
    const std::string section = Section(manual, name);
    const size_t order = section.find("In the order:");
    ASSERT_NE(order, std::string::npos);
    std::vector<std::string> listed;
    const std::regex item(R"(\n\.BR? ([a-z0-9_]+))");
    for (std::sregex_iterator it(section.begin() + static_cast<long>(order), section.end(), item),
         end;
         it != end; ++it) {
      listed.push_back((*it)[1]);
    }
    std::vector<std::string> expected;
    for (const Column& column : schema.columns) {
      const std::string field = column.name;
      if (field.rfind("dv", 0) == 0 && field[2] != '0') continue;
      expected.push_back(field);
    }
    EXPECT_EQ(listed, expected);
  }
}

}  // namespace
}  // namespace hart::ctl
