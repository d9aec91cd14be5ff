// The simulated line carrying a loop of simulated instruments: the master's
// transaction and exchange against them, and the opener --simulate uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "link/exchange.h"
#include "link/line/transact.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"

namespace hart::sim {
namespace {

// Stands in for the operator's screen. It never reports a key, so no key press cuts an exchange
// short, and it records the attempt numbers for the retry test. Pause returns without moving the
// virtual clock, so it takes no simulated time.
class NoScreen final : public ExchangeDisplay {
 public:
  bool KeyWaiting() override { return false; }
  void ShowAttempt(int attempt) override { attempts.push_back(attempt); }
  void ShowReceivedBytes(const char*) override {}
  void Pause(uint32_t) override {}
  std::vector<int> attempts;
};

// The tests tell the instruments apart by the low device id byte or the tag: id 1 gives FIRST, any
// other value SECOND. Two instruments on one loop therefore need different low bytes as well as
// different polling addresses.
InstrumentConfig At(uint8_t pollingAddress, uint8_t deviceIdLow) {
  InstrumentConfig c;
  c.pollingAddress = pollingAddress;
  c.manufacturerId = 0x26;
  c.deviceType = 0x05;
  c.deviceId[0] = 0x00;
  c.deviceId[1] = 0x00;
  c.deviceId[2] = deviceIdLow;
  c.tag = deviceIdLow == 1 ? "FIRST" : "SECOND";
  c.pvAmplitude = 0;
  return c;
}

// Two instruments share one line: polling address 0 with device id 1, and address 1 with device id
// 2. The modem is built around an empty port and gets its backend in the constructor body, once
// the loop is filled.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    loop->Add(At(0, 1));
    loop->Add(At(1, 2));
    auto backend = std::make_unique<SimulatedLine>(loop, clock);
    // The port takes ownership in the next statement, so the raw pointer must be taken first. It
    // stays usable while the port keeps the backend.
    line = backend.get();
    modem.Port() = ModemPort(std::move(backend), kRxBufferBytes);
    // A line opens with DTR and RTS both on; RTS goes off here so that the line is not keyed until
    // a transaction starts.
    PortSetLine(modem.Port(), 1, kLineDtr);
    PortSetLine(modem.Port(), 0, kLineRts);
  }

  // One transaction; what came back is in session.rxData / rxStatus.
  LinkResult Command0(uint8_t pollingAddress) {
    const size_t n = BuildShortRequest(session.txFrame, sizeof session.txFrame, 20, pollingAddress,
                                       0, nullptr, 0);
    NoScreen screen;
    const Received got = modem.Transact(session.txFrame, static_cast<uint8_t>(n), screen);
    std::copy(got.data, got.data + got.Characters(), session.rxData);
    std::copy(got.status, got.status + got.Characters(), session.rxStatus);
    return got.link;
  }

  VirtualClock clock{10'000'000};
  std::shared_ptr<InstrumentLoop> loop = std::make_shared<InstrumentLoop>();
  SimulatedLine* line = nullptr;
  ModemLineTransport modem{ModemPort(), kBuildATiming, clock};
  ModemLine session;
};

TEST_F(LoopTest, EachPollingAddressAnswersForItself) {
  for (uint8_t address : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(address));
    const LinkResult r = Command0(address);
    ASSERT_EQ(r & 0xFF, kLinkReceived);
    // The result packs two values: the link code in the low byte and the number of characters in
    // the high byte.
    const size_t n = r >> 8;
    const long d = FindReply(session.rxData, n, kShortReplyDelimiter);
    ASSERT_GE(d, 0);
    const uint8_t requestAddress = ShortAddress(address);
    ResponseFrame layout;
    ASSERT_EQ(CheckReply(session.rxData, session.rxStatus, n, static_cast<size_t>(d),
                         &requestAddress, 1, 0, kCommand0DataLength, &layout),
              ReplyCheck::kOk);
    const DeviceIdentity id = IdentityFromCommand0(session.rxData + layout.dataOffset);
    EXPECT_EQ(id.deviceId[2], address + 1);
  }
  // Nobody lives at address 5.
  EXPECT_EQ(Command0(5), kLinkNoReply);
  // Three requests went out, but Heard holds the ones meant for that instrument, so the request to
  // address 5 shows up in neither list.
  EXPECT_EQ(loop->At(0).Heard().size(), 1u);
  EXPECT_EQ(loop->At(1).Heard().size(), 1u);
}

