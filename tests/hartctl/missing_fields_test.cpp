// What an instrument cannot give is missing, not a failure: instruments
// that answer a command with Command Not Implemented (64), or do not have it
// at their revision, give records of info, read, watch and scan that are
// whole but for that command's fields (null in JSON, empty in CSV, "-" in
// the table), with status 0. A watch asks no instrument again for a command
// it refused, and says once when its readings outlast the interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "simulated_instruments/instrument.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/hartctl/record_readers.h"

namespace hart::ctl {
namespace {

using testing::CsvRows;
using testing::HartctlRig;
using testing::IsNull;
using testing::JsonLines;
using testing::JsonObject;
using testing::JsonValue;

bool Has(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  return it != o.end() && it->second.kind != JsonValue::Kind::kNull;
}

int TimesHeard(const sim::Instrument& instrument, int command) {
  const auto& heard = instrument.Heard();
  return static_cast<int>(std::count_if(heard.begin(), heard.end(),
                                        [command](const auto& h) { return h.command == command; }));
}

// One instrument at polling address 0 of `revision`, refusing `refused`.
std::vector<sim::InstrumentConfig> Refusing(uint8_t revision, std::vector<uint8_t> refused) {
  sim::InstrumentConfig k = sim::DefaultLoop()[0];
  k.universalRevision = revision;
  k.longTag = revision >= 6 ? "PRESSURE 301" : "";
  k.pvAmplitude = 0;
  k.refusedCommands = std::move(refused);
  return {k};
}

struct Case {
  const char* what;
  uint8_t revision;
  std::vector<uint8_t> refused;
  std::vector<const char*> infoNull;  // null in info's record
  std::vector<const char*> readNull;  // null in read's and watch's
  std::vector<const char*> scanNull;  // null in scan's
};

const Case kCases[] = {
    {"revision 7 refusing 9", 7, {9}, {}, {"dv0_value", "dv3_status"}, {}},
    {"revision 7 refusing 20", 7, {20}, {"long_tag"}, {}, {"long_tag"}},
    {"revision 7 refusing 48", 7, {48}, {"additional_status"}, {}, {}},
    {"revision 6 refusing 12", 6, {12}, {"message"}, {}, {}},
    {"revision 6 refusing 13", 6, {13}, {"tag", "descriptor", "date"}, {}, {"tag"}},
    {"revision 7 refusing 15 and 16",
     7,
     {15, 16},
     {"range_unit", "upper_range_value", "damping_s", "final_assembly_number"},
     {},
     {}},
    {"revision 7 refusing 9, 12, 13, 20 and 48",
     7,
     {9, 12, 13, 20, 48},
     {"message", "tag", "long_tag", "additional_status"},
     {"dv0_value"},
     {"tag", "long_tag"}},
    // Revision 5 has neither 9 nor 20, and is not asked for them.
    {"revision 5, which has no 9 or 20", 5, {}, {"long_tag"}, {"dv0_value"}, {"long_tag"}},
};

TEST(MissingFieldsTest, RecordsWholeWithNullsAndStatusZero) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    HartctlRig rig(Refusing(c.revision, c.refused));

    const testing::Outcome info = rig.Run({"--port", "sim", "--json", "info", "0"});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "");
    auto records = JsonLines(info.out);
    ASSERT_EQ(records.size(), 1u);
    for (const char* field : c.infoNull) EXPECT_TRUE(IsNull(records[0], field)) << field;
    // The rest of the record is there.
    for (const char* field : {"long_address", "universal_revision", "device_status"}) {
      EXPECT_TRUE(Has(records[0], field)) << field;
    }
    for (const char* field : {"tag", "message", "range_unit", "final_assembly_number"}) {
      if (std::find_if(c.infoNull.begin(), c.infoNull.end(), [field](const char* n) {
            return std::string(n) == field;
          }) == c.infoNull.end()) {
        EXPECT_TRUE(Has(records[0], field)) << field;
      }
    }

    const testing::Outcome read = rig.Run({"--port", "sim", "--json", "read", "0"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.err, "");
    records = JsonLines(read.out);
    ASSERT_EQ(records.size(), 1u);
    for (const char* field : c.readNull) EXPECT_TRUE(IsNull(records[0], field)) << field;
    EXPECT_EQ(records[0].at("pv").text, "50");
    EXPECT_EQ(records[0].at("ok").text, "true");
    EXPECT_TRUE(IsNull(records[0], "error"));

    const testing::Outcome watch =
        rig.Run({"--port", "sim", "--json", "watch", "0", "--interval", "2", "--count", "3"});
    EXPECT_EQ(watch.status, 0);
    EXPECT_EQ(watch.err, "");
    records = JsonLines(watch.out);
    ASSERT_EQ(records.size(), 3u);
    for (const JsonObject& r : records) {
      for (const char* field : c.readNull) EXPECT_TRUE(IsNull(r, field)) << field;
      EXPECT_EQ(r.at("ok").text, "true");
      EXPECT_EQ(r.at("pv").text, "50");
    }

    const testing::Outcome scan = rig.Run({"--port", "sim", "--json", "scan"});
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(scan.err, "");
    records = JsonLines(scan.out);
    ASSERT_EQ(records.size(), 1u);
    for (const char* field : c.scanNull) EXPECT_TRUE(IsNull(records[0], field)) << field;
    EXPECT_TRUE(Has(records[0], "long_address"));
  }
}

