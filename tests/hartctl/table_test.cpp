// The table for people fits the terminal: each record's header at 80
// columns (and wider and narrower) keeps the columns its schema keeps first
// and no more than fit; with --wide, every column of the table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hartctl/records.h"
#include "hartctl/schemas.h"
#include "hartctl/subcommands.h"
#include "tests/hartctl/hartctl_rig.h"

namespace hart::ctl {
namespace {

std::string Header(const Schema& schema, size_t columns) {
  testing::StringOutput out;
  RecordWriter writer(Layout{Format::kTable, columns}, schema, out);
  writer.Finish(RecordWriter::kTableHeader);
  return out.Text();
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// How wide the table of `names` is, each column as wide as its schema
// makes it (the last one's blanks count, though the table leaves them out).
size_t NominalWidth(const Schema& schema, const std::set<std::string>& names) {
  size_t width = 0;
  for (const Column& column : schema.columns) {
    if (names.count(column.name) == 0) continue;
    if (width > 0) width += 2;
    width += std::max(std::string(column.name).size(), static_cast<size_t>(column.tableWidth));
  }
  return width;
}

TEST(TableTest, EveryRecordsHeaderFitsAndWideShowsEveryColumn) {
  for (const Subcommand& command : Subcommands()) {
    for (const Schema* schema : command.records) {
      if (schema->vertical) continue;  // one field a line
      SCOPED_TRACE(command.name);
      std::vector<std::string> tableColumns;
      for (const Column& column : schema->columns) {
        if (column.tableWidth > 0) tableColumns.emplace_back(column.name);
      }
      // Every column of the table is kept in one group, once.
      std::multiset<std::string> kept;
      for (const auto& group : schema->keep) {
        for (const char* name : group) kept.insert(name);
      }
      EXPECT_EQ(kept, std::multiset<std::string>(tableColumns.begin(), tableColumns.end()));

      EXPECT_EQ(Words(Header(*schema, kEveryColumn)), tableColumns);
      for (size_t width : {40u, 80u, 100u, 132u}) {
        SCOPED_TRACE(width);
        const std::string header = Header(*schema, width);
        ASSERT_FALSE(header.empty());
        EXPECT_LE(header.size() - 1, width) << header;
        // The columns shown are the first groups of the order of keeping,
        // in the record's order; the next group would not have fitted.
        const std::vector<std::string> shown = Words(header);
        std::set<std::string> expected;
        size_t groups = 0;
        while (groups < schema->keep.size() && expected.size() < shown.size()) {
          for (const char* name : schema->keep[groups]) expected.insert(name);
          ++groups;
        }
        EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), expected);
        std::vector<std::string> inOrder;
        for (const std::string& name : tableColumns) {
          if (expected.count(name) != 0) inOrder.push_back(name);
        }
        EXPECT_EQ(shown, inOrder);
        if (groups < schema->keep.size()) {
          std::set<std::string> more = expected;
          for (const char* name : schema->keep[groups]) more.insert(name);
          EXPECT_GT(NominalWidth(*schema, more), width);
        }
      }
    }
  }
}

// What a terminal of 80 columns shows of each record: what tells the rows
// apart and the main values.
TEST(TableTest, WhatEightyColumnsKeep) {
  struct Case {
    const Schema& schema;
    const char* header;
  };
  const Case cases[] = {
      {ScanSchema(), "address  long_address  manufacturer      device_type  device_id  tag"},
      {ReadSchema(), "target    response_code  pv          pv_unit      loop_current_ma"},
      {WatchSchema(),
       "time                      target    pv          pv_unit      loop_current_ma"},
      {IoSchema(), "index  card  channel  device_type  device_id  tag"},
      {ListenSchema(), "time                      kind     address  command  decoded"},
      {SetSchema(),
       "target    field                  old           new           read_back     ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(Header(c.schema, kNoTerminalColumns), std::string(c.header) + "\n");
  }
}

// The program's own: 80 columns where there is no terminal, the width it
// is given, every column with --wide; JSON and CSV whatever the width.
TEST(TableTest, TheTableOfARunFitsItsWidth) {
  for (size_t width : {size_t{80}, size_t{132}}) {
    SCOPED_TRACE(width);
    testing::HartctlRig rig;
    rig.tableColumns = width;
    const testing::Outcome o = rig.Run({"--port", "sim", "watch", "0", "1", "--count", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    for (size_t start = 0, end; start < o.out.size(); start = end + 1) {
      end = o.out.find('\n', start);
      EXPECT_LE(end - start, width) << o.out.substr(start, end - start);
    }
  }
  testing::HartctlRig rig;
  const testing::Outcome wide = rig.Run({"--port", "sim", "--wide", "read", "1"});
  EXPECT_EQ(Words(wide.out.substr(0, wide.out.find('\n'))).back(), "qv_unit");
  const testing::Outcome csv = rig.Run({"--port", "sim", "--csv", "read", "1"});
  EXPECT_NE(csv.out.find(",dv3_unit_code,ok,error\n"), std::string::npos);
}

}  // namespace
}  // namespace hart::ctl
