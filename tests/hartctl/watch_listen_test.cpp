// watch and listen against the simulated loop on virtual clocks, and watch
// over HART-IP against the simulator's server in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/frame.h"
#include "simulated_instruments/instrument.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/hartctl/record_readers.h"
#include "tests/support/needs.h"

namespace hart::ctl {
namespace {

using testing::CsvHeader;
using testing::CsvRows;
using testing::HartctlRig;
using testing::JsonLines;
using testing::JsonObject;

std::vector<sim::InstrumentConfig> StillLoop() {
  std::vector<sim::InstrumentConfig> loop = sim::DefaultLoop();
  for (auto& config : loop) config.pvAmplitude = 0;
  return loop;
}

TEST(WatchTest, ReadingsAtTheIntervalEachWithItsTimeFirst) {
  HartctlRig rig(StillLoop());
  const testing::Outcome o = rig.Run(
      {"--port", "sim", "--csv", "watch", "PT-101", "1", "--interval", "10", "--count", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> header = CsvHeader(o.out);
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(header[0], "time");
  const auto rows = CsvRows(o.out);
  ASSERT_EQ(rows.size(), 6u);
  // Every record is written whole and flushed at once: tail -f sees it.
  EXPECT_EQ(rig.LastFlushes(), 6);
  EXPECT_TRUE(rig.LastAllFlushed());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].at("target"), i % 2 == 0 ? "PT-101" : "1");
    EXPECT_EQ(rows[i].at("ok"), "true");
    EXPECT_EQ(rows[i].at("pv"), i % 2 == 0 ? "50" : "150");
    EXPECT_EQ(rows[i].at("time").size(), std::string("2026-12-24T12:00:01.000Z").size());
    EXPECT_EQ(rows[i].at("time").substr(0, 17), "2026-12-24T12:00:");
    EXPECT_EQ(rows[i].at("time").back(), 'Z');
  }
  // The rounds start ten seconds apart on the clock (the clock starts at
  // 1 s); the second target of a round is read after the first.
  EXPECT_EQ(rows[0].at("time"), "2026-12-24T12:00:01.000Z");
  EXPECT_EQ(rows[2].at("time"), "2026-12-24T12:00:11.000Z");
  EXPECT_EQ(rows[4].at("time"), "2026-12-24T12:00:21.000Z");
  EXPECT_GT(rows[1].at("time"), rows[0].at("time"));
  // The tag was looked for once; then each round reads command 3, and
  // command 9 of the revision 7 instrument.
  int finds = 0, reads = 0;
  for (const sim::HeardRequest& h : rig.Loop().At(0).Heard()) {
    finds += h.command == 11;
    reads += h.command == 3;
  }
  EXPECT_EQ(finds, 1);
  EXPECT_EQ(reads, 3);
}

// A reading that fails is a record that says so, and the watch goes on;
// an instrument that comes back is found again.
TEST(WatchTest, AFailedReadingIsARecordAndTheWatchGoesOn) {
  HartctlRig rig(StillLoop());
  const testing::Outcome o =
      rig.Run({"--port", "sim", "--json", "watch", "0", "9", "--interval", "1", "--count", "2"});
  EXPECT_EQ(o.status, 1);
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const bool present = i % 2 == 0;
    EXPECT_EQ(records[i].at("ok").text, present ? "true" : "false");
    if (present) {
      EXPECT_EQ(records[i].at("error").kind, testing::JsonValue::Kind::kNull);
    } else {
      EXPECT_EQ(records[i].at("error").text, "no instrument answered at polling address 9");
      EXPECT_EQ(records[i].at("pv").kind, testing::JsonValue::Kind::kNull);
    }
  }
}