TEST(MissingFieldsTest, EmptyInCsvAndADashInTheTable) {
  HartctlRig rig(Refusing(7, {12, 20}));
  const testing::Outcome csv = rig.Run({"--port", "sim", "--csv", "info", "0"});
  EXPECT_EQ(csv.status, 0);
  const auto rows = CsvRows(csv.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("message"), "");
  EXPECT_EQ(rows[0].at("long_tag"), "");
  EXPECT_EQ(rows[0].at("tag"), "PT-101");

  // info's table is one field a line.
  const testing::Outcome table = rig.Run({"--port", "sim", "info", "0"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("\nmessage  "), std::string::npos) << table.out;
  const size_t message = table.out.find("\nmessage");
  const size_t end = table.out.find('\n', message + 1);
  const std::string line = table.out.substr(message + 1, end - message - 1);
  EXPECT_EQ(line.back(), '-') << line;
  EXPECT_EQ(line.find_first_not_of(' ', std::string("message").size()), line.size() - 1) << line;
}

TEST(MissingFieldsTest, AnErrorOtherThanNotImplementedIsStillAFailure) {
  // Busy is no answer about what the instrument has: the read failed.
  std::vector<sim::InstrumentConfig> loop = Refusing(7, {});
  loop[0].busyAnswers = 1000;
  loop[0].busyCommand = 12;
  HartctlRig rig(loop);
  const testing::Outcome info = rig.Run({"--port", "sim", "--json", "info", "0"});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.err, "hartctl: 0 on sim: no data from command 12\n");
  const auto records = JsonLines(info.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(IsNull(records[0], "message"));
  EXPECT_TRUE(Has(records[0], "tag"));
}

TEST(MissingFieldsTest, ReadSaysWhetherItTookTheReadingLastInTheRecord) {
  HartctlRig rig(Refusing(7, {9}));
  const testing::Outcome ok = rig.Run({"--port", "sim", "--csv", "read", "0"});
  ASSERT_EQ(ok.status, 0);
  const std::string header = ok.out.substr(0, ok.out.find('\n'));
  EXPECT_EQ(header.substr(header.size() - std::string(",ok,error").size()), ",ok,error");
  EXPECT_EQ(CsvRows(ok.out)[0].at("ok"), "true");

  rig.alterReplies = [](std::vector<uint8_t>& reply) { testing::Recode(reply, 3, 64); };
  const testing::Outcome refused = rig.Run({"--port", "sim", "--json", "read", "0"});
  EXPECT_EQ(refused.status, 1);
  const auto records = JsonLines(refused.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("ok").text, "false");
  EXPECT_EQ(records[0].at("error").text, "command 3: Command Not Implemented (response code 64)");
}

TEST(MissingFieldsTest, WatchAsksNoInstrumentAgainForACommandItRefused) {
  HartctlRig rig(Refusing(7, {9}));
  const testing::Outcome o =
      rig.Run({"--port", "sim", "--json", "watch", "0", "--interval", "1", "--count", "5"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(JsonLines(o.out).size(), 5u);
  EXPECT_EQ(TimesHeard(rig.Loop().At(0), 3), 5);
  EXPECT_EQ(TimesHeard(rig.Loop().At(0), 9), 1);

  // One that does not refuse it is asked at every reading.
  HartctlRig has9(Refusing(7, {}));
  ASSERT_EQ(has9.Run({"--port", "sim", "watch", "0", "--interval", "2", "--count", "3"}).status, 0);
  EXPECT_EQ(TimesHeard(has9.Loop().At(0), 9), 3);
}

TEST(MissingFieldsTest, OneReadingASecondAt1200BaudWhenCommand9IsRefused) {
  // Build B's timing on the modem line: command 3 and command 9 together
  // take longer than a second, command 3 alone less.
  for (const char* timing : {"a", "b"}) {
    SCOPED_TRACE(timing);
    HartctlRig rig(Refusing(7, {9}));
    const testing::Outcome o = rig.Run({"--port", "sim", "--timing", timing, "--csv", "watch", "0",
                                        "--interval", "1", "--count", "6"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    const auto rows = CsvRows(o.out);
    ASSERT_EQ(rows.size(), 6u);
    // From the second reading on, one a second (the first, which also
    // learnt of command 9, may put the second a little behind).
    for (size_t i = 3; i < rows.size(); ++i) {
      const std::string& t = rows[i].at("time");
      const std::string& before = rows[i - 1].at("time");
      SCOPED_TRACE(before + " then " + t);
      EXPECT_EQ(t.substr(20), before.substr(20));  // the same milliseconds
      EXPECT_NE(t, before);
    }
  }
}

TEST(MissingFieldsTest, ReadingsLongerThanTheIntervalAreSaidOnce) {
  HartctlRig rig(Refusing(7, {}));
  const testing::Outcome o =
      rig.Run({"--port", "sim", "--json", "watch", "0", "--interval", "0.2", "--count", "4"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(JsonLines(o.out).size(), 4u);
  const std::string prefix = "hartctl: 0 on sim: a reading takes ";
  ASSERT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
  EXPECT_NE(o.err.find(" s, longer than the interval of 0.2 s asked for\n"), std::string::npos)
      << o.err;
  // Once.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace hart::ctl
