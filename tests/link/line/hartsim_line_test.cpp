// The serial backend against the real simulator program on a pseudo-terminal:
// real binaries and real time, with generous time-outs and no assertions on
// how long anything took.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "link/line/modem_port.h"
#include "link/line/serial_backend.h"
#include "link/line/transact.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "tests/support/child_process.h"

namespace hart {
namespace {

class HartsimLineTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> options) {
    std::vector<std::string> args = {HARTSIM_PATH};
    args.insert(args.end(), options.begin(), options.end());
    sim_ = std::make_unique<test::Child>(args);
    ASSERT_TRUE(sim_->Started());
    ptyPath_ = sim_->ReadLine();
    ASSERT_FALSE(ptyPath_.empty()) << "the simulator printed no device path";
  }

  void TearDown() override {
    PortClose(port_, 0);
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait();
    }
  }

  void OpenCom1() {
    map_.SetOpener(0, SerialOpener(ptyPath_, clock_), ptyPath_);
    port_ = PortOpen(map_, kPortTable[0].portCode, kDivisor1200, kLineControl8O1, kRxBufferBytes,
                     kTxBufferBytes);
    ASSERT_TRUE(port_.IsOpen()) << map_.LastError();
    PortSetLine(port_, 1, kLineDtr);
    PortSetLine(port_, 0, kLineRts);
  }

  // Sends a request as a transaction would and gathers the reply until the
  // line has been quiet for a while: data bytes and their status bytes.
  void Exchange(const uint8_t* frame, size_t length, std::vector<uint8_t>& data,
                std::vector<uint8_t>& status) {
    PortFlushTx(port_);
    PortFlushRx(port_);
    PortSetLine(port_, 1, kLineRts);
    ASSERT_EQ(PortWrite(port_, frame, length), length);
    PortWaitTxEmpty(port_);
    PortSetLine(port_, 0, kLineRts);

    constexpr uint64_t kFirstByteUs = 5'000'000;
    constexpr uint64_t kQuietUs = 300'000;
    uint64_t deadlineUs = clock_.NowUs() + kFirstByteUs;
    size_t seen = 0;
    while (clock_.NowUs() < deadlineUs) {
      PortWaitRx(port_, clock_, deadlineUs);
      const size_t count = PortRxCount(port_);
      if (count != seen) {
        seen = count;
        deadlineUs = clock_.NowUs() + kQuietUs;
      }
    }
    std::vector<uint8_t> pairs(seen);
    ASSERT_EQ(PortRead(port_, pairs.data(), pairs.size()), seen);
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      status.push_back(pairs[i]);
      data.push_back(pairs[i + 1]);
    }
  }

  // Checks the reply and returns its data bytes.
  std::vector<uint8_t> CheckedReply(const std::vector<uint8_t>& data,
                                    const std::vector<uint8_t>& status, uint8_t delimiter,
                                    const uint8_t* address, size_t addressSize, uint8_t command) {
    for (size_t i = 0; i < status.size(); ++i) EXPECT_EQ(status[i], kStatusDataReady) << i;
    const long d = FindReply(data.data(), data.size(), delimiter);
    EXPECT_GE(d, 2) << "no FF FF delimiter in " << data.size() << " bytes";
    if (d < 2) return {};
    // Every byte before the delimiter is a preamble, intact.
    for (long i = 0; i < d; ++i) EXPECT_EQ(data[static_cast<size_t>(i)], kPreamble) << i;
    ResponseFrame layout;
    EXPECT_EQ(CheckReply(data.data(), status.data(), data.size(), static_cast<size_t>(d), address,
                         addressSize, command, 255, &layout),
              ReplyCheck::kOk);
    responseCode_ = layout.responseCode;
    preambles_ = static_cast<size_t>(d);
    return std::vector<uint8_t>(
        data.begin() + static_cast<long>(layout.dataOffset),
        data.begin() + static_cast<long>(layout.dataOffset + layout.dataLength));
  }

  RealClock clock_;
  PortMap map_;
  ModemPort port_;
  std::unique_ptr<test::Child> sim_;
  std::string ptyPath_;
  uint8_t responseCode_ = 0;  // of the last checked reply
  size_t preambles_ = 0;      // bytes before its delimiter, all 0xFF
};

