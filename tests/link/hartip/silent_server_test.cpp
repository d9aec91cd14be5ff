// The search and a find by tag over HART-IP against a server that stays
// silent where nobody answers (as a HART-IP instrument or a pass-through
// gateway may), on virtual time: the simulator's instruments (and its I/O
// system) answer the frames, the scripted server drops every answer that
// says nobody did. What each empty address costs is the virtual time taken,
// which is deterministic.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "link/exchange.h"
#include "link/poll.h"
#include "tests/link/hartip/fixture.h"
#include "tests/link/hartip/scripted_peer.h"
#include "tests/link/hartip/silent_peer.h"

namespace hart {
namespace {

using hartip::MessageId;
using testing::ScriptedPeer;

constexpr uint64_t kSearchGoalUs = 5'000'000;

sim::InstrumentConfig At(uint8_t pollingAddress, const std::string& tag) {
  return testing::TaggedAt(pollingAddress, tag);
}

struct Unseen final : PollObserver {
  void Trying(uint8_t, int) override {}
  void Refused(uint8_t, SearchFault) override {}
};

using testing::Nobody;

struct Silent {
  // `channel`: the loop lies behind an I/O system, reached as /0/0.
  Silent(bool udp, bool channel, Nobody nobody, std::vector<sim::InstrumentConfig> instruments,
         uint64_t loopUs = 20'000) {
    testing::ServeLoop(peer, clock, instruments, channel, nobody, loopUs);
    std::string why;
    const std::string url =
        std::string(udp ? "hartip+udp" : "hartip") + "://127.0.0.1" + (channel ? "/0/0" : "");
    EXPECT_TRUE(ParseHartIpUrl(url, address, why)) << why;
    transport =
        std::make_unique<testing::PortUnderTest>(address, *dialer, clock, HartIpOptions{}, &notes);
  }

  // Polling addresses 0 to 15 as the search polls them; the addresses found.
  std::vector<int> Search() {
    std::vector<int> found;
    Unseen unseen;
    for (uint8_t a = 0; a < 16; ++a) {
      if (PollAddress(*transport, watch, 5, a, unseen).found) found.push_back(a);
    }
    return found;
  }
  int PdusHeard() const {
    int n = 0;
    for (const auto& h : peer.heard) n += h.header.id == MessageId::kTokenPassingPdu;
    return n;
  }

  VirtualClock clock{1'000'000};
  ScriptedPeer peer{clock};
  std::unique_ptr<NetDialer> dialer = peer.Dialer();
  HartIpAddress address;
  testing::Notes notes;
  testing::Watch watch{clock};
  std::unique_ptr<testing::PortUnderTest> transport;
};

struct Way {
  const char* name;
  bool udp;
  bool channel;
  Nobody nobody;
};
const Way kWays[] = {
    {"TCP, silent", false, false, Nobody::kSilent},
    {"UDP, silent", true, false, Nobody::kSilent},
    {"I/O channel over TCP, silent", false, true, Nobody::kSilent},
    {"I/O channel over UDP, silent", true, true, Nobody::kSilent},
    {"I/O channel over TCP, its error at once", false, true, Nobody::kSaysSo},
    {"TCP, status 35 at once", false, false, Nobody::kSaysSo},
};

// Sixteen addresses of which two answer, the rest silent: within five
// seconds every way, each empty address a probe sent once (over UDP once
// again), and no time-out said on the way.
TEST(SilentServerTest, ASearchOfSixteenAddressesWithTwoPresentEndsWithinFiveSeconds) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    Silent rig(way.udp, way.channel, way.nobody, {At(0, "PT-101"), At(1, "TT-202")});
    ASSERT_TRUE(rig.transport->Connect(rig.watch));
    const uint64_t startUs = rig.clock.NowUs();
    EXPECT_EQ(rig.Search(), (std::vector<int>{0, 1}));
    const uint64_t tookUs = rig.clock.NowUs() - startUs;
    EXPECT_LT(tookUs, kSearchGoalUs) << tookUs;
    RecordProperty(std::string("search_us ") + way.name, std::to_string(tookUs));
    if (way.nobody == Nobody::kSilent) {
      // Two present, fourteen probes unanswered (and, through an I/O
      // system, its command 0 and 74 at the opening).
      EXPECT_EQ(rig.PdusHeard(), (way.channel ? 2 : 0) + 2 + 14 * (way.udp ? 2 : 1));
    }
    EXPECT_EQ(rig.transport->Problem(), "");
    EXPECT_TRUE(rig.transport->SessionOpen());
  }
}