// A reading is ok only from a command 3 reply that may carry values
// (success, a warning); an error or a communication error is a failed
// reading that says why, with its response code. The instrument answered,
// so it is not looked for again.
TEST(WatchTest, ValuesOnlyFromAReplyThatMayCarryThem) {
  for (const testing::CodeCase& row : testing::kCodeCases) {
    SCOPED_TRACE(int{row.code});
    HartctlRig rig(StillLoop());
    rig.alterReplies = [&row](std::vector<uint8_t>& reply) { testing::Recode(reply, 3, row.code); };
    const testing::Outcome o =
        rig.Run({"--port", "sim", "--json", "watch", "0", "--interval", "1", "--count", "2"});
    EXPECT_EQ(o.status, row.values ? 0 : 1);
    const auto records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 2u);
    for (const JsonObject& r : records) {
      EXPECT_EQ(r.at("ok").text, row.values ? "true" : "false");
      EXPECT_EQ(r.at("response_code").text, std::to_string(row.code));
      EXPECT_EQ(r.at("response_text").text, row.text);
      if (row.values) {
        EXPECT_EQ(r.at("pv").text, "50");
        EXPECT_EQ(r.at("error").kind, testing::JsonValue::Kind::kNull);
      } else {
        EXPECT_EQ(r.at("pv").kind, testing::JsonValue::Kind::kNull);
        EXPECT_EQ(r.at("loop_current_ma").kind, testing::JsonValue::Kind::kNull);
        EXPECT_EQ(r.at("error").text, std::string("command 3: ") + row.text + " (response code " +
                                          std::to_string(row.code) + ")");
      }
    }
    int polls = 0;
    for (const sim::HeardRequest& h : rig.Loop().At(0).Heard()) polls += h.command == 0;
    EXPECT_EQ(polls, 1);
  }
}

