// set against the simulated loop on a virtual clock and over HART-IP: each
// field written as the instrument's revision needs it and read back, what
// the instrument received, refusals in the words of their response codes,
// and the frames of a dry run byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "simulated_instruments/instrument.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/hartctl/record_readers.h"
#include "tests/support/needs.h"

namespace hart::ctl {
namespace {

using testing::HartctlRig;
using testing::JsonLines;
using testing::JsonObject;
using testing::JsonValue;

std::vector<sim::InstrumentConfig> StillLoop() {
  std::vector<sim::InstrumentConfig> loop = sim::DefaultLoop();
  for (auto& config : loop) config.pvAmplitude = 0;
  return loop;
}

// The commands an instrument heard, in order.
std::vector<int> CommandsHeard(const sim::Instrument& instrument) {
  std::vector<int> commands;
  for (const sim::HeardRequest& heard : instrument.Heard()) commands.push_back(heard.command);
  return commands;
}

// The data of the last request of `command` the instrument heard.
std::vector<uint8_t> LastRequest(const sim::Instrument& instrument, uint8_t command) {
  std::vector<uint8_t> data;
  for (const sim::HeardRequest& heard : instrument.Heard()) {
    if (heard.command == command) data = heard.data;
  }
  return data;
}

std::vector<uint8_t> Packed(std::string text, size_t chars) {
  text.resize(chars, ' ');
  std::vector<uint8_t> packed(chars * 6 / 8);
  PackAscii(text.data(), chars, packed.data());
  return packed;
}

// A JSON value as the test writes it: a string's text, a number as
// written, true, false or null.
std::string Shown(const JsonObject& record, const std::string& field) {
  const JsonValue& v = record.at(field);
  return v.kind == JsonValue::Kind::kNull ? "null" : v.text;
}

// Every field of a revision 5 instrument, each read back; the commands in
// the order they go out, each write between the read of its old values and
// its read-back.
TEST(SetTest, EveryFieldWrittenAndReadBack) {
  HartctlRig rig(StillLoop());
  const testing::Outcome o =
      rig.Run({"--port", "sim", "--json", "set", "PT-101", "tag=pt-9", "descriptor=outlet",
               "date=2001-02-03", "message=line 3", "final_assembly_number=65536", "damping_s=2.5",
               "upper_range_value=250", "lower_range_value=-12.5", "range_unit=psi", "pv_unit=7"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::vector<JsonObject> records = JsonLines(o.out);
  struct Expected {
    const char* field;
    int command;
    const char* old;
    const char* now;        // new, and read back
    const char* unitCodes;  // old, new: for the unit fields
  };
  const Expected expected[] = {
      {"tag", 18, "PT-101", "PT-9", nullptr},
      {"descriptor", 18, "INLET PRESSURE", "OUTLET", nullptr},
      {"date", 18, "1995-03-07", "2001-02-03", nullptr},
      {"message", 17, "SIMULATED PRESSURE TRANSMITTER", "LINE 3", nullptr},
      {"final_assembly_number", 19, "70000", "65536", nullptr},
      {"damping_s", 34, "0.5", "2.5", nullptr},
      {"upper_range_value", 35, "100", "250", nullptr},
      {"lower_range_value", 35, "0", "-12.5", nullptr},
      {"range_unit", 35, "kPA", "psi", "12 6"},
      {"pv_unit", 44, "kPA", "bar", "12 7"},
  };
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    const JsonObject& r = records[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.field);
    EXPECT_EQ(Shown(r, "field"), e.field);
    EXPECT_EQ(Shown(r, "command"), std::to_string(e.command));
    EXPECT_EQ(Shown(r, "target"), "PT-101");
    EXPECT_EQ(Shown(r, "long_address"), "2605010203");
    EXPECT_EQ(Shown(r, "old"), e.old);
    EXPECT_EQ(Shown(r, "new"), e.now);
    EXPECT_EQ(Shown(r, "read_back"), e.now);
    EXPECT_EQ(Shown(r, "ok"), "true");
    EXPECT_EQ(Shown(r, "sent"), "true");
    EXPECT_EQ(Shown(r, "response_text"), "success");
    EXPECT_EQ(Shown(r, "error"), "null");
    if (e.unitCodes != nullptr) {
      EXPECT_EQ(Shown(r, "old_unit_code") + " " + Shown(r, "new_unit_code"), e.unitCodes);
      EXPECT_EQ(Shown(r, "read_back_unit_code"), Shown(r, "new_unit_code"));
    } else {
      EXPECT_EQ(Shown(r, "new_unit_code"), "null");
    }
  }
  // Floats as numbers, the final assembly number a whole one.
  EXPECT_EQ(records[5].at("new").kind, JsonValue::Kind::kNumber);
  EXPECT_EQ(records[4].at("read_back").kind, JsonValue::Kind::kNumber);

  const sim::Instrument& instrument = rig.Loop().At(0);
  // Found by its tag (command 11); then each write between its reads.
  EXPECT_EQ(CommandsHeard(instrument), (std::vector<int>{11, 13, 18, 13, 12, 17, 12, 16, 19, 16, 15,
                                                         34, 15, 15, 35, 15, 1, 44, 1}));
  std::vector<uint8_t> tagDescriptorDate = Packed("PT-9", 8);
  const std::vector<uint8_t> descriptor = Packed("OUTLET", 16);
  tagDescriptorDate.insert(tagDescriptorDate.end(), descriptor.begin(), descriptor.end());
  tagDescriptorDate.insert(tagDescriptorDate.end(), {3, 2, 101});
  EXPECT_EQ(LastRequest(instrument, 18), tagDescriptorDate);
  EXPECT_EQ(LastRequest(instrument, 17), Packed("LINE 3", 32));
  EXPECT_EQ(LastRequest(instrument, 19), (std::vector<uint8_t>{0x01, 0x00, 0x00}));
  EXPECT_EQ(LastRequest(instrument, 34), (std::vector<uint8_t>{0x40, 0x20, 0x00, 0x00}));
  EXPECT_EQ(LastRequest(instrument, 35),
            (std::vector<uint8_t>{6, 0x43, 0x7A, 0, 0, 0xC1, 0x48, 0, 0}));
  EXPECT_EQ(LastRequest(instrument, 44), (std::vector<uint8_t>{7}));
  const sim::Instrument::State& live = instrument.Live();
  EXPECT_EQ(live.tag, "PT-9    ");
  EXPECT_EQ(live.finalAssemblyNumber, 65536u);
  EXPECT_EQ(live.pvUnits, 7);
  EXPECT_FLOAT_EQ(live.lowerRange, -12.5f);
}

// Command 18 carries tag, descriptor and date, command 35 both range values
// and their unit: what is not asked to change goes back as it was read.
TEST(SetTest, TheFieldsACommandCarriesUnchangedAreWrittenAsRead) {
  HartctlRig rig(StillLoop());
  const testing::Outcome o =
      rig.Run({"--port", "sim", "set", "0", "descriptor=new", "upper_range_value=80"});
  ASSERT_EQ(o.status, 0) << o.err;
  const sim::Instrument& instrument = rig.Loop().At(0);
  std::vector<uint8_t> expected = Packed("PT-101", 8);
  const std::vector<uint8_t> descriptor = Packed("NEW", 16);
  expected.insert(expected.end(), descriptor.begin(), descriptor.end());
  expected.insert(expected.end(), {7, 3, 95});
  EXPECT_EQ(LastRequest(instrument, 18), expected);
  EXPECT_EQ(LastRequest(instrument, 35), (std::vector<uint8_t>{12, 0x42, 0xA0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(instrument.Live().tag, "PT-101  ");
  EXPECT_EQ(instrument.Live().date.year, 95);
}

// A command whose unchanged fields cannot be read is not sent; one that
// carries all of them needs no read.
TEST(SetTest, WithoutTheReadOfWhatItCarriesACommandIsNotSent) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "every field given" : "the tag alone");
    HartctlRig rig(StillLoop());
    rig.alterReplies = [](std::vector<uint8_t>& reply) { testing::Recode(reply, 13, 32); };
    std::vector<std::string> args = {"--port", "sim", "--json", "set", "0", "tag=T1"};
    if (all) args.insert(args.end(), {"descriptor=D", "date=2020-01-31"});
    const testing::Outcome o = rig.Run(args);
    const std::vector<int> heard = CommandsHeard(rig.Loop().At(0));
    const bool sent = std::find(heard.begin(), heard.end(), 18) != heard.end();
    EXPECT_EQ(sent, all);
    const std::vector<JsonObject> records = JsonLines(o.out);
    ASSERT_FALSE(records.empty());
    if (all) {
      // Sent and taken, but the read-back is busy too.
      EXPECT_EQ(rig.Loop().At(0).Live().tag, "T1      ");
      EXPECT_EQ(Shown(records[0], "error"), "no read-back: command 13: Busy (response code 32)");
    } else {
      EXPECT_EQ(Shown(records[0], "sent"), "false");
      EXPECT_EQ(o.err,
                "hartctl: 0 on sim: tag: the fields it writes with it could not be read: command "
                "13: Busy (response code 32)\n");
    }
    EXPECT_EQ(o.status, 1);
  }
}

// A revision 7 instrument: the long tag (command 22) and a polling address
// above 15 with the loop current mode; the address read back by a poll
// there, every other exchange by the long address.
TEST(SetTest, LongTagAndPollingAddressOfARevision7Instrument) {
  HartctlRig rig({StillLoop()[1]});
  const testing::Outcome o = rig.Run({"--port", "sim", "--json", "set", "1", "polling_address=42",
                                      "long_tag=K\xC3\xBChler 2", "damping_s=1"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<JsonObject> records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Shown(records[0], "field"), "long_tag");
  EXPECT_EQ(Shown(records[0], "old"), "");
  EXPECT_EQ(Shown(records[0], "read_back"), "K\xC3\xBChler 2");
  EXPECT_EQ(Shown(records[1], "field"), "damping_s");
  EXPECT_EQ(Shown(records[2], "field"), "polling_address");
  EXPECT_EQ(Shown(records[2], "old"), "1");
  EXPECT_EQ(Shown(records[2], "read_back"), "42");
  const sim::Instrument& instrument = rig.Loop().At(0);
  std::vector<uint8_t> longTag = {'K', 0xFC, 'h', 'l', 'e', 'r', ' ', '2'};
  longTag.resize(32, 0);
  EXPECT_EQ(LastRequest(instrument, 22), longTag);
  // The address, then the loop current mode: multi-drop away from 0.
  EXPECT_EQ(LastRequest(instrument, 6), (std::vector<uint8_t>{42, 0}));
  EXPECT_EQ(instrument.Live().pollingAddress, 42);
  EXPECT_FALSE(instrument.Live().loopCurrentEnabled);
  // Polled at its old address, then at its new one; the rest long frames.
  std::vector<int> shortFrames;
  for (const sim::HeardRequest& heard : instrument.Heard()) {
    if (!heard.longFrame) shortFrames.push_back(heard.command);
  }
  EXPECT_EQ(shortFrames, (std::vector<int>{0, 0}));

  // Back to 0: the loop current follows the process again.
  const testing::Outcome back = rig.Run({"--port", "sim", "set", "42", "polling_address=0"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(LastRequest(instrument, 6), (std::vector<uint8_t>{0, 1}));
  EXPECT_TRUE(instrument.Live().loopCurrentEnabled);
}

// A polling address another instrument answers at reads back as that one.
TEST(SetTest, APollingAddressTakenByAnotherInstrumentIsSaid) {
  HartctlRig rig(StillLoop());
  const testing::Outcome o = rig.Run({"--port", "sim", "set", "1", "polling_address=0"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "hartctl: 1 on sim: polling_address: no read-back: another instrument (2605010203) "
            "answers at polling address 0\n");
}

// Refusals, the instrument's and those of its revision, said in words; each
// a failure, the other fields written all the same.
TEST(SetTest, RefusedValuesAreSaidInTheWordsOfTheirResponseCode) {
  struct Case {
    const char* target;
    const char* write;
    const char* error;
    bool sent;
  };
  const Case cases[] = {
      {"0", "upper_range_value=1000", "command 35: Upper Range Value Too High (response code 11)",
       true},
      {"0", "lower_range_value=-500", "command 35: Lower Range Value Too Low (response code 10)",
       true},
      {"0", "range_unit=0", "command 35: Invalid Range Units Code (response code 28)", true},
      {"0", "pv_unit=200", "command 44: Invalid Selection (response code 2)", true},
      // Carried out, but to the nearest value the instrument can.
      {"0", "damping_s=100",
       "reads back 60, not 100 (command 34: Field Instrument warning of Set to Nearest Possible "
       "Value)",
       true},
      // What the instrument's revision does not have is not sent.
      {"0", "long_tag=X", "an instrument of universal revision 5 has no long tag (revision 6 on)",
       false},
      {"0", "polling_address=16",
       "an instrument of universal revision 5 takes polling addresses 0 to 15", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    HartctlRig rig(StillLoop());
    const testing::Outcome o =
        rig.Run({"--port", "sim", "--json", "set", c.target, c.write, "message=STILL"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "hartctl: 0 on sim: " +
                         std::string(c.write).substr(0, std::string(c.write).find('=')) + ": " +
                         c.error + "\n");
    const std::vector<JsonObject> records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 2u);
    // The message goes first, and takes.
    EXPECT_EQ(Shown(records[0], "ok"), "true");
    EXPECT_EQ(Shown(records[1], "ok"), "false");
    EXPECT_EQ(Shown(records[1], "error"), c.error);
    EXPECT_EQ(Shown(records[1], "sent"), c.sent ? "true" : "false");
  }
}

// A write-protected instrument refuses every write; each field says so.
TEST(SetTest, AWriteProtectedInstrumentIsSaid) {
  std::vector<sim::InstrumentConfig> loop = StillLoop();
  loop[0].writeProtected = true;
  HartctlRig rig(loop);
  const testing::Outcome o =
      rig.Run({"--port", "sim", "--csv", "set", "0", "tag=X", "damping_s=3"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "hartctl: 0 on sim: tag: command 18: Write Protected (response code 7)\n"
            "hartctl: 0 on sim: damping_s: command 34: Write Protected (response code 7)\n");
  const auto rows = testing::CsvRows(o.out);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("ok"), "false");
    EXPECT_EQ(row.at("response_code"), "7");
    EXPECT_EQ(row.at("response_text"), "Write Protected");
    EXPECT_EQ(row.at("read_back"), "");
  }
  EXPECT_EQ(rig.Loop().At(0).Live().tag, "PT-101  ");
}

// A write whose reply is lost may have been taken all the same: it is read
// back, and is a failure that says both.
TEST(SetTest, AWriteWithoutAReplyIsReadBackAndIsAFailure) {
  HartctlRig rig(StillLoop());
  rig.alterReplies = [](std::vector<uint8_t>& reply) {
    size_t d = 0;
    while (d < reply.size() && reply[d] == kPreamble) ++d;
    if (d + 6 < reply.size() && reply[d + 6] == 34) reply.back() ^= 0xFF;  // its check byte
  };
  const testing::Outcome o = rig.Run({"--port", "sim", "--json", "set", "0", "damping_s=4"});
  EXPECT_EQ(o.status, 1);
  const std::vector<JsonObject> records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Shown(records[0], "read_back"), "4");
  EXPECT_EQ(Shown(records[0], "ok"), "false");
  EXPECT_EQ(Shown(records[0], "response_code"), "null");
  EXPECT_EQ(Shown(records[0], "error"), "no valid reply to command 34");
}

// A dry run reads what it needs and sends no write; its records show the
// frames that would go out, byte for byte.
TEST(SetTest, ADryRunShowsTheFramesAndSendsNothing) {
  HartctlRig rig(StillLoop());
  const testing::Outcome o = rig.Run({"--port", "sim", "--json", "set", "0", "tag=PT-9",
                                      "damping_s=2", "pv_unit=degC", "--dry-run"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(CommandsHeard(rig.Loop().At(0)), (std::vector<int>{0, 13, 15, 1}));
  const std::vector<JsonObject> records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 3u);
  // Delimiter, the long address with the primary master's bit, command,
  // byte count, data, check byte.
  EXPECT_EQ(Shown(records[0], "frame"),
            "82a605010203"
            "12"
            "15"
            "414b79820820"              // PT-9
            "24e3055204121534d5485820"  // INLET PRESSURE, as read
            "07035f"                    // 1995-03-07, as read
            "e6");
  EXPECT_EQ(Shown(records[1], "frame"),
            "82a605010203"
            "22"
            "04"
            "40000000"
            "47");
  EXPECT_EQ(Shown(records[2], "frame"),
            "82a605010203"
            "2c"
            "01"
            "20"
            "2c");
  EXPECT_EQ(Shown(records[1], "request"), "40000000");
  for (const JsonObject& r : records) {
    EXPECT_EQ(Shown(r, "sent"), "false");
    EXPECT_EQ(Shown(r, "ok"), "null");
    EXPECT_EQ(Shown(r, "read_back"), "null");
  }
  EXPECT_EQ(Shown(records[0], "old"), "PT-101");
  EXPECT_EQ(Shown(records[2], "new_unit_code"), "32");
  EXPECT_EQ(rig.Loop().At(0).Live().tag, "PT-101  ");

  // The table for people: one field a line, with its frame.
  HartctlRig table(StillLoop());
  const testing::Outcome t = table.Run({"--port", "sim", "set", "0", "damping_s=2", "--dry-run"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "target   0\n"
            "field    damping_s\n"
            "old      0.5\n"
            "new      2\n"
            "command  34\n"
            "frame    82a60501020322044000000047\n");
}

// date=today writes the computer's date, as the master's "S" does.
TEST(SetTest, TodayIsTheComputersDate) {
  HartctlRig rig(StillLoop());
  const testing::Outcome o = rig.Run({"--port", "sim", "--json", "set", "0", "date=today"});
  ASSERT_EQ(o.status, 0) << o.err;
  const time_t seconds = static_cast<time_t>(testing::kWallBaseUs / 1'000'000);
  tm parts{};
  localtime_r(&seconds, &parts);
  const DeviceDate date = rig.Loop().At(0).Live().date;
  EXPECT_EQ(date.day, parts.tm_mday);
  EXPECT_EQ(date.month, parts.tm_mon + 1);
  EXPECT_EQ(date.year, parts.tm_year);
  EXPECT_EQ(Shown(JsonLines(o.out).at(0), "read_back"), Shown(JsonLines(o.out).at(0), "new"));
}

// Over HART-IP, TCP and UDP: the same writes, the same read-back.
TEST(SetTest, OverHartIp) {
  HART_SKIP_WITHOUT("loopback");
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    HartctlRig rig(StillLoop());
    hart::testing::LoopbackServer& server = rig.AddServer(StillLoop());
    const testing::Outcome o = rig.Run({"--port", server.Url(udp), "--json", "set", "TT-202",
                                        "message=over the network", "lower_range_value=-40"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<JsonObject> records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Shown(records[0], "read_back"), "OVER THE NETWORK");
    EXPECT_EQ(Shown(records[1], "read_back"), "-40");
    EXPECT_EQ(server.Loop().At(1).Live().message.substr(0, 16), "OVER THE NETWORK");
    EXPECT_FLOAT_EQ(server.Loop().At(1).Live().lowerRange, -40.0f);
  }
}

}  // namespace
}  // namespace hart::ctl
