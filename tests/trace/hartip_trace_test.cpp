// A traced exchange over HART-IP against the simulator's server, read back
// with tshark as a user would: the session's messages and the frames as
// they really went, between the real addresses and ports, over TCP (with
// its connection) or UDP, with the checkers' verdicts as comments.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/hartip_v2.h"
#include "link/exchange.h"
#include "link/hartip/transport.h"
#include "tests/link/hartip/fixture.h"
#include "tests/support/hartip_loopback.h"
#include "tests/support/instrument_identity.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark.h"
#include "trace/frame_trace.h"

namespace hart {
namespace {

using test::TsharkFields;

constexpr uint64_t kEpochUs = 1'700'000'000'000'000;

class HartIpTraceTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Udp() const { return GetParam(); }

  // Command 3 to the loop's instrument, the first reply's check byte
  // spoiled on its way out of the server; then the end of the program.
  void Run() {
    ASSERT_TRUE(dir_.Made());
    std::string whyNot;
    trace_ = trace::FrameTrace::Create(path_, trace::TraceSide::kMaster, "hartmenu-b test",
                                       kEpochUs, whyNot);
    ASSERT_NE(trace_, nullptr) << whyNot;
    HartIpAddress address;
    ASSERT_TRUE(ParseHartIpUrl(server_.Url(Udp()), address, whyNot)) << whyNot;
    auto dialer = MakePosixDialer(clock_, server_.Hook());
    HartIpTransport transport(address, *dialer, clock_, HartIpOptions{}, trace_.get());
    bool spoiled = false;
    server_.Server().SetOutgoingFilter([&spoiled](std::vector<uint8_t>& m) {
      if (m.size() > 8 && m[1] == 1 && m[2] == 3 && !spoiled) {
        m.back() ^= 0x5A;
        spoiled = true;
      }
      return true;
    });
    testing::Watch watch(clock_);
    uint8_t reply[24];
    const LinkContext link{transport, watch};
    ASSERT_EQ(ExchangeCommand(link, nullptr, 0, reply, sizeof reply,
                              testing::IdentityOf(sim::InstrumentConfig{}), 3)
                  .Value(),
              24 * 256);
    transport.Close();
    server_.Settle();
    trace_.reset();
  }

  VirtualClock clock_{10'000'000};
  testing::LoopbackServer server_{clock_, {sim::InstrumentConfig{}}};
  test::TempDir dir_{"hartip_trace"};
  std::string path_ = dir_.File("hartip.pcapng");
  std::unique_ptr<trace::FrameTrace> trace_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HartIpTraceTest, ::testing::Values(false, true),
                         testing::TcpOrUdp);

TEST_P(HartIpTraceTest, TheMessagesAsTheyWentWithTheVerdicts) {
  Run();
  const std::string proto = Udp() ? "udp" : "tcp";
  // The client's own port, from the first packet, tells tshark where HART-IP
  // runs (the server's port is a free one, and over UDP the session has one
  // of its own).
  const auto ports = TsharkFields(path_, {proto + ".srcport"});
  ASSERT_FALSE(ports.empty());
  const std::string client = ports[0][0];
  const auto rows = TsharkFields(
      path_,
      {"ip.src", "ip.dst", proto + ".srcport", proto + ".dstport", "tcp.flags.syn", "tcp.flags.fin",
       "hart_ip.message_type", "hart_ip.message_id", "hart_ip.transaction_id", "hart_ip.pt.command",
       "hart_ip.session_init.master_type", "frame.comment"},
      {proto + ".port==" + client});
  const std::string server = std::to_string(server_.Port());

  struct Row {
    const char* type;  // "" for a packet without HART-IP
    const char* id;
    bool fromClient;
    const char* comment;
  };
  std::vector<Row> expected;
  if (!Udp()) {
    expected.push_back({"", "", true, "connection opened"});
    expected.push_back({"", "", false, ""});
    expected.push_back({"", "", true, ""});
  }
  const std::vector<Row> messages = {
      {"0", "0", true, ""},                             // Session Initiate
      {"1", "0", false, ""},                            // its answer
      {"0", "3", true, ""},                             // command 3
      {"1", "3", false, "rejected: check byte wrong"},  // the spoiled reply
      {"0", "3", true, ""},                             // the second attempt
      {"1", "3", false, "accepted"},                    // its reply
      {"0", "1", true, ""},                             // Session Close
      {"1", "1", false, ""},                            // its answer
  };
  expected.insert(expected.end(), messages.begin(), messages.end());
  if (!Udp()) expected.push_back({"", "", true, "connection closed"});

  ASSERT_EQ(rows.size(), expected.size());
  uint16_t sequence = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    const std::vector<std::string>& r = rows[i];
    const Row& e = expected[i];
    EXPECT_EQ(r[0], "127.0.0.1");
    EXPECT_EQ(r[1], "127.0.0.1");
    EXPECT_EQ(e.fromClient ? r[2] : r[3], client);
    // TCP to the server's port; over UDP the server answers the initiate
    // from a port of the session's own, where the rest goes.
    const std::string& serverPort = e.fromClient ? r[3] : r[2];
    if (!Udp() || i == 0) {
      EXPECT_EQ(serverPort, server);
    } else {
      EXPECT_NE(serverPort, server);
    }
    EXPECT_EQ(r[6], e.type);
    EXPECT_EQ(r[7], e.id);
    EXPECT_EQ(r[11], e.comment);
    if (!Udp()) {
      EXPECT_EQ(r[4], i < 2 ? "1" : "0");
      EXPECT_EQ(r[5], i + 1 == rows.size() ? "1" : "0");
    }
    if (std::string(e.type) == "0") {
      // Requests count up; each answer repeats its request's number.
      const uint16_t n = static_cast<uint16_t>(std::stoi(r[8]));
      EXPECT_GT(n, sequence);
      sequence = n;
    } else if (std::string(e.type) == "1") {
      EXPECT_EQ(r[8], std::to_string(sequence));
    }
    if (std::string(e.id) == "3") {
      EXPECT_EQ(r[9], "3");
    }
    if (std::string(e.id) == "0" && e.fromClient) {
      EXPECT_EQ(r[10], "1");  // a primary master
    }
  }
}

