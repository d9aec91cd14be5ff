// The guard that takes an instrument out of fixed current mode when the
// program ends, on a simulated line and virtual time.
#include "link/fixed_current.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "link/poll.h"
#include "platform/signals.h"
#include "tests/link/line_fixture.h"
#include "tests/support/counting_transport.h"

namespace hart::testing {
namespace {

// Runs the guard and the exchange against a scripted instrument: the fixture's reply callback
// records each request that reaches the line, then answers it or stays silent as the test chooses.
// The tests raise an end request, let the guard go out of scope or call it directly, and count
// what was heard. The end request outlives any one object, so it has to be cleared between tests
// and between the cases of a loop.
constexpr DeviceIdentity kDevice{5, 0x26, 0x05, {0x01, 0x02, 0x03}, 1, 1, 0};

struct Heard {
  uint8_t command;
  std::vector<uint8_t> data;
};

class FixedCurrentTest : public ::testing::Test {
 protected:
  FixedCurrentTest()
      : fixture([this](const std::vector<uint8_t>& frame) {
          // Command at byte 6 and data from byte 8 hold only for a long-address frame: delimiter,
          // five address bytes, command, byte count, data. The last byte is the check byte, so it
          // is left out.
          heard.push_back(
              Heard{frame[6], std::vector<uint8_t>(frame.begin() + 8, frame.end() - 1)});
          // The request is recorded before this test, so unanswered attempts are counted in heard
          // too.
          if (!answering) return std::vector<uint8_t>{};
          return GoodReply(frame, 0, 0, heard.back().data);
        }) {}
  // Without this, a request raised by one test would still stand when the next one starts.
  ~FixedCurrentTest() override { ClearEndRequest(); }

  LinkContext Link() { return LinkContext{modemLine, display}; }

  bool answering = true;
  std::vector<Heard> heard;
  LineFixture fixture;
  ModemLineTransport modemLine{std::move(fixture.session.port), kBuildATiming, fixture.clock};
  FakeDisplay display{fixture.clock};
};

const std::vector<uint8_t> kZeroMa{0x00, 0x00, 0x00, 0x00};

TEST_F(FixedCurrentTest, AnEndWhileTheInstrumentMayBeFixedSendsTheExitWithTheLinesFullTiming) {
  {
    FixedCurrentGuard guard(Link(), kDevice);
    guard.Entering();
    RequestEnd(SIGTERM);
    ASSERT_TRUE(Ending());
  }
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].command, kFixedCurrentCommand);
  EXPECT_EQ(heard[0].data, kZeroMa);
  // The exit went out whole, RTS keyed for it alone, and nothing came of
  // the keyboard or the screen.
  EXPECT_EQ(fixture.RtsOnTimes().size(), 1u);
  EXPECT_TRUE(display.attempts.empty());
  EXPECT_EQ(display.keyChecks, 0);
}

// The exit at the end that gets no reply is told to the program, which must
// say that the instrument may still be at a fixed current.
TEST_F(FixedCurrentTest, AnInstrumentThatDoesNotAnswerIsAskedABoundedNumberOfTimesAndItIsSaid) {
  answering = false;
  int said = 0;
  {
    FixedCurrentGuard guard(Link(), kDevice);
    guard.OnExitUnanswered([&said] { ++said; });
    guard.Entering();
    RequestEnd(SIGINT);
  }
  EXPECT_EQ(heard.size(), static_cast<size_t>(kEndExitAttempts));
  EXPECT_EQ(said, 1);
}

TEST_F(FixedCurrentTest, NothingIsSentWhereTheFlowTookCareOfIt) {
  struct Case {
    const char* name;
    bool entered;
    bool left;
    bool end;
  };
  const Case cases[] = {
      {"never entered, then the end", false, false, true},
      {"entered and left, then the end", true, true, true},
      {"entered, no end: the flow's own screens decide", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    {
      FixedCurrentGuard guard(Link(), kDevice);
      if (c.entered) guard.Entering();
      if (c.left) guard.Left();
      if (c.end) RequestEnd(SIGHUP);
    }
    EXPECT_TRUE(heard.empty());
    ClearEndRequest();
  }
}

TEST_F(FixedCurrentTest, LeaveNowIgnoresTheKeyboardAndSaysWhetherTheInstrumentAnswered) {
  FixedCurrentGuard guard(Link(), kDevice);
  int said = 0;
  guard.OnExitUnanswered([&said] { ++said; });
  guard.Entering();
  display.keyAfterAttempts = 0;  // a key typed ahead
  EXPECT_TRUE(guard.LeaveNow());
  EXPECT_FALSE(guard.MayBeFixed());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].data, kZeroMa);
  EXPECT_EQ(said, 0);

  answering = false;
  guard.Entering();
  EXPECT_FALSE(guard.LeaveNow(2));
  EXPECT_TRUE(guard.MayBeFixed());
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(said, 1);
}

class QuietPoll final : public PollObserver {
 public:
  void Trying(uint8_t, int) override {}
  void Refused(uint8_t, SearchFault) override {}
};

// Once an end is requested, neither the exchange nor the search's polling
// hands another request to the transport, whichever it is; held, the end
// lets one through.
TEST_F(FixedCurrentTest, OnceAnEndIsRequestedNoOtherRequestGoesOut) {
  RequestEnd(SIGTERM);
  uint8_t reply[4];
  const ExchangeResult result(
      ExchangeCommand(fixture.session, Link(), nullptr, 0, reply, sizeof reply, kDevice, 3));
  EXPECT_FALSE(result.Replied());
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(fixture.SentBytes().empty());

  // Counting calls to the transport shows that the request stops before it, which an empty line
  // alone would not prove.
  CountingTransport counting;
  const LinkContext link{counting, display};
  QuietPoll observer;
  EXPECT_EQ(ExchangeCommand(fixture.session, link, nullptr, 0, reply, sizeof reply, kDevice, 3),
            kExchangeFailed);
  EXPECT_FALSE(PollAddress(fixture.session, counting, display, 5, 0, observer).found);
  EXPECT_EQ(counting.transactions, 0);
  EndHold hold;
  ExchangeCommand(fixture.session, link, nullptr, 0, reply, sizeof reply, kDevice, 3);
  // The count was still zero before the hold, so all of these transactions come from the single
  // held exchange using up its attempts.
  EXPECT_EQ(counting.transactions, kExchangeAttempts);
}

}  // namespace
}  // namespace hart::testing