TEST_F(LoopTest, ExchangesReachTheAddressedInstrumentOnly) {
  NoScreen screen;
  const LinkContext link{modem, screen};
  DeviceIdentity second{};
  second.preambleCount = 5;
  second.manufacturerId = 0x26;
  second.deviceType = 0x05;
  second.deviceId[2] = 2;
  uint8_t reply[21];
  // Here the low byte 0 means success and the high byte counts data bytes: 21 * 256 is 21 bytes,
  // which fills reply exactly.
  ASSERT_EQ(ExchangeCommand(link, nullptr, 0, reply, sizeof reply, second, 13).Value(), 21 * 256);
  char tag[9] = {};
  // Characters are packed in six bits, so 6 bytes hold 8 of them, and SECOND comes back padded
  // with two spaces. The ninth element of tag keeps the terminator for EXPECT_STREQ.
  ASSERT_EQ(UnpackAscii(reply, 6, tag), 8u);
  EXPECT_STREQ(tag, "SECOND  ");
  EXPECT_EQ(loop->At(0).Heard().size(), 0u);
  ASSERT_EQ(loop->At(1).Heard().size(), 1u);
  EXPECT_EQ(loop->At(1).Heard()[0].command, 13);
  EXPECT_TRUE(loop->At(1).Heard()[0].longFrame);
}

TEST_F(LoopTest, SilentRepliesAreRetried) {
  NoScreen screen;
  const LinkContext link{modem, screen};
  ReplyFault silent;
  // The fault swallows two replies, not the requests: the instrument hears three requests, and the
  // third attempt gets its answer.
  silent.replies = 2;
  silent.silence = true;
  line->AddReplyFault(silent);
  DeviceIdentity first{};
  first.preambleCount = 5;
  first.manufacturerId = 0x26;
  first.deviceType = 0x05;
  first.deviceId[2] = 1;
  uint8_t reply[24];
  const uint16_t r = ExchangeCommand(link, nullptr, 0, reply, sizeof reply, first, 3).Value();
  EXPECT_EQ(r & 0xFF, 0);
  EXPECT_GT(r >> 8, 0);
  EXPECT_EQ(screen.attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop->At(0).Heard().size(), 3u);
}

TEST(SimulatedOpenerTest, OpensTheLoopAtTheHartLineSettingsOnly) {
  VirtualClock clock;
  auto loop = std::make_shared<InstrumentLoop>();
  loop->Add(At(0, 1));
  PortMap map;
  map.SetOpener(0, MakeSimulatedOpener(loop, clock), "simulated loop");
  ModemPort port = PortOpen(map, kPortTable[0].portCode, kDivisor1200, kLineControl8O1,
                            kRxBufferBytes, kTxBufferBytes);
  ASSERT_TRUE(port.IsOpen());
  EXPECT_EQ(port.Backend()->Lines(), kLineDtr | kLineRts);
  PortClose(port, 0);

  // Same port with another divisor: the opener refuses it, the port stays closed and the map keeps
  // an error text.
  ModemPort wrong =
      PortOpen(map, kPortTable[0].portCode, 12, kLineControl8O1, kRxBufferBytes, kTxBufferBytes);
  EXPECT_FALSE(wrong.IsOpen());
  EXPECT_FALSE(map.LastError().empty());
}

// The default loop is what --simulate shows. Its instruments vary their
// turnaround from reply to reply as real ones do, so build B's one-tick
// silence window (which takes a reply whose first character came in the last
// character time of a tick as complete after that one character) cannot hit
// the same phase on all ten attempts of an exchange.
TEST(DefaultLoopTest, EveryCommand3ExchangeSucceedsWithEitherBuild) {
  for (const TransactTiming* timing : {&kBuildATiming, &kBuildBTiming}) {
    SCOPED_TRACE(timing->name);
    VirtualClock clock{1'000'000};
    auto loop = std::make_shared<InstrumentLoop>();
    for (const InstrumentConfig& config : DefaultLoop()) loop->Add(config);
    NoScreen screen;
    ModemLineTransport modemLine(
        ModemPort(std::make_unique<SimulatedLine>(loop, clock), kRxBufferBytes), *timing, clock);
    const LinkContext link{modemLine, screen};
    for (int pass = 0; pass < 200; ++pass) {
      const InstrumentConfig& config = loop->At(pass % loop->Size()).Config();
      DeviceIdentity device{};
      device.preambleCount = config.preamblesRequired;
      device.manufacturerId = config.manufacturerId;
      device.deviceType = config.deviceType;
      std::copy(config.deviceId, config.deviceId + 3, device.deviceId);
      uint8_t reply[24];
      const uint16_t r = ExchangeCommand(link, nullptr, 0, reply, sizeof reply, device, 3).Value();
      // An exchange may use several attempts; the test fails when the low byte of its final result
      // is not 0.
      ASSERT_EQ(r & 0xFF, 0) << "pass " << pass;
      // The monitor screens pause between passes; vary where the next one starts.
      clock.AdvanceUs(20'000 + 7'919u * static_cast<unsigned>(pass % 13));
    }
  }
}

}  // namespace
}  // namespace hart::sim
