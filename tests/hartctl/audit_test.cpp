// audit: a HART-IP server's audit log as records, against the simulator's
// server in-process (the sessions made before, their flags and counts, in
// the table, JSON and CSV), against a server that keeps none, and against
// answers whose bodies do not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hartip_v2.h"
#include "reading/schemas.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/hartctl/record_readers.h"
#include "tests/support/needs.h"

namespace hart::ctl {
namespace {

using testing::CsvHeader;
using testing::CsvRows;
using testing::HartctlRig;
using testing::JsonLines;
using testing::JsonValue;

// Each Run makes a session of its own on the one in-process server, so the log grows by one record
// per run and the order of the runs fixes the indexes: the read is record 0, the set record 1 and
// the JSON audit itself record 2.
TEST(AuditTest, TheSessionsMadeBeforeInJsonCsvAndTheTable) {
  HART_SKIP_WITHOUT("loopback");
  HartctlRig rig;
  sim::HartIpServerOptions options;
  // The base is in microseconds and the option in seconds. Pinning the server's clock is what lets
  // the start time below be compared as fixed text.
  options.wallTimeAtOpenS = testing::kWallBaseUs / 1'000'000;
  hart::testing::LoopbackServer& server = rig.AddServer(sim::DefaultLoop(), options);
  const std::string url = server.Url(false);
  ASSERT_EQ(rig.Run({"--port", url, "read", "0"}).status, 0);
  const testing::Outcome set = rig.Run({"--port", url, "set", "0", "damping_s=2"});
  ASSERT_EQ(set.status, 0) << set.err;

  const testing::Outcome json = rig.Run({"--port", url, "--json", "audit"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto records = JsonLines(json.out);
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].at("port").text, url);
    EXPECT_EQ(records[i].at("record").text, std::to_string(i));
    EXPECT_EQ(records[i].at("client").text, "127.0.0.1");
    EXPECT_EQ(records[i].at("server_port").text, std::to_string(server.Port()));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The last digit of the seconds is left open, as the sessions connect a little after the
    // server's start.
    EXPECT_EQ(records[i].at("connected").text.rfind("2026-12-24T12:00:0", 0), 0u)
        << records[i].at("connected").text;
    EXPECT_EQ(records[i].at("server_start").text, "2026-12-24T12:00:00.000Z");
    // This count belongs to the server and not to one session, so the same 3 stands in each
    // record.
    EXPECT_EQ(records[i].at("sessions_since_start").text, "3");
    EXPECT_NE(records[i].at("requests").text, "0");
  }
  EXPECT_EQ(records[0].at("flags").list, (std::vector<std::string>{"insecure"}));
  EXPECT_EQ(records[0].at("open").text, "false");
  EXPECT_EQ(records[1].at("flags").list, (std::vector<std::string>{"writes made", "insecure"}));
  EXPECT_EQ(records[1].at("status_flags").text,
            std::to_string(hartip::kSessionWritesMade | hartip::kSessionInsecure));
  // The one field set raises the change counter by one. The two ends are compared with each other,
  // so the test does not depend on where the counter starts.
  EXPECT_EQ(std::stoi(records[1].at("config_changes_at_end").text),
            std::stoi(records[1].at("config_changes_at_start").text) + 1);
  EXPECT_EQ(records[1].at("requests").text, records[1].at("responses").text);
  // The audit's own session, still open while it reads.
  EXPECT_EQ(records[2].at("open").text, "true");
  EXPECT_EQ(records[2].at("disconnected").kind, JsonValue::Kind::kNull);

