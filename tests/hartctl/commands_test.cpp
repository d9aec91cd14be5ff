// scan, info, read and cmd against the simulated loop on a virtual clock:
// their records field by field in JSON and CSV, what the instruments
// received, and the exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "link/fixed_current.h"
#include "platform/signals.h"
#include "simulated_instruments/instrument.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/hartctl/record_readers.h"
#include "tests/link/line_fixture.h"
#include "tests/support/needs.h"

namespace hart::ctl {
namespace {

using testing::CsvRows;
using testing::HartctlRig;
using testing::IsNull;
using testing::JsonLines;
using testing::JsonObject;
using testing::JsonValue;

std::string Str(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  EXPECT_NE(it, o.end()) << key;
  if (it == o.end()) return "<missing>";
  EXPECT_EQ(it->second.kind, JsonValue::Kind::kString) << key;
  return it->second.text;
}
std::string Num(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  EXPECT_NE(it, o.end()) << key;
  if (it == o.end()) return "<missing>";
  EXPECT_EQ(it->second.kind, JsonValue::Kind::kNumber) << key;
  return it->second.text;
}

// A loop whose first instrument's tag holds a quote and a comma, and a
// revision 7 instrument with a long tag, at polling addresses 0 and 5.
std::vector<sim::InstrumentConfig> QuotedLoop() {
  std::vector<sim::InstrumentConfig> loop = sim::DefaultLoop();
  loop[0].tag = "A\"B,C 1";
  loop[0].pvAmplitude = 0;
  loop[1].pollingAddress = 5;
  loop[1].longTag = "REACTOR 2 \"OUTLET\", EAST";
  loop[1].pvAmplitude = 0;
  return loop;
}

TEST(ScanTest, RecordsFieldByFieldInJsonAndCsv) {
  HartctlRig rig(QuotedLoop());
  const testing::Outcome json = rig.Run({"--port", "sim", "--json", "scan"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const std::vector<JsonObject> records = JsonLines(json.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(rig.LastFlushes(), 2);
  EXPECT_EQ(Num(records[0], "address"), "0");
  EXPECT_EQ(Str(records[0], "long_address"), "2605010203");
  EXPECT_EQ(Num(records[0], "manufacturer_id"), "38");
  EXPECT_EQ(Str(records[0], "manufacturer"), "Rosemount");
  EXPECT_EQ(Num(records[0], "device_type"), "5");
  EXPECT_EQ(Str(records[0], "device_id"), "010203");
  EXPECT_EQ(Num(records[0], "universal_revision"), "5");
  EXPECT_EQ(Str(records[0], "tag"), "A\"B,C 1");
  EXPECT_TRUE(IsNull(records[0], "long_tag"));  // revision 5 has none
  EXPECT_EQ(Num(records[1], "address"), "5");
  EXPECT_EQ(Str(records[1], "long_address"), "1122000102");
  EXPECT_EQ(Num(records[1], "universal_revision"), "7");
  EXPECT_EQ(Str(records[1], "tag"), "TT-202");
  EXPECT_EQ(Str(records[1], "long_tag"), "REACTOR 2 \"OUTLET\", EAST");

  HartctlRig again(QuotedLoop());
  const testing::Outcome csv = again.Run({"--port", "sim", "--csv", "scan"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
            "port,address,long_address,manufacturer_id,manufacturer,device_type,device_id,"
            "universal_revision,device_revision,software_revision,hardware_revision,preambles,"
            "flags,tag,long_tag");
  const auto rows = CsvRows(csv.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("tag"), "A\"B,C 1");
  EXPECT_EQ(rows[0].at("long_tag"), "");
  EXPECT_EQ(rows[1].at("long_tag"), "REACTOR 2 \"OUTLET\", EAST");
  EXPECT_EQ(rows[1].at("address"), "5");
  EXPECT_EQ(rows[1].at("manufacturer"), "Endress&Hauser");
}

// Progress goes to standard error on a terminal only, and is wiped when
// the scan is done; standard output carries records alone.
TEST(ScanTest, ProgressOnATerminalOnlyAndWiped) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    HartctlRig rig;
    rig.errIsTerminal = terminal;
    const testing::Outcome o = rig.Run({"--port", "sim", "--range", "0-2", "scan"});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find('\r'), std::string::npos);
    if (!terminal) {
      EXPECT_EQ(o.err, "");
      continue;
    }
    EXPECT_NE(o.err.find("address 2 (0-2), 2 found"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - 4), "\r\x1b[K");
  }
}

TEST(ScanTest, RangeUpTo63AndNoneFound) {
  std::vector<sim::InstrumentConfig> loop = sim::DefaultLoop();
  loop[1].pollingAddress = 63;  // revision 7
  HartctlRig rig(loop);
  const testing::Outcome o = rig.Run({"--port", "sim", "--json", "--range", "60-63", "scan"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Num(records[0], "address"), "63");
  // Each address was polled with command 0 up to three times.
  EXPECT_EQ(rig.Loop().At(1).Heard().front().command, 0);

  const testing::Outcome none = rig.Run({"--port", "sim", "--csv", "--range", "20-21", "scan"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "hartctl: sim: no instrument answered at polling addresses 20 to 21\n");
  // A CSV reader still gets its header.
  EXPECT_EQ(none.out.substr(0, 13), "port,address,");
}

TEST(InfoTest, EverythingTheCharacteristicsShowAndMore) {
  HartctlRig rig(QuotedLoop());
  rig.Loop().At(1).Live().deviceSpecificStatus[0] = 0x81;
  const testing::Outcome o = rig.Run({"--port", "sim", "--json", "info", "tt-202"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 1u);
  const JsonObject& r = records[0];
  // Found by its tag with command 11, so its polling address is not known.
  EXPECT_TRUE(IsNull(r, "address"));
  EXPECT_EQ(Str(r, "long_address"), "1122000102");
  EXPECT_EQ(Str(r, "tag"), "TT-202");
  EXPECT_EQ(Str(r, "descriptor"), "REACTOR TEMP");
  EXPECT_EQ(Str(r, "date"), "2001-11-21");
  EXPECT_EQ(Str(r, "message"), "SIMULATED TEMPERATURE XMTR");
  EXPECT_EQ(Num(r, "final_assembly_number"), "123456");
  EXPECT_EQ(Str(r, "range_unit"), "degC");
  EXPECT_EQ(Num(r, "upper_range_value"), "300");
  EXPECT_EQ(Num(r, "lower_range_value"), "0");
  EXPECT_EQ(Str(r, "transfer_function"), "LINEAR");
  EXPECT_EQ(Num(r, "damping_s"), "0.5");
  EXPECT_EQ(r.at("write_protected").text, "false");
  EXPECT_EQ(Num(r, "software_revision"), "7");
  EXPECT_EQ(Num(r, "hardware_revision"), "4");
  EXPECT_EQ(Num(r, "physical_signaling"), "0");
  EXPECT_EQ(Num(r, "configuration_change_counter"), "0");
  EXPECT_EQ(Str(r, "long_tag"), "REACTOR 2 \"OUTLET\", EAST");
  EXPECT_EQ(Str(r, "additional_status"), "8100000000000000000000000000");
  // Command 48 was the last read: "more status available" was cleared by it.
  EXPECT_EQ(r.at("device_status").kind, JsonValue::Kind::kList);
  EXPECT_EQ(r.at("device_status").list, std::vector<std::string>{});
  // What the instrument heard: the find at the broadcast address, then the
  // reads, each once.
  std::vector<int> commands;
  for (const sim::HeardRequest& h : rig.Loop().At(1).Heard()) commands.push_back(h.command);
  EXPECT_EQ(commands, (std::vector<int>{11, 13, 12, 16, 15, 20, 48}));
}

TEST(InfoTest, ATagFoundByAskingEachWhenNobodyAnswersTheFind) {
  // An older instrument that leaves command 11 unanswered: its tag is
  // compared after polling.
  std::vector<sim::InstrumentConfig> loop = QuotedLoop();
  loop[0].busyAnswers = 1000;
  loop[0].busyCommand = 11;  // busy is no answer to a find
  HartctlRig rig(loop);
  const testing::Outcome o = rig.Run({"--port", "sim", "--csv", "info", "A\"B,C 1"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto rows = CsvRows(o.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("tag"), "A\"B,C 1");
  EXPECT_EQ(rows[0].at("address"), "0");
  EXPECT_EQ(rows[0].at("date"), "1995-03-07");
  EXPECT_EQ(rows[0].at("long_tag"), "");

  const testing::Outcome absent = rig.Run({"--port", "sim", "info", "FT-999"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "hartctl: FT-999 on sim: no instrument has the tag\n");
  EXPECT_EQ(absent.out, "");
}

TEST(ReadTest, ProcessValuesAndDeviceVariablesByRevision) {
  HartctlRig rig(QuotedLoop());
  const testing::Outcome older = rig.Run({"--port", "sim", "--json", "read", "0"});
  ASSERT_EQ(older.status, 0) << older.err;
  auto records = JsonLines(older.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Num(records[0], "pv"), "50");
  EXPECT_EQ(Str(records[0], "pv_unit"), "kPA");
  EXPECT_EQ(Num(records[0], "loop_current_ma"), "12");
  EXPECT_EQ(Num(records[0], "sv"), "23.5");
  EXPECT_EQ(Str(records[0], "qv_unit"), "mA");
  // Revision 5: no command 9.
  EXPECT_TRUE(IsNull(records[0], "dv0_value"));

  const testing::Outcome newer = rig.Run({"--port", "sim", "--json", "read", "5"});
  ASSERT_EQ(newer.status, 0) << newer.err;
  records = JsonLines(newer.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Num(records[0], "pv"), "150");
  EXPECT_TRUE(IsNull(records[0], "tv"));  // two dynamic variables
  EXPECT_EQ(Num(records[0], "dv0_value"), "150");
  EXPECT_EQ(Str(records[0], "dv0_unit"), "degC");
  EXPECT_EQ(Str(records[0], "dv0_status"), "good");
  EXPECT_EQ(Str(records[0], "dv0_limit"), "not limited");
  EXPECT_EQ(Num(records[0], "dv3_value"), "12");
  EXPECT_EQ(Str(records[0], "dv3_unit"), "mA");
  EXPECT_EQ(rig.Loop().At(1).Heard().back().command, 9);
  EXPECT_EQ(rig.Loop().At(1).Heard().back().data, (std::vector<uint8_t>{0, 1, 2, 3}));

  const testing::Outcome missing = rig.Run({"--port", "sim", "read", "7"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "hartctl: 7 on sim: no instrument answered at polling address 7\n");
}

// What each response code of a command 3 reply that carries its data all
// the same gives: values only for success and the warnings; for an error
// or a communication error a record with the code and its words, no
// values, status 1, and why on standard error. The table shows the code.
TEST(ReadTest, ValuesOnlyFromAReplyThatMayCarryThem) {
  for (const testing::CodeCase& c : testing::kCodeCases) {
    SCOPED_TRACE(int{c.code});
    HartctlRig rig(QuotedLoop());
    rig.alterReplies = [&c](std::vector<uint8_t>& reply) { testing::Recode(reply, 3, c.code); };
    const testing::Outcome o = rig.Run({"--port", "sim", "--json", "read", "0"});
    EXPECT_EQ(o.status, c.values ? 0 : 1);
    const auto records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Num(records[0], "response_code"), std::to_string(c.code));
    EXPECT_EQ(Str(records[0], "response_text"), c.text);
    EXPECT_EQ(Str(records[0], "long_address"), "2605010203");
    if (c.values) {
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(Num(records[0], "pv"), "50");
      EXPECT_EQ(Num(records[0], "loop_current_ma"), "12");
      EXPECT_EQ(Str(records[0], "qv_unit"), "mA");
    } else {
      EXPECT_EQ(o.err, std::string("hartctl: 0 on sim: command 3: ") + c.text + " (response code " +
                           std::to_string(c.code) + ")\n");
      for (const char* field : {"pv", "pv_unit", "loop_current_ma", "sv", "sv_unit", "qv"}) {
        EXPECT_TRUE(IsNull(records[0], field)) << field;
      }
    }
    // A communication error's second status byte is no device status.
    EXPECT_EQ(IsNull(records[0], "device_status"), (c.code & 0x80) != 0);
  }
  // The table for people shows the response code beside the values.
  HartctlRig rig(QuotedLoop());
  rig.alterReplies = [](std::vector<uint8_t>& reply) { testing::Recode(reply, 3, 32); };
  const testing::Outcome table = rig.Run({"--port", "sim", "--wide", "read", "0"});
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(table.out,
            "target    response_code  pv          pv_unit      loop_current_ma  sv          "
            "sv_unit      tv          tv_unit      qv          qv_unit\n"
            "0         32             -           -            -                -           "
            "-            -           -            -           -\n");
}

// A HART-IP server whose command 3 answer is a short frame carrying, in its
// data, two preambles and a sound long reply with another primary variable:
// the body is not the one reply frame, so no value comes of it.
TEST(ReadTest, AHartIpReplyHidingAFrameInItsDataGivesNoValue) {
  for (const char* scheme : {"hartip", "hartip+udp"}) {
    SCOPED_TRACE(scheme);
    HartctlRig rig;
    hart::testing::ScriptedPeer& server = rig.AddScriptedServer();
    server.responder = [](const std::vector<uint8_t>& frame) {
      if (frame[0] == kShortRequestDelimiter) {
        return hart::testing::GoodReply(frame, 0, 0, {254, 0x26, 0x05, 5, 5, 1, 1, 1, 0, 1, 2, 3},
                                        0);
      }
      std::vector<uint8_t> variables(9, 0);
      FloatToWire(12.0f, variables.data());
      variables[4] = 12;
      FloatToWire(666.0f, variables.data() + 5);
      const std::vector<uint8_t> forged = hart::testing::GoodReply(frame, 0, 0, variables, 2);
      std::vector<uint8_t> shortFrame = {
          kShortReplyDelimiter, 0x80, 3, static_cast<uint8_t>(2 + forged.size()), 0, 0};
      shortFrame.insert(shortFrame.end(), forged.begin(), forged.end());
      shortFrame.push_back(ComputeChecksum(shortFrame.data(), shortFrame.size()));
      return shortFrame;
    };
    const std::string port = std::string(scheme) + "://127.0.0.1";
    const testing::Outcome o = rig.Run({"--port", port, "--json", "read", "0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.out.find("666"), std::string::npos);
    EXPECT_NE(o.err.find("hartctl: 0 on " + port + ": no valid reply to command 3"),
              std::string::npos)
        << o.err;
  }
}

// scan takes an instrument only from a command 0 reply that may carry its
// identity, and its tag only from a command 13 reply that may carry one.
TEST(ScanTest, IdentityAndTagOnlyFromRepliesThatMayCarryThem) {
  for (const testing::CodeCase& c : testing::kCodeCases) {
    SCOPED_TRACE(int{c.code});
    HartctlRig identity(QuotedLoop());
    identity.alterReplies = [&c](std::vector<uint8_t>& reply) {
      testing::Recode(reply, 0, c.code);
    };
    const testing::Outcome polled =
        identity.Run({"--port", "sim", "--json", "scan", "--range", "0-5"});
    EXPECT_EQ(polled.status, c.values ? 0 : 1);
    EXPECT_EQ(JsonLines(polled.out).size(), c.values ? 2u : 0u);

    HartctlRig tag(QuotedLoop());
    tag.alterReplies = [&c](std::vector<uint8_t>& reply) { testing::Recode(reply, 13, c.code); };
    const testing::Outcome named = tag.Run({"--port", "sim", "--json", "scan", "--range", "0-5"});
    EXPECT_EQ(named.status, 0) << named.err;
    const auto records = JsonLines(named.out);
    ASSERT_EQ(records.size(), 2u);
    if (c.values) {
      EXPECT_EQ(Str(records[0], "tag"), "A\"B,C 1");
    } else {
      EXPECT_TRUE(IsNull(records[0], "tag"));
    }
  }
}

TEST(CmdTest, AnyCommandItsResponseCodeInWordsAndItsDataDecoded) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* responseCode;
    const char* kind;
    const char* text;
    const char* data;
    const char* decoded;  // null: none
  };
  const Case cases[] = {
      {"command 1",
       {"0", "1"},
       0,
       "0",
       "success",
       "success",
       "0c42480000",
       "pv=50 pv_unit=\"kPA\""},
      {"long address, data bytes",
       {"2605010203", "34", "40", "00", "00", "00"},
       0,
       "0",
       "success",
       "success",
       "40000000",
       nullptr},
      {"warning: set to nearest",
       {"0", "34", "bf800000"},
       0,
       "8",
       "warning",
       "Field Instrument warning of Set to Nearest Possible Value",
       "00000000",
       nullptr},
      {"error: invalid selection",
       {"0", "6", "10"},
       1,
       "2",
       "error",
       "Invalid Selection",
       "",
       nullptr},
      {"not implemented", {"0", "200"}, 1, "64", "error", "Command Not Implemented", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HartctlRig rig(QuotedLoop());
    std::vector<std::string> args{"--port", "sim", "--json", "cmd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testing::Outcome o = rig.Run(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    const auto records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Num(records[0], "response_code"), c.responseCode);
    EXPECT_EQ(Str(records[0], "response_kind"), c.kind);
    EXPECT_EQ(Str(records[0], "response_text"), c.text);
    EXPECT_EQ(Str(records[0], "data"), c.data);
    if (c.decoded != nullptr) {
      EXPECT_EQ(Str(records[0], "decoded"), c.decoded);
    } else {
      EXPECT_TRUE(IsNull(records[0], "decoded"));
    }
    if (c.status != 0) {
      EXPECT_NE(o.err.find("hartctl: 0 on sim: command "), std::string::npos) << o.err;
    }
  }
  // An error's data are shown as they came, but never decoded into values.
  {
    HartctlRig busy(QuotedLoop());
    busy.alterReplies = [](std::vector<uint8_t>& reply) { testing::Recode(reply, 3, 32); };
    const testing::Outcome o = busy.Run({"--port", "sim", "--json", "cmd", "0", "3"});
    EXPECT_EQ(o.status, 1);
    const auto records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Str(records[0], "response_kind"), "error");
    EXPECT_EQ(Str(records[0], "data").size(), 2u * 24);
    EXPECT_TRUE(IsNull(records[0], "decoded"));
    EXPECT_EQ(o.err, "hartctl: 0 on sim: command 3: Busy\n");
  }
  // The instrument received the data bytes as given.
  HartctlRig rig(QuotedLoop());
  ASSERT_EQ(rig.Run({"--port", "sim", "cmd", "0", "18", "0102030405060708090a0b0c0d0e0f101112", "7",
                     "3", "5f"})
                .status,
            0);
  const sim::HeardRequest& heard = rig.Loop().At(0).Heard().back();
  EXPECT_EQ(heard.command, 18);
  EXPECT_EQ(heard.data.size(), 21u);
  EXPECT_EQ(heard.data.front(), 0x01);
  EXPECT_EQ(heard.data.back(), 0x5F);
}

TEST(CmdTest, NoReplyIsAFailureThatSaysSo) {
  HartctlRig rig;
  // The instrument answers the poll (three attempts at most), never the
  // command: every reply after the first is silenced.
  rig.onLineOpened = [](sim::SimulatedLine& line) {
    sim::ReplyFault skipFirst;
    skipFirst.replies = 1;
    line.AddReplyFault(skipFirst);
    sim::ReplyFault silent;
    silent.silence = true;
    line.AddReplyFault(silent);
  };
  const testing::Outcome o = rig.Run({"--port", "sim", "cmd", "0", "3"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("hartctl: 0 on sim:"), std::string::npos) << o.err;
}

// cmd 40 with a current puts the instrument in fixed current mode; stopped
// before the reply came in (here the reply is lost and a SIGTERM comes
// before the next attempt), hartctl takes it out again on its way out.
TEST(CmdTest, StoppedWhileEnteringFixedCurrentModeItLeavesItAgain) {
  HartctlRig rig;
  sim::SimulatedLine* line = nullptr;
  rig.onLineOpened = [&line](sim::SimulatedLine& opened) { line = &opened; };
  bool silenced = false;
  rig.ClockOf().onWait = [&] {
    const auto& heard = rig.Loop().At(0).Heard();
    // The poll has its reply; the reply to command 40 goes missing.
    if (!silenced && heard.size() == 1 && line->RepliesSent() == 1) {
      sim::ReplyFault lost;
      lost.replies = 1;
      lost.silence = true;
      line->AddReplyFault(lost);
      silenced = true;
    }
    if (heard.size() == 2 && EndRequested() == 0) RequestEnd(SIGTERM);
  };
  const testing::Outcome o = rig.Run({"--port", "sim", "cmd", "0", "40", "41000000"});  // 8 mA
  EXPECT_EQ(EndRequested(), SIGTERM);
  ClearEndRequest();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  const auto& heard = rig.Loop().At(0).Heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[1].command, 40);
  EXPECT_EQ(heard[1].data, (std::vector<uint8_t>{0x41, 0x00, 0x00, 0x00}));
  EXPECT_EQ(heard[2].command, 40);
  EXPECT_EQ(heard[2].data, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(rig.Loop().At(0).Live().currentFixed);

  // Answered, the instrument stays in fixed current mode, as asked.
  HartctlRig asked;
  ASSERT_EQ(asked.Run({"--port", "sim", "cmd", "0", "40", "41000000"}).status, 0);
  EXPECT_TRUE(asked.Loop().At(0).Live().currentFixed);
  EXPECT_EQ(asked.Loop().At(0).Heard().size(), 2u);
}

// The poll of the first instrument answered, then `replies` replies (0:
// all) silenced; `alsoOnWait` runs whenever the program waits.
void SilenceAfterThePoll(HartctlRig& rig, uint32_t replies,
                         std::function<void()> alsoOnWait = nullptr) {
  auto line = std::make_shared<sim::SimulatedLine*>(nullptr);
  rig.onLineOpened = [line](sim::SimulatedLine& opened) { *line = &opened; };
  rig.ClockOf().onWait = [&rig, line, replies, alsoOnWait, silenced = false]() mutable {
    if (!silenced && *line != nullptr && (*line)->RepliesSent() == 1) {
      sim::ReplyFault silent;
      silent.replies = replies;
      silent.silence = true;
      (*line)->AddReplyFault(silent);
      silenced = true;
    }
    if (alsoOnWait) alsoOnWait();
  };
}

// A request to enter fixed current mode that got no valid reply may have
// been taken: the exit goes out. An exit that gets no reply (the
// instrument's, or the user's own command 40 with 0.0) is said, naming the
// instrument by its long address and the port.
TEST(CmdTest, NoReplyToCommand40SendsTheExitAndSaysWhenThatGetsNoReplyEither) {
  const std::string stillFixed =
      "hartctl: 2605010203 on sim: field instrument may still be at a fixed current: no reply to "
      "the exit from fixed current mode (command 40)\n";
  const std::string noReply = "hartctl: 0 on sim: no valid reply to command 40\n";
  struct Row {
    const char* name;
    const char* current;
    uint32_t silenced;  // replies silenced after the poll's (0: all)
    size_t exits;       // command 40 with 0.0 heard
    bool said;
  };
  const Row rows[] = {
      {"entering, the exit answered", "40800000", kExchangeAttempts, 1, false},
      {"entering, the instrument gone", "40800000", 0, kEndExitAttempts, true},
      {"the user's own exit", "00000000", 0, kExchangeAttempts, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HartctlRig rig;
    SilenceAfterThePoll(rig, row.silenced);
    const testing::Outcome o = rig.Run({"--port", "sim", "cmd", "0", "40", row.current});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, noReply + (row.said ? stillFixed : ""));
    size_t exits = 0;
    for (const sim::HeardRequest& r : rig.Loop().At(0).Heard()) {
      if (r.command == 40 && r.data == std::vector<uint8_t>{0, 0, 0, 0}) ++exits;
    }
    EXPECT_EQ(exits, row.exits);
    if (!row.said) {
      EXPECT_FALSE(rig.Loop().At(0).Live().currentFixed);
    }
  }
}

// Over HART-IP, the server goes away once it has heard command 40, before
// its reply: the exit after it (or the user's own) cannot be answered, and
// that is said.
TEST(CmdTest, TheServerGoneDuringCommand40IsSaid) {
  HART_SKIP_WITHOUT("loopback");
  for (const char* current : {"40800000", "00000000"}) {
    SCOPED_TRACE(current);
    HartctlRig rig;
    hart::testing::LoopbackServer& server = rig.AddServer(sim::DefaultLoop());
    server.afterService = [&server] {
      const auto& heard = server.Loop().At(0).Heard();
      if (!heard.empty() && heard.back().command == 40) server.Stop();
    };
    const std::string url = server.Url(false);
    const testing::Outcome o = rig.Run({"--port", url, "cmd", "0", "40", current});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    const std::string stillFixed = "hartctl: 2605010203 on " + url +
                                   ": field instrument may still be at a fixed current: no reply "
                                   "to the exit from fixed current mode (command 40)\n";
    ASSERT_GE(o.err.size(), stillFixed.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - stillFixed.size()), stillFixed);
    EXPECT_EQ(o.err.rfind("hartctl: 0 on " + url + ": no valid reply to command 40", 0), 0u)
        << o.err;
  }
}

// Stopped while entering fixed current mode, with the instrument gone
// before the exit could be answered: the exit sent on the way out is said
// to have got no reply.
TEST(CmdTest, AnEndWhoseExitGetsNoReplyIsSaid) {
  HartctlRig rig;
  SilenceAfterThePoll(rig, 0, [&rig] {
    if (rig.Loop().At(0).Heard().size() == 2 && EndRequested() == 0) RequestEnd(SIGTERM);
  });
  const testing::Outcome o = rig.Run({"--port", "sim", "cmd", "0", "40", "41000000"});
  ClearEndRequest();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.err,
      "hartctl: 2605010203 on sim: field instrument may still be at a fixed current: no reply "
      "to the exit from fixed current mode (command 40)\n");
  EXPECT_EQ(rig.Loop().At(0).Heard().size(), 2u + kEndExitAttempts);
}

// A hostile instrument's text cannot put terminal escapes into a terminal
// or break a CSV or JSON line: control characters are escaped everywhere.
TEST(TextTest, ControlCharactersFromAnInstrumentAreEscapedEverywhere) {
  std::vector<sim::InstrumentConfig> loop = sim::DefaultLoop();
  loop[1].longTag =
      "EVIL\x1b]0;owned\x07\r\nX,\"\x9b"
      "2J\\";
  struct Case {
    const char* format;
    std::string expected;
  };
  const Case cases[] = {
      {"--json", "\"long_tag\":\"EVIL\\u001b]0;owned\\u0007\\u000d\\u000aX,\\\"\\u009b2J\\\\\""},
      {"--csv", "\"EVIL\\x1b]0;owned\\x07\\x0d\\x0aX,\"\"\\x9b2J\\\\\""},
      {"--table", "EVIL\\x1b]0;owned\\x07\\x0d\\x0aX,\"\\x9b2J\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    HartctlRig rig(loop);
    std::vector<std::string> args{"--port", "sim", "scan"};
    args.insert(args.begin(), std::string(c.format) != "--table" ? c.format : "--wide");
    const testing::Outcome o = rig.Run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(c.expected), std::string::npos) << o.out;
    for (char ch : o.out) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b == '\n' || b >= 0x20) << "a raw control character " << int{b};
      EXPECT_NE(b, 0x7F);
    }
    // The C1 CSI (U+009B) never appears raw in UTF-8 either.
    EXPECT_EQ(o.out.find("\xC2\x9B"), std::string::npos);
    if (std::string(c.format) == "--json") {
      EXPECT_EQ(JsonLines(o.out).size(), 2u);
    }
    if (std::string(c.format) == "--csv") {
      EXPECT_EQ(CsvRows(o.out).size(), 2u);
    }
  }
}

}  // namespace
}  // namespace hart::ctl