// The messages version 2 adds, in the clear in the trace, each with what it
// carries in its comment: a Direct PDU's commands, the audit log's records,
// a published burst.
TEST_P(HartIpTraceTest, DirectPduAuditLogAndPublishesInTheClear) {
  ASSERT_TRUE(dir_.Made());
  sim::InstrumentConfig bursting;
  bursting.universalRevision = 7;
  bursting.burstMode = true;
  bursting.burstCommand = 1;
  bursting.burstPeriodMs = 500;
  testing::LoopbackServer server(clock_, {bursting});
  std::string whyNot;
  trace_ =
      trace::FrameTrace::Create(path_, trace::TraceSide::kMaster, "hartctl test", kEpochUs, whyNot);
  ASSERT_NE(trace_, nullptr) << whyNot;
  HartIpAddress address;
  ASSERT_TRUE(ParseHartIpUrl(server.Url(Udp()), address, whyNot)) << whyNot;
  auto dialer = MakePosixDialer(clock_, server.Hook());
  HartIpTransport transport(address, *dialer, clock_, HartIpOptions{}, trace_.get());
  testing::Watch watch(clock_);
  hartip::DirectPdu request;
  request.commands = {{0, 0, {}}, {3, 0, {}}};
  ASSERT_TRUE(transport.ExchangeDirect(request, watch, whyNot)) << whyNot;
  ASSERT_TRUE(transport.ReadAuditLog(watch, whyNot)) << whyNot;
  int published = 0;
  transport.SetPublishListener([&](const std::vector<uint8_t>&, uint64_t) { ++published; });
  hartip::Subscription every;
  every.flags = hartip::kSubscribeProcessData;
  ASSERT_TRUE(transport.Subscribe(every, watch, whyNot)) << whyNot;
  while (published == 0 && transport.AwaitPublished(clock_.NowUs() + 2'000'000, watch)) {
  }
  EXPECT_GE(published, 1);
  transport.Close();
  server.Settle();
  trace_.reset();

  const auto rows = TsharkFields(path_, {"frame.comment"});
  std::vector<std::string> comments;
  for (const auto& r : rows) {
    if (!r.empty() && !r[0].empty()) comments.push_back(r[0]);
  }
  auto has = [&](const std::string& text) {
    for (const std::string& c : comments) {
      if (c.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Direct PDU: commands 0, 3")) << ::testing::PrintToString(comments);
  EXPECT_TRUE(has("Direct PDU: commands 0 (response code 0), 3 (response code 0)"));
  EXPECT_TRUE(has("Read Audit Log: 255 records from record 0"));
  EXPECT_TRUE(has("Read Audit Log: 1 record from record 0"));
  EXPECT_TRUE(has("publish message 0: a burst frame, command 1"));
}

}  // namespace
}  // namespace hart