  const testing::Outcome csv = rig.Run({"--port", url, "--csv", "audit"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::vector<std::string> columns;
  // The expected header comes from the schema, so names and order must both agree with it.
  for (const Column& column : AuditSchema().columns) columns.push_back(column.name);
  EXPECT_EQ(CsvHeader(csv.out), columns);
  const auto rows = CsvRows(csv.out);
  // The CSV run is a fourth session: row 2 is the JSON audit seen again, row 3 the run that reads.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].at("open"), "false");  // the JSON audit's, closed by now
  EXPECT_EQ(rows[3].at("open"), "true");

  const testing::Outcome table = rig.Run({"--port", url, "audit"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The table joins the flags with a blank where JSON gives a list.
  EXPECT_NE(table.out.find("writes made insecure"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.rfind("record", 0), 0u) << table.out;
}

TEST(AuditTest, ServersWithoutALogAndAnswersThatDoNotRead) {
  // The answer's head, and one record of `size` bytes where it has one.
  auto body = [](size_t heads, uint8_t count, uint16_t size, size_t recordBytes) {
    std::vector<uint8_t> b(heads + recordBytes, 0);
    // A head cut to 25 bytes has no b[25], so the count and size are written only when the whole
    // head is there.
    if (heads >= hartip::kAuditLogHeadSize) {
      b[23] = count;
      // The record size goes in high byte first: 200 gives 0 in b[24] and 200 in b[25].
      b[24] = static_cast<uint8_t>(size >> 8);
      b[25] = static_cast<uint8_t>(size);
    }
    return b;
  };
  struct Case {
    const char* name;
    hartip::MessageType type;
    std::vector<uint8_t> body;
    const char* error;  // "" : it reads
  };
  // Each bad body breaks one rule. A record of 57 bytes is wholly there, so only its size can be
  // refused; one of 58 with 57 present ends at byte 83 where 84 are needed; two of 58 need 142
  // bytes and find 84. A record of 200 bytes must read, its extra bytes being no mistake.
  const std::vector<Case> cases = {
      {"a NAK", hartip::MessageType::kNak, {}, "the server refused it, status 64: not implemented"},
      {"an empty body", hartip::MessageType::kResponse, {}, "audit log shorter than its 26 bytes"},
      {"a head cut short", hartip::MessageType::kResponse, body(25, 0, 0, 0),
       "audit log shorter than its 26 bytes"},
      {"records of 57 bytes", hartip::MessageType::kResponse, body(26, 1, 57, 57),
       "audit log record size under 58 bytes"},
      {"a record cut short", hartip::MessageType::kResponse, body(26, 1, 58, 57),
       "audit log records past the body's end"},
      {"two records said, one there", hartip::MessageType::kResponse, body(26, 2, 58, 58),
       "audit log records past the body's end"},
      {"no records", hartip::MessageType::kResponse, body(26, 0, 58, 0), ""},
      {"records larger than known", hartip::MessageType::kResponse, body(26, 1, 200, 200), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HartctlRig rig;
    hart::testing::ScriptedPeer& peer = rig.AddScriptedServer();
    int answered = 0;
    peer.meddle = [&](const hartip::Header& request, hart::testing::ScriptedPeer::Outgoing answer) {
      // Other messages keep the peer's own answer, so the session still opens normally and only
      // the audit answer is replaced.
      if (request.id != hartip::MessageId::kReadAuditLog) return std::vector{answer};
      // A log of one record is all there is: the second request gets none.
      std::vector<uint8_t> b = ++answered == 1 ? c.body : body(26, 0, 58, 0);
      hartip::Header h;
      h.type = c.type;
      h.id = request.id;
      h.sequence = request.sequence;
      h.status = c.type == hartip::MessageType::kNak ? hartip::kStatusNotImplemented : 0;
      answer.bytes = hartip::EncodeMessage(h, b.data(), b.size());
      return std::vector{answer};
    };
    const testing::Outcome o = rig.Run({"--port", "hartip://127.0.0.1", "--json", "audit"});
    if (*c.error == '\0') {
      EXPECT_EQ(o.status, 0) << o.err;
      continue;
    }
    // Status 1 is a failure while running, unlike the 2 of a usage error.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(std::string("hartip://127.0.0.1: Read Audit Log: ") + ""),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
  }
}

TEST(AuditTest, OnlyOnHartIpPorts) {
  HartctlRig rig;
  const testing::Outcome o = rig.Run({"--port", "sim", "audit"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("audit reads a HART-IP server's audit log (hartip://HOST); sim is not one"),
            std::string::npos)
      << o.err;
}

}  // namespace
}  // namespace hart::ctl
