// The tag reader over a transport of the link (a HART-IP server): one
// request, one reply each, judged by the reader's own checks, and the same
// lines printed as on the serial line.
#include "tagprobe/link/transport_port.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "core/line_observer.h"
#include "tagprobe/tagprobe.h"

namespace hart {
namespace {

using Bytes = std::vector<uint8_t>;

// A network that answers each request frame (from its delimiter) with what
// `answer` gives, as a whole frame; it says why when it cannot be reached.
class FakeNetwork final : public Transport {
 public:
  Received Transact(const uint8_t* frame, uint8_t length, TransactWatch&) override {
    size_t at = 0;
    while (at < length && frame[at] == kPreamble) ++at;
    requests.emplace_back(frame + at, frame + length);
    const Bytes reply = answer(requests.back());
    if (reply.empty()) return Received{};
    return buffers.Deliver(reply.data(), reply.size());
  }
  void ReplyJudged(const FrameVerdict& verdict) override { verdicts.push_back(verdict); }
  bool Connect(TransactWatch& watch) override {
    if (!refusal.empty()) watch.LinkProblem(refusal);
    return refusal.empty();
  }
  void Close() override { ++closes; }

  std::function<Bytes(const Bytes& request)> answer;
  std::string refusal;
  std::vector<Bytes> requests;
  std::vector<FrameVerdict> verdicts;
  int closes = 0;
  FrameBuffers buffers;
};

class CountedSleeps final : public ProbeSleeper {
 public:
  void SleepMs(uint32_t pauseMs) override { totalMs += pauseMs; }
  uint64_t totalMs = 0;
};

class Console final : public ProbeConsole {
 public:
  void Print(const std::string& text) override { out += text; }
  void PrintError(const std::string& text) override { err += text; }
  void ReadCharacter() override {}
  std::string out, err;
};

// The reply of a revision 5 instrument 26 05 01 02 03 tagged `tag`, or
// busy with command 13 while `busy` is above 0.
Bytes Answer(const Bytes& request, int& busy, const std::string& tag) {
  const size_t addressSize = AddressSizeOf(request[0]);
  const uint8_t command = request[1 + addressSize];
  Bytes data;
  uint8_t rc = 0;
  if (command == 0) {
    data = {254, 0x26, 0x05, 5, 5, 1, 3, 2, 0x00, 0x01, 0x02, 0x03};
  } else if (busy > 0) {
    --busy;
    rc = 32;
  } else {
    std::string padded = tag;
    padded.resize(8, ' ');
    data.resize(21, 0);
    PackAscii(padded.data(), 8, data.data());
  }
  Bytes reply;
  reply.reserve(8 + data.size() + addressSize);
  reply.push_back(ReplyDelimiterFor(request[0]));
  for (size_t i = 0; i < addressSize; ++i) reply.push_back(request[1 + i]);
  reply.push_back(command);
  reply.push_back(static_cast<uint8_t>(2 + data.size()));
  reply.push_back(rc);
  reply.push_back(0);
  for (uint8_t b : data) reply.push_back(b);
  reply.push_back(ComputeChecksum(reply.data(), reply.size()));
  return reply;
}

TEST(TransportProbePortTest, ReadsTheTagWithOneRequestAndOneReplyEach) {
  auto network = std::make_unique<FakeNetwork>();
  FakeNetwork& net = *network;
  int busy = 1;
  net.answer = [&busy](const Bytes& request) { return Answer(request, busy, "NET-101"); };
  TransportProbePort port(std::move(network));
  CountedSleeps sleeps;
  Console console;
  TagProbe probe(port, sleeps, console);
  EXPECT_EQ(probe.Run("hartip://gw", "hartip://gw"), kProbeExitTagRead);
  EXPECT_EQ(console.out,
            "Opening hartip://gw\n"
            "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
            "Reading tag name...\n"
            "Device Busy detected!\n"
            "The tag name of the device is NET-101 .\n"
            "Press return to exit!\n");
  // The requests as on the line, from their delimiter; no modem keyed, no
  // pause for a wire, no polls: the answer came with the request.
  ASSERT_EQ(net.requests.size(), 3u);
  EXPECT_EQ(net.requests[0], (Bytes{0x02, 0x80, 0x00, 0x00, 0x82}));
  EXPECT_EQ(net.requests[1], (Bytes{0x82, 0xA6, 0x05, 0x01, 0x02, 0x03, 0x0D, 0x00, 0x2C}));
  EXPECT_EQ(net.requests[2], net.requests[1]);
  EXPECT_EQ(sleeps.totalMs, 10u);  // after opening, as on the line
  // Each reply judged once, by the reader's checks.
  ASSERT_EQ(net.verdicts.size(), 3u);
  EXPECT_TRUE(net.verdicts[0].accepted);
  EXPECT_EQ(net.verdicts[1].reason, "busy");
  EXPECT_TRUE(net.verdicts[2].accepted);
  EXPECT_EQ(net.closes, 1);
}

TEST(TransportProbePortTest, AServerThatCannotBeReachedIsSaidAndNothingIsSent) {
  auto network = std::make_unique<FakeNetwork>();
  FakeNetwork& net = *network;
  net.refusal = "connection refused";
  TransportProbePort port(std::move(network));
  CountedSleeps sleeps;
  Console console;
  TagProbe probe(port, sleeps, console);
  EXPECT_EQ(probe.Run("hartip://gw", "hartip://gw"), kProbeExitFailed);
  EXPECT_EQ(console.out, "Opening hartip://gw\nCould not open com port!\nPress return to exit!\n");
  EXPECT_EQ(console.err, "tagprobe: connection refused\n");
  EXPECT_TRUE(net.requests.empty());
}

TEST(TransportProbePortTest, NoReplyIsNoDevice) {
  auto network = std::make_unique<FakeNetwork>();
  FakeNetwork& net = *network;
  net.answer = [](const Bytes&) { return Bytes{}; };
  TransportProbePort port(std::move(network));
  CountedSleeps sleeps;
  Console console;
  TagProbe probe(port, sleeps, console);
  EXPECT_EQ(probe.Run("hartip://gw", "hartip://gw"), kProbeExitFailed);
  EXPECT_EQ(console.out,
            "Opening hartip://gw\n"
            "Connection failed! No device response.\n"
            "Press return to exit!\n");
  EXPECT_EQ(net.requests.size(), 1u);
}

}  // namespace
}  // namespace hart
