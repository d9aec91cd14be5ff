// The manual page writes down the schema of every record: each field of
// each record is named in its record's section.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "hartctl/schemas.h"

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

TEST(ManualTest, EveryFieldOfEveryRecordIsWrittenDown) {
  const std::string manual = Manual();
  ASSERT_FALSE(manual.empty()) << HARTCTL_MANUAL;
  const struct {
    const char* name;
    const Schema& schema;
  } records[] = {{"scan", ScanSchema()},    {"info", InfoSchema()}, {"read", ReadSchema()},
                 {"watch", WatchSchema()},  {"cmd", CmdSchema()},   {"io", IoSchema()},
                 {"listen", ListenSchema()}};
  for (const auto& record : records) {
    SCOPED_TRACE(record.name);
    const std::string section = Section(manual, record.name);
    ASSERT_FALSE(section.empty());
    for (const Column& column : record.schema.columns) {
      std::string field = column.name;
      // watch carries the fields of read after its own.
      std::string where = section;
      if (std::string(record.name) == "watch") {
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
