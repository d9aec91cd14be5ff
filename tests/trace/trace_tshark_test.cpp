// A traced command exchange on the simulated line, read back with tshark's
// stock HART-IP dissector as a user would: every request and reply in order,
// decoded, with the comments that say what the line did to them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "link/exchange.h"
#include "link/line/observed_backend.h"
#include "link/transport.h"
#include "simulated_line/line.h"
#include "tests/link/line_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark.h"
#include "trace/frame_trace.h"

namespace hart {
namespace {

using test::EpochUs;
using test::TsharkFields;

constexpr uint64_t kEpochUs = 1'700'000'000'000'000;
constexpr uint8_t kTagCommand = 13;

DeviceIdentity Device() {
  DeviceIdentity d{};
  d.preambleCount = 5;
  d.manufacturerId = 0x11;
  d.deviceType = 0x22;
  d.deviceId[2] = 0x02;
  d.deviceId[1] = 0x01;
  return d;
}

// Command 13 data: tag and descriptor in packed ASCII, then the date.
std::vector<uint8_t> TagData() {
  std::string text = "FT-300  ";
  text += "FLOW TO TANK 2  ";
  std::vector<uint8_t> data(18);
  PackAscii(text.data(), 24, data.data());
  for (uint8_t b : {7, 3, 95}) data.push_back(b);
  return data;
}

class TracedExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Made());
    std::string whyNot;
    trace_ = trace::FrameTrace::Create(path_, trace::TraceSide::kMaster, "hartmenu-a test",
                                       kEpochUs, whyNot);
    ASSERT_NE(trace_, nullptr) << whyNot;
    // COM1 leads to the simulated line, watched on its way as --trace does.
    PortMap::Opener simulated = [this](const LineSettings&, std::string&) {
      auto backend = std::make_unique<sim::SimulatedLine>(instrument_.Responder(), clock_);
      line_ = backend.get();
      return std::unique_ptr<PortBackend>(std::move(backend));
    };
    ports_.SetOpener(0, ObservedOpener(simulated, "simulated line", clock_, *trace_),
                     "simulated line");
    modemLine_.Port() = PortOpen(ports_, kPortTable[0].portCode, kDivisor1200, kLineControl8O1,
                                 kRxBufferBytes, kTxBufferBytes);
    ASSERT_TRUE(modemLine_.Port().IsOpen()) << ports_.LastError();
    PortSetLine(modemLine_.Port(), 1, kLineDtr);
    PortSetLine(modemLine_.Port(), 0, kLineRts);
  }
  // Ends the session and the trace, as quitting the program does.
  void Finish() {
    modemLine_.Close();
    trace_.reset();
  }

  int answers_ = 0;
  testing::ScriptedInstrument instrument_{[this](const std::vector<uint8_t>& frame) {
    ++answers_;
    std::vector<uint8_t> reply =
        testing::GoodReply(frame, answers_ == 3 ? 0x40 : 0x00, 0x00, TagData());
    if (answers_ == 2) reply.back() ^= 0x5A;  // a check byte spoiled on the way
    return reply;
  }};
  VirtualClock clock_{10'000'000};
  test::TempDir dir_{"traced_exchange"};
  std::string path_ = dir_.File("exchange.pcapng");
  std::unique_ptr<trace::FrameTrace> trace_;
  PortMap ports_;
  testing::LineSession session_;
  ModemLineTransport modemLine_{ModemPort(), kBuildATiming, clock_};
  sim::SimulatedLine* line_ = nullptr;
};

TEST_F(TracedExchangeTest, EveryRequestAndReplyDecodesWithItsReason) {
  // Noise while build A listens for a quiet line, then a first reply with
  // garbage before it and a parity error on its check byte; the second has
  // a wrong check byte; the third is good.
  line_->Inject(clock_.NowUs() + 30'000, {0x55, 0x55, 0x55}, kFramingError);
  sim::ReplyFault spoiled;
  spoiled.replies = 1;
  spoiled.garbageBefore = {0x00, 0x1B, 0x7E};
  spoiled.flags = {{-1, kParityError}};
  line_->AddReplyFault(spoiled);

  testing::FakeDisplay display(clock_);
  ModemLineTransport& modemLine = modemLine_;
  const LinkContext link{modemLine, display};
  uint8_t reply[21] = {};
  ASSERT_EQ(ExchangeCommand(session_, link, nullptr, 0, reply, sizeof reply, Device(), kTagCommand),
            21 * 256);
  EXPECT_EQ(display.attempts, (std::vector<int>{1, 2, 3}));
  const std::vector<sim::SentCharacter> sent = line_->SentLog();
  Finish();

  const std::vector<std::vector<std::string>> rows =
      TsharkFields(path_, {"frame.time_epoch", "ip.src", "ip.dst", "udp.dstport",
                           "hart_ip.message_type", "hart_ip.transaction_id", "hart_ip.pt.command",
                           "hart_ip.pt.long_address", "hart_ip.pt.length",
                           "hart_ip.pt.response_code", "hart_ip.pt.rsp.tag", "frame.comment"});
  const size_t replyFrame = 1 + 5 + 1 + 1 + 2 + 21 + 1;  // delimiter through check byte
  const std::string checkByte = std::to_string(3 + 5 + replyFrame);
  const struct {
    bool request;
    const char* sequence;
    const char* length;
    const char* responseCode;
    std::string comment;
  } expected[] = {
      {false, "0", "", "",
       "no frame in 3 characters: 55 55 55; line errors: character 1 framing, character 2 "
       "framing, character 3 framing"},
      {true, "1", "0", "", "5 preambles"},
      {false, "1", "23", "0",
       "5 preambles; 3 characters before the frame: 00 1b 7e; line errors: character " + checkByte +
           " parity (check byte); rejected: line error on a character of the frame"},
      {true, "2", "0", "", "5 preambles"},
      {false, "2", "23", "0", "5 preambles; rejected: check byte wrong"},
      {true, "3", "0", "", "5 preambles"},
      {false, "3", "23", "64", "5 preambles; accepted"},
  };
  ASSERT_EQ(rows.size(), std::size(expected));
  const size_t requestBytes = 5 + 1 + 5 + 1 + 1 + 1;
  uint64_t lastUs = 0;
  uint64_t requestUs = 0;
  int requests = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    const std::vector<std::string>& r = rows[i];
    const auto& e = expected[i];
    EXPECT_EQ(r[1], e.request ? "127.0.0.1" : "127.0.0.2");
    EXPECT_EQ(r[2], e.request ? "127.0.0.2" : "127.0.0.1");
    EXPECT_EQ(r[3], "5094");
    EXPECT_EQ(r[4], e.request ? "0" : "1");
    EXPECT_EQ(r[5], e.sequence);
    EXPECT_EQ(r[8], e.length);
    EXPECT_EQ(r[9], e.responseCode);
    EXPECT_EQ(r[11], e.comment);
    const uint64_t atUs = EpochUs(r[0]);
    EXPECT_GT(atUs, lastUs);
    lastUs = atUs;
    if (i == 0) continue;  // the noise
    EXPECT_EQ(r[6], "13");
    EXPECT_EQ(r[7], "9122000102");
    if (e.request) {
      // Stamped with the moment the first character of the request went out.
      EXPECT_EQ(atUs, kEpochUs + sent.at(static_cast<size_t>(requests) * requestBytes).startUs);
      ++requests;
      requestUs = atUs;
    } else {
      EXPECT_GE(atUs - requestUs, WireTimeUs(requestBytes));
      EXPECT_EQ(r[10], "FT-300  ");
    }
  }
}

}  // namespace
}  // namespace hart
