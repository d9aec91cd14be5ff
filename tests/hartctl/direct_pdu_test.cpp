// Direct PDU: read and cmd send their commands in one message to a native
// HART-IP instrument whose server takes them (with command 0 first, to be
// sure it is the target), and fall back to Token-Passing PDUs, once a
// session, against a server that refuses them or stays silent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hartip_message.h"
#include "core/hartip_v2.h"
#include "hartsim/frame_responder.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/hartctl/record_readers.h"
#include "tests/support/needs.h"

namespace hart::ctl {
namespace {

using testing::HartctlRig;
using testing::JsonLines;

std::vector<sim::InstrumentConfig> Still(size_t count) {
  std::vector<sim::InstrumentConfig> loop = sim::DefaultLoop();
  loop.resize(count);
  for (auto& config : loop) {
    config.pvAmplitude = 0;
    config.universalRevision = 7;
  }
  return loop;
}

// Counts the answers to Direct PDUs a server sends, by type.
struct DirectAnswers {
  int responses = 0;
  int refusals = 0;
  void Watch(hart::testing::LoopbackServer& server) {
    server.Server().SetOutgoingFilter([this](std::vector<uint8_t>& message) {
      if (message.size() >= hartip::kHeaderSize &&
          message[2] == static_cast<uint8_t>(hartip::MessageId::kDirectPdu)) {
        ++(message[1] == static_cast<uint8_t>(hartip::MessageType::kResponse) ? responses
                                                                              : refusals);
      }
      return true;
    });
  }
};

std::vector<uint8_t> CommandsHeard(const sim::Instrument& instrument) {
  std::vector<uint8_t> commands;
  for (const auto& heard : instrument.Heard()) commands.push_back(heard.command);
  return commands;
}

TEST(DirectPduTest, ReadAndCmdInOneMessageToANativeInstrument) {
  HART_SKIP_WITHOUT("loopback");
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    HartctlRig rig;
    hart::testing::LoopbackServer& server = rig.AddServer(Still(1));
    DirectAnswers direct;
    direct.Watch(server);
    const testing::Outcome read = rig.Run({"--port", server.Url(udp), "--json", "read", "0"});
    ASSERT_EQ(read.status, 0) << read.err;
    const auto records = JsonLines(read.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("pv").text, "50");
    EXPECT_EQ(records[0].at("loop_current_ma").text, "12");
    EXPECT_EQ(records[0].at("dv0_status").text, "good");
    EXPECT_EQ(direct.responses, 1);
    EXPECT_EQ(direct.refusals, 0);
    // The poll that found it, then 0, 3 and 9 of the one Direct PDU.
    EXPECT_EQ(CommandsHeard(server.Loop().At(0)), (std::vector<uint8_t>{0, 0, 3, 9}));

    const testing::Outcome cmd =
        rig.Run({"--port", server.Url(udp), "--json", "cmd", "0", "34", "40000000"});
    ASSERT_EQ(cmd.status, 0) << cmd.err;
    EXPECT_EQ(JsonLines(cmd.out).at(0).at("response_code").text, "0");
    EXPECT_EQ(direct.responses, 2);
    EXPECT_EQ(server.Loop().At(0).Heard().back().command, 34);
    EXPECT_EQ(server.Loop().At(0).Live().damping, 2.0f);
  }
}

TEST(DirectPduTest, FallsBackToTokenPassingOnceASessionWhereTheServerNaksIt) {
  HART_SKIP_WITHOUT("loopback");
  HartctlRig rig;
  hart::testing::LoopbackServer& server = rig.AddServer(Still(2));
  DirectAnswers direct;
  direct.Watch(server);
  const testing::Outcome o =
      rig.Run({"--port", server.Url(false), "--json", "watch", "1", "--count", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_EQ(r.at("ok").text, "true");
  // One NAK in the session; then frames alone.
  EXPECT_EQ(direct.refusals, 1);
  EXPECT_EQ(direct.responses, 0);
  EXPECT_EQ(CommandsHeard(server.Loop().At(1)), (std::vector<uint8_t>{0, 3, 9, 3, 9, 3, 9}));
}

// A server that ignores a message id it does not know: one time-out, then
// Token-Passing for the rest of the session.
TEST(DirectPduTest, ASilentServerCostsOneTimeOutASession) {
  HartctlRig rig;
  hart::testing::ScriptedPeer& peer = rig.AddScriptedServer();
  auto loop = std::make_shared<sim::InstrumentLoop>();
  for (const auto& config : Still(1)) loop->Add(config);
  sim::LoopResponder instruments(loop);
  peer.responder = [&](const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> reply;
    uint32_t turnaroundUs = 0;
    instruments.Answer(frame.data(), frame.size(), 0, reply, turnaroundUs);
    return reply;
  };
  peer.meddle = [](const hartip::Header& request, hart::testing::ScriptedPeer::Outgoing answer) {
    if (request.id == hartip::MessageId::kDirectPdu) return std::vector<decltype(answer)>{};
    return std::vector{answer};
  };
  const testing::Outcome o = rig.Run({"--port", "hartip://127.0.0.1", "--reply-timeout", "500",
                                      "--json", "watch", "0", "--count", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(JsonLines(o.out).size(), 3u);
  int directs = 0;
  for (const auto& heard : peer.heard) directs += heard.header.id == hartip::MessageId::kDirectPdu;
  EXPECT_EQ(directs, 1);
}

// Answers to a Direct PDU that cannot be taken, each read with every
// length checked: the reading comes from Token-Passing PDUs instead, the
// Direct PDU not tried again in the session.
TEST(DirectPduTest, AnswersThatDoNotReadOrComeFromAnotherInstrumentAreNotTaken) {
  auto loop = std::make_shared<sim::InstrumentLoop>();
  for (const auto& config : Still(1)) loop->Add(config);
  sim::LoopResponder instruments(loop);
  // Command 0's reply data of another instrument.
  std::vector<uint8_t> stranger = {254, 0x26, 0x05, 5, 7, 1, 1, 1, 0, 9, 9, 9};
  auto direct = [](std::vector<hartip::DirectCommand> commands) {
    hartip::DirectPdu pdu;
    pdu.commands = std::move(commands);
    return hartip::EncodeDirectResponse(pdu);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  };
  const std::vector<Case> cases = {
      {"an empty body", {}},
      {"the status bytes alone", {0, 0}},
      {"a command's head cut", {0, 0, 0, 0}},
      {"no response code", {0, 0, 0, 0, 0}},
      {"a byte count past the end", {0, 0, 0, 0, 9, 0}},
      {"fewer commands than asked", direct({{0, 0, {}}})},
      {"other commands than asked", direct({{0, 0, {}}, {1, 0, {}}, {9, 0, {}}})},
      {"another instrument's identity", direct({{0, 0, stranger}, {3, 0, {}}, {9, 0, {}}})},
      {"command 0 refused", direct({{0, 64, {}}, {3, 0, {}}, {9, 0, {}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HartctlRig rig;
    hart::testing::ScriptedPeer& peer = rig.AddScriptedServer();
    peer.responder = [&](const std::vector<uint8_t>& frame) {
      std::vector<uint8_t> reply;
      uint32_t turnaroundUs = 0;
      instruments.Answer(frame.data(), frame.size(), 0, reply, turnaroundUs);
      return reply;
    };
    peer.meddle = [&](const hartip::Header& request, hart::testing::ScriptedPeer::Outgoing answer) {
      if (request.id != hartip::MessageId::kDirectPdu) return std::vector{answer};
      hartip::Header h;
      h.type = hartip::MessageType::kResponse;
      h.id = request.id;
      h.sequence = request.sequence;
      answer.bytes = hartip::EncodeMessage(h, c.body.data(), c.body.size());
      return std::vector{answer};
    };
    const testing::Outcome o =
        rig.Run({"--port", "hartip://127.0.0.1", "--json", "watch", "0", "--count", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto records = JsonLines(o.out);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r.at("pv").text, "50");
    int directs = 0;
    for (const auto& heard : peer.heard)
      directs += heard.header.id == hartip::MessageId::kDirectPdu;
    EXPECT_EQ(directs, 1);
  }
}

}  // namespace
}  // namespace hart::ctl
