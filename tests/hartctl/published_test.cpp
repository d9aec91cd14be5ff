// Published burst messages over HART-IP: hartctl listen subscribes and
// writes each burst frame the server publishes as on the line, over TCP and
// UDP, and the server's audit log counts them; a published message is never
// taken for the reply to a request, whatever its sequence number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hartip_message.h"
#include "hartsim/frame_responder.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/hartctl/record_readers.h"
#include "tests/support/needs.h"

namespace hart::ctl {
namespace {

using testing::HartctlRig;
using testing::JsonLines;

std::vector<sim::InstrumentConfig> BurstingLoop() {
  std::vector<sim::InstrumentConfig> loop = sim::DefaultLoop();
  for (auto& config : loop) config.pvAmplitude = 0;
  loop[0].burstMode = true;
  loop[0].burstCommand = 3;
  loop[0].burstPeriodMs = 500;
  return loop;
}

TEST(PublishedTest, ListenOverHartIpHearsTheBurstsTheServerPublishes) {
  HART_SKIP_WITHOUT("loopback");
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    HartctlRig rig;
    hart::testing::LoopbackServer& server = rig.AddServer(BurstingLoop());
    const std::string url = server.Url(udp);
    const testing::Outcome o = rig.Run({"--port", url, "--json", "listen", "--seconds", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto records = JsonLines(o.out);
    ASSERT_GE(records.size(), 3u) << o.out;
    ASSERT_LE(records.size(), 5u) << o.out;
    for (const auto& r : records) {
      EXPECT_EQ(r.at("kind").text, "burst");
      EXPECT_EQ(r.at("long_address").text, "2605010203");
      EXPECT_EQ(r.at("command").text, "3");
      EXPECT_EQ(r.at("preambles").text, "0");
      EXPECT_EQ(r.at("damage").text, "");
      EXPECT_EQ(r.at("decoded").text.substr(0, 33), "loop_current_ma=12 pv=50 pv_unit=");
    }
    // Nothing went to the instruments: the server answered the
    // subscription itself.
    EXPECT_TRUE(server.Loop().At(0).Heard().empty());
    EXPECT_TRUE(server.Loop().At(1).Heard().empty());

    // The server counted what it published to that session.
    const testing::Outcome audit = rig.Run({"--port", url, "--json", "audit"});
    ASSERT_EQ(audit.status, 0) << audit.err;
    const auto sessions = JsonLines(audit.out);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].at("publishes").text, std::to_string(records.size()));
    EXPECT_EQ(sessions[1].at("publishes").text, "0");
  }
}

// watch --burst: each target found, then its burst frames as readings,
// over HART-IP (published) and on a modem line (heard), the modem never
// asked for a reading.
TEST(PublishedTest, WatchBurstTakesTheReadingsTheTargetsBurst) {
  HART_SKIP_WITHOUT("loopback");
  HartctlRig rig(BurstingLoop());
  hart::testing::LoopbackServer& server = rig.AddServer(BurstingLoop());
  for (const std::string& port : {server.Url(false), server.Url(true), std::string("sim")}) {
    SCOPED_TRACE(port);
    const testing::Outcome o =
        rig.Run({"--port", port, "--json", "watch", "PT-101", "--burst", "--count", "3"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 3u) << o.out;
    for (const auto& r : records) {
      EXPECT_EQ(r.at("port").text, port);
      EXPECT_EQ(r.at("target").text, "PT-101");
      EXPECT_EQ(r.at("ok").text, "true");
      EXPECT_EQ(r.at("long_address").text, "2605010203");
      EXPECT_EQ(r.at("pv").text, "50");
      EXPECT_EQ(r.at("loop_current_ma").text, "12");
      EXPECT_EQ(r.at("response_code").text, "0");
    }
  }
  // Only the finding asked anything of the instrument; the readings came
  // unasked.
  for (const auto& heard : server.Loop().At(0).Heard()) EXPECT_NE(heard.command, 3);
  for (const auto& heard : rig.Loop().At(0).Heard()) EXPECT_NE(heard.command, 3);

  // A target that is not there is a failed record; the others are watched.
  const testing::Outcome o = rig.Run(
      {"--port", server.Url(false), "--json", "watch", "NOSUCH", "0", "--burst", "--count", "1"});
  EXPECT_EQ(o.status, 1);
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 2u) << o.out;
  EXPECT_EQ(records[0].at("target").text, "NOSUCH");
  EXPECT_EQ(records[0].at("ok").text, "false");
  EXPECT_EQ(records[1].at("target").text, "0");
  EXPECT_EQ(records[1].at("ok").text, "true");
}

// A server that publishes, before each reply, a frame that would pass for
// it (the same sequence number, a reply to the same command with another
// value): the reading takes the reply.
TEST(PublishedTest, APublishedMessageIsNeverTakenForAReply) {
  for (const char* scheme : {"hartip", "hartip+udp"}) {
    SCOPED_TRACE(scheme);
    HartctlRig rig;
    hart::testing::ScriptedPeer& peer = rig.AddScriptedServer();
    std::vector<sim::InstrumentConfig> real = sim::DefaultLoop();
    std::vector<sim::InstrumentConfig> forged = sim::DefaultLoop();
    for (auto& config : real) config.pvAmplitude = 0;
    for (auto& config : forged) config.pvAmplitude = 0;
    forged[0].pvBase = 666.0f;
    auto answer = [](std::vector<sim::InstrumentConfig> configs) {
      auto loop = std::make_shared<sim::InstrumentLoop>();
      for (const auto& config : configs) loop->Add(config);
      return std::make_shared<sim::LoopResponder>(loop);
    };
    auto realLoop = answer(real);
    auto forgedLoop = answer(forged);
    uint64_t nowUs = 0;
    peer.responder = [&](const std::vector<uint8_t>& frame) {
      std::vector<uint8_t> reply;
      uint32_t turnaroundUs = 0;
      realLoop->Answer(frame.data(), frame.size(), nowUs += 100'000, reply, turnaroundUs);
      return reply;
    };
    int published = 0;
    peer.meddle = [&](const hartip::Header& request, hart::testing::ScriptedPeer::Outgoing reply) {
      if (request.id != hartip::MessageId::kTokenPassingPdu) return std::vector{reply};
      const std::vector<uint8_t> frame = peer.heard.back().body;
      std::vector<uint8_t> look;
      uint32_t turnaroundUs = 0;
      if (!forgedLoop->Answer(frame.data(), frame.size(), nowUs, look, turnaroundUs)) {
        return std::vector{reply};
      }
      hartip::Header h;
      h.type = hartip::MessageType::kPublish;
      h.id = hartip::MessageId::kTokenPassingPdu;
      h.sequence = request.sequence;
      hart::testing::ScriptedPeer::Outgoing publish = reply;
      publish.bytes = hartip::EncodeMessage(h, look.data(), look.size());
      publish.delayUs = 0;
      ++published;
      return std::vector{publish, reply};
    };
    const testing::Outcome o =
        rig.Run({"--port", std::string(scheme) + "://127.0.0.1", "--json", "read", "0"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_GT(published, 0);
    const auto records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].at("pv").text, "666");
    EXPECT_EQ(o.out.find("666"), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace hart::ctl