// Several ports are polled concurrently, each a flow of the watch's loop on
// its own line; each port's targets take their turns.
TEST(WatchTest, SeveralPortsConcurrently) {
  HartctlRig rig(StillLoop());
  rig.AddPort("/dev/ttyUSB7", StillLoop());
  rig.AddPort("/dev/ttyUSB8", StillLoop());
  const testing::Outcome o = rig.Run({"--port", "sim", "--port", "/dev/ttyUSB7", "--port",
                                      "/dev/ttyUSB8", "--json", "watch", "0", "1", "--count", "4"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 3u * 2 * 4);
  std::map<std::string, std::vector<std::string>> targetsByPort;
  for (const JsonObject& r : records) {
    targetsByPort[r.at("port").text].push_back(r.at("target").text);
  }
  for (const char* port : {"sim", "/dev/ttyUSB7", "/dev/ttyUSB8"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(targetsByPort[port],
              (std::vector<std::string>{"0", "1", "0", "1", "0", "1", "0", "1"}));
  }
  EXPECT_EQ(rig.Loop("/dev/ttyUSB8").At(1).Heard().back().command, 9);
}

TEST(WatchTest, OverHartIpTcpAndUdp) {
  HART_SKIP_WITHOUT("loopback");
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    HartctlRig rig(StillLoop());
    hart::testing::LoopbackServer& server = rig.AddServer(StillLoop());
    const std::string url = server.Url(udp);
    const testing::Outcome o =
        rig.Run({"--port", url, "--json", "watch", "TT-202", "--count", "3"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 3u);
    for (const JsonObject& r : records) {
      EXPECT_EQ(r.at("port").text, url);
      EXPECT_EQ(r.at("pv").text, "150");
      EXPECT_EQ(r.at("dv0_status").text, "good");
    }
  }
}

// io: the I/O system's capabilities and its sub-devices, one record each;
// a channel of it (/CARD/CHANNEL) reaches the instruments behind it.
TEST(IoTest, AnIoSystemsSubDevicesAndAChannelOfIt) {
  HART_SKIP_WITHOUT("loopback");
  std::vector<sim::InstrumentConfig> loop = StillLoop();
  loop[1].longTag = "REACTOR 2 OUTLET";
  HartctlRig rig;
  sim::HartIpServerOptions options;
  options.ioSystem = true;
  hart::testing::LoopbackServer& server = rig.AddServer(loop, options);
  const testing::Outcome o = rig.Run({"--port", server.Url(false), "--json", "io"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].at("index").text, "0");
  EXPECT_EQ(records[0].at("tag").text, "HARTSIM I/O SYSTEM");
  EXPECT_EQ(records[0].at("devices_detected").text, "3");
  EXPECT_EQ(records[0].at("master_mode").kind, testing::JsonValue::Kind::kString);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(records[i].at("index").text, std::to_string(i));
    EXPECT_EQ(records[i].at("card").text, "0");
    EXPECT_EQ(records[i].at("channel").text, "0");
    EXPECT_EQ(records[i].at("max_cards").kind, testing::JsonValue::Kind::kNull);
  }
  EXPECT_EQ(records[2].at("tag").text, "REACTOR 2 OUTLET");
  EXPECT_EQ(records[2].at("device_id").text, "000102");

  const testing::Outcome read =
      rig.Run({"--port", server.Url(false, "/0/0"), "--json", "read", "TT-202"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(JsonLines(read.out).at(0).at("pv").text, "150");
}

// A handheld (a secondary master) on the loop asks the instrument at
// polling address 1 for its tag (command 13) from `atUs`.
void HandheldReadsTag(sim::SimulatedLine& line, uint64_t atUs) {
  uint8_t frame[32];
  const size_t n = BuildShortRequest(frame, sizeof frame, 5, 1, 13, nullptr, 0);
  std::vector<uint8_t> request(frame, frame + n);
  request[6] &= 0x7F;  // the secondary master's address bit
  request.back() ^= 0x80;
  line.OtherMasterSends(atUs, request);
}

// A bursting instrument and another master's exchange, heard without a
// word sent.
TEST(ListenTest, HearsABurstingInstrumentAndAnotherMaster) {
  std::vector<sim::InstrumentConfig> loop = StillLoop();
  loop[0].burstMode = true;
  loop[0].burstCommand = 3;
  loop[0].burstPeriodMs = 1000;
  HartctlRig rig(loop);
  rig.onLineOpened = [](sim::SimulatedLine& line) { HandheldReadsTag(line, 1'400'000); };
  const testing::Outcome o = rig.Run({"--port", "sim", "--json", "listen", "--seconds", "1.5"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 4u) << o.out;
  // The first burst is due when the listening starts (the clock starts at
  // its period, 1 s); then the handheld's exchange, then the next burst.
  EXPECT_EQ(records[0].at("kind").text, "burst");
  EXPECT_EQ(records[0].at("long_address").text, "2605010203");
  EXPECT_EQ(records[0].at("command").text, "3");
  EXPECT_EQ(records[0].at("burst_mode").text, "true");
  EXPECT_EQ(records[0].at("damage").text, "");
  EXPECT_EQ(records[0].at("decoded").text.substr(0, 33), "loop_current_ma=12 pv=50 pv_unit=");
  EXPECT_EQ(records[0].at("time").text.substr(0, 20), "2026-12-24T12:00:01.");
  EXPECT_EQ(records[3].at("time").text.substr(0, 20), "2026-12-24T12:00:02.");
  EXPECT_EQ(records[1].at("kind").text, "request");
  EXPECT_EQ(records[1].at("master").text, "secondary");
  EXPECT_EQ(records[1].at("address").text, "1");
  EXPECT_EQ(records[1].at("command").text, "13");
  EXPECT_EQ(records[2].at("kind").text, "reply");
  EXPECT_EQ(records[2].at("command").text, "13");
  EXPECT_EQ(records[2].at("response_code").text, "0");
  EXPECT_NE(records[2].at("decoded").text.find("tag=\"TT-202\""), std::string::npos);
  EXPECT_EQ(records[3].at("kind").text, "burst");
  // Nothing was sent: the instruments heard the handheld's request alone.
  EXPECT_TRUE(rig.Loop().At(0).Heard().empty());
  ASSERT_EQ(rig.Loop().At(1).Heard().size(), 1u);
  EXPECT_FALSE(rig.Loop().At(1).Heard()[0].primaryMaster);
}

// A reply heard with an error code shows its data as they went by, but
// nothing decoded from them.
TEST(ListenTest, NoValuesFromAnErrorsData) {
  HartctlRig rig(StillLoop());
  rig.alterReplies = [](std::vector<uint8_t>& reply) { testing::Recode(reply, 13, 32); };
  rig.onLineOpened = [](sim::SimulatedLine& line) { HandheldReadsTag(line, 1'200'000); };
  const testing::Outcome o = rig.Run({"--port", "sim", "--json", "listen", "--seconds", "1"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 2u) << o.out;
  EXPECT_EQ(records[1].at("kind").text, "reply");
  EXPECT_EQ(records[1].at("response_code").text, "32");
  EXPECT_EQ(records[1].at("data").text.size(), 2u * 21);
  EXPECT_EQ(records[1].at("decoded").kind, testing::JsonValue::Kind::kNull);
}

}  // namespace
}  // namespace hart::ctl