TEST_F(HartsimLineTest, Command0ThenTagByLongAddress) {
  ASSERT_NO_FATAL_FAILURE(Start({"--tag", "PT-101", "--reply-preambles", "12", "--busy", "1"}));
  ASSERT_NO_FATAL_FAILURE(OpenCom1());
  uint8_t frame[64];
  const size_t n0 = BuildShortRequest(frame, sizeof frame, 5, 0, 0, nullptr, 0);
  ASSERT_GT(n0, 0u);
  std::vector<uint8_t> data, status;
  Exchange(frame, n0, data, status);
  const uint8_t shortAddress = ShortAddress(0);
  const std::vector<uint8_t> identityData =
      CheckedReply(data, status, kShortReplyDelimiter, &shortAddress, 1, 0);
  EXPECT_EQ(responseCode_, 0);
  // Every preamble arrived, none lost or doubled by the line discipline.
  EXPECT_EQ(preambles_, 12u);
  ASSERT_GE(identityData.size(), kCommand0DataLength);
  const DeviceIdentity device = IdentityFromCommand0(identityData.data());

  uint8_t address[kLongAddressSize];
  LongAddress(device, address);
  const size_t n13 = BuildLongRequest(frame, sizeof frame, RequestPreambles(device.preambleCount),
                                      address, 13, nullptr, 0);
  ASSERT_GT(n13, 0u);
  // The first read of the tag is answered busy, the second with the tag.
  constexpr uint8_t kBusy = 32;
  for (uint8_t expectedCode : {kBusy, uint8_t{0}}) {
    SCOPED_TRACE(int{expectedCode});
    data.clear();
    status.clear();
    Exchange(frame, n13, data, status);
    const std::vector<uint8_t> tagData =
        CheckedReply(data, status, kLongReplyDelimiter, address, kLongAddressSize, 13);
    EXPECT_EQ(responseCode_, expectedCode);
    if (expectedCode != 0) continue;
    ASSERT_GE(tagData.size(), 6u);
    char tag[9] = {};
    ASSERT_EQ(UnpackAscii(tagData.data(), 6, tag), 8u);
    EXPECT_STREQ(tag, "PT-101  ");
  }
}

// The whole road of a search request: the transaction of each build on the
// serial backend, on real time, against the simulator, whose default loop's
// turnaround varies from reply to reply. Where in the tick each transaction
// starts is not controlled here (the sweep of turnarounds on the virtual
// clock covers every phase); on a loaded machine a wake-up may come late, so
// each build gets the exchange's ten tries to bring in one valid reply.
TEST_F(HartsimLineTest, TransactionsOfBothBuildsGetTheReply) {
  ASSERT_NO_FATAL_FAILURE(Start({"--default-loop"}));
  map_.SetOpener(0, SerialOpener(ptyPath_, clock_), ptyPath_);
  ModemLine session;
  session.port = PortOpen(map_, kPortTable[0].portCode, kDivisor1200, kLineControl8O1,
                          kRxBufferBytes, kTxBufferBytes);
  ASSERT_TRUE(session.port.IsOpen()) << map_.LastError();
  PortSetLine(session.port, 1, kLineDtr);
  PortSetLine(session.port, 0, kLineRts);
  const uint8_t shortAddress = ShortAddress(0);
  for (const TransactTiming* timing : {&kBuildATiming, &kBuildBTiming}) {
    SCOPED_TRACE(timing->name);
    const size_t length =
        BuildShortRequest(session.txFrame, sizeof session.txFrame, 5, 0, 0, nullptr, 0);
    ASSERT_GT(length, 0u);
    bool valid = false;
    std::vector<LinkResult> results;
    for (int attempt = 0; attempt < 10 && !valid; ++attempt) {
      const LinkResult result = Transact(session, *timing, clock_, static_cast<uint8_t>(length));
      results.push_back(result);
      if ((result & 0xFF) != kLinkReceived) continue;
      const size_t characters = result >> 8;
      const long d = FindReply(session.rxData, characters, kShortReplyDelimiter);
      valid =
          d >= 2 && CheckReply(session.rxData, session.rxStatus, characters, static_cast<size_t>(d),
                               &shortAddress, 1, 0, 255, nullptr) == ReplyCheck::kOk;
    }
    EXPECT_TRUE(valid) << "no valid reply in " << results.size() << " transactions; last result "
                       << results.back();
  }
  PortClose(session.port, 0);
}

}  // namespace
}  // namespace hart