// Until a frame has come back through the server, an empty address costs
// about a gateway's round trip over a loop at 1200 baud, never more than
// build A's three attempts on the line; a loop that answers in 800 ms is
// not missed, and what its answers take makes the later probes wait long
// enough for it.
TEST(SilentServerTest, AProbeWaitsAsLongAsThisServerTakesToAnswer) {
  {
    SCOPED_TRACE("nobody there");
    Silent rig(false, false, Nobody::kSilent, {});
    ASSERT_TRUE(rig.transport->Connect(rig.watch));
    EXPECT_EQ(rig.transport->Client().ProbeWaitMs(), 1'000u);
    const uint64_t startUs = rig.clock.NowUs();
    EXPECT_TRUE(rig.Search().empty());
    EXPECT_LE(rig.clock.NowUs() - startUs, 16 * 1'000'000u + 100'000u);
    EXPECT_EQ(rig.PdusHeard(), 16);
    EXPECT_EQ(rig.transport->Problem(), "");
  }
  {
    SCOPED_TRACE("a gateway whose loop answers in 800 ms");
    Silent rig(false, false, Nobody::kSilent, {At(0, "PT-101"), At(9, "TT-202")}, 800'000);
    ASSERT_TRUE(rig.transport->Connect(rig.watch));
    EXPECT_EQ(rig.Search(), (std::vector<int>{0, 9}));
    EXPECT_GE(rig.transport->Client().ProbeWaitMs(), 1'600u);
    EXPECT_LE(rig.transport->Client().ProbeWaitMs(), 3'000u);
  }
}

// A find by tag at the broadcast address that nobody answers is one probe,
// not three attempts of the reply time-out; an instrument's command 3 still
// gets the whole reply time-out and its attempts.
TEST(SilentServerTest, CommandElevenUnansweredIsOneProbeACommandToAnInstrumentIsNot) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    Silent rig(udp, false, Nobody::kSilent, {At(0, "PT-101")});
    ASSERT_TRUE(rig.transport->Connect(rig.watch));
    Unseen unseen;
    ASSERT_TRUE(PollAddress(*rig.transport, rig.watch, 5, 0, unseen).found);
    const int before = rig.PdusHeard();
    // Command 11 for a tag nobody has: the instruments stay silent.
    std::vector<uint8_t> tag(6, 0x82);
    const DeviceIdentity broadcast{};
    uint8_t reply[64];
    uint64_t startUs = rig.clock.NowUs();
    const ExchangeResult find = ExchangeCommand(LinkContext{*rig.transport, rig.watch, 3, true},
                                                tag.data(), 6, reply, sizeof reply, broadcast, 11);
    EXPECT_FALSE(find.Replied());
    EXPECT_LE(rig.clock.NowUs() - startUs, 250'000u);
    EXPECT_EQ(rig.PdusHeard() - before, udp ? 2 : 1);

    // Command 3 to an instrument that is not there: every attempt waits the
    // reply time-out.
    DeviceIdentity absent{};
    absent.manufacturerId = 0x26;
    absent.deviceType = 0x05;
    absent.deviceId[2] = 0x77;
    startUs = rig.clock.NowUs();
    const ExchangeResult read = ExchangeCommand(LinkContext{*rig.transport, rig.watch, 2}, nullptr,
                                                0, reply, sizeof reply, absent, 3);
    EXPECT_FALSE(read.Replied());
    EXPECT_GE(rig.clock.NowUs() - startUs, 2 * 3'000'000u);
    EXPECT_EQ(rig.transport->Problem(), "no answer within 3000 ms (time-out)");
  }
}

}  // namespace
}  // namespace hart
