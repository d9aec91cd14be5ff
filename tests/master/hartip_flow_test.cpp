// The master's screens over HART-IP, on the headless screen, against the
// simulator's HART-IP server in-process: the search, the characteristics
// and the primary-variable monitor over TCP and UDP, directly and through a
// channel of an I/O system, and the status row's account of the port.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "link/hartip/transport.h"
#include "master/actions.h"
#include "master/context.h"
#include "master/master_display.h"
#include "master/search.h"
#include "master/shell.h"
#include "tests/link/hartip/fixture.h"
#include "tests/master/screen_rig.h"
#include "tests/secure/channel_rig.h"
#include "tests/support/hartip_loopback.h"
#include "tests/support/instrument_identity.h"
#include "tests/support/needs.h"
#include "ui/keys.h"

namespace hart {
namespace {

using testing::LoopbackServer;
using testing::ScreenRig;
using testing::ShowsText;
using testing::Trimmed;

sim::InstrumentConfig At(uint8_t address, uint8_t idLow) {
  sim::InstrumentConfig k;
  k.pollingAddress = address;
  k.deviceId[2] = idLow;
  k.pvAmplitude = 0;  // 50 kPa, 12 mA on the 0-100 range
  return k;
}

const std::vector<sim::InstrumentConfig> kLoop = {At(0, 0x10), At(5, 0x15)};

// How a port reaches the server.
struct Way {
  const char* name;
  bool udp;
  bool ioSystem;  // the loop behind card 0, channel 0 of an I/O system
  size_t maxSessions = 16;
  // Secure sessions: keys on the server, a key on the master, and whether
  // the master may fall back to the clear.
  bool serverKeys = false;
  bool masterKey = false;
  bool allowInsecure = false;
};
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

// The master's screen, its session and status windows as the shell leaves
// them, COM1 a HART-IP port of the server.
class NetRig {
 public:
  explicit NetRig(const Way& way, const MasterBuild& build = kBuildB)
      : server(clock, kLoop, ServerOptions(way)), build_(build) {
    std::string why;
    EXPECT_TRUE(ParseHartIpUrl(server.Url(way.udp, way.ioSystem ? "/0/0" : ""), address, why))
        << why;
    HartIpOptions client;
    if (way.masterKey) {
      secure::MakeContexts(secure::Role::kClient, testing::Key(), client.tls, client.dtls, why);
    }
    client.allowInsecure = way.allowInsecure;
    transport = std::make_unique<testing::PortUnderTest>(address, *dialer, clock, client);
    context = std::make_unique<MasterContext>(
        MasterContext{ui, clock, session, build_, display, *transport});
    session.portNumber = 1;
    OpenBackdrop(ui);
    OpenStatusWindows(ui, session, PortNote("COM1", DescribeHartIp(address), true, ""));
    display.SetPortLabel(DescribeHartIp(address));
  }

  static sim::HartIpServerOptions ServerOptions(const Way& way) {
    sim::HartIpServerOptions options;
    options.ioSystem = way.ioSystem;
    options.maxSessions = way.maxSessions;
    if (way.serverKeys) {
      std::string why;
      secure::MakeContexts(secure::Role::kServer, testing::Key(), options.tls, options.dtls, why);
    }
    return options;
  }
  // The last screen shown while `text` was on it.
  const ui::Screen* LastShowing(const std::string& text) const {
    const testing::RecordingBackend::Shot* shot =
        recorder.LastWhere([&text](const ui::Screen& s) { return ShowsText(s, text); });
    return shot == nullptr ? nullptr : &shot->screen;
  }
  // Row 1 of the status window.
  std::string PortRow() { return Trimmed(ui.GetScreen(), 20, 1, 78); }
  std::vector<uint8_t> CommandsHeard(size_t index) {
    std::vector<uint8_t> commands;
    for (const sim::HeardRequest& r : server.Loop().At(index).Heard()) {
      commands.push_back(r.command);
    }
    return commands;
  }

  VirtualClock clock{1'000'000};
  LoopbackServer server;
  ui::HeadlessBackend keys{clock};
  testing::RecordingBackend recorder{keys, clock};
  ui::TextUi ui{recorder, clock};
  MasterSession session;
  MasterDisplay display{ui, session};
  std::unique_ptr<NetDialer> dialer = MakePosixDialer(clock, server.Hook());
  HartIpAddress address;
  std::unique_ptr<testing::PortUnderTest> transport;

 private:
  const MasterBuild& build_;

 public:
  std::unique_ptr<MasterContext> context;
};

class HartIpFlowTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override { HART_SKIP_WITHOUT("loopback"); }
};
INSTANTIATE_TEST_SUITE_P(Ways, HartIpFlowTest,
                         ::testing::Values(Way{"Tcp", false, false}, Way{"Udp", true, false},
                                           Way{"TcpIoSystem", false, true},
                                           Way{"UdpIoSystem", true, true}),
                         [](const ::testing::TestParamInfo<Way>& way) { return way.param.name; });

TEST_P(HartIpFlowTest, TheSearchFindsTheInstrumentsAndAdoptsTheChoice) {
  NetRig rig(GetParam());
  rig.keys.Answer("5\n");
  EXPECT_EQ(SearchInstruments(*rig.context), 1);
  const ui::Screen* choice = rig.LastShowing("Select an Address to Use:");
  ASSERT_NE(choice, nullptr);
  EXPECT_TRUE(ShowsText(*choice, "    0, 5, "));
  // Addresses nobody answers are said at once: no fault, no pop-up.
  EXPECT_EQ(rig.LastShowing("Going to next trial."), nullptr);
  EXPECT_EQ(rig.session.pollingAddress, 5);
  EXPECT_EQ(rig.session.device.deviceId[2], 0x15);
  EXPECT_EQ(testing::TextAt(rig.ui.GetScreen(), 19, 64, 1), "5");
  EXPECT_EQ(rig.CommandsHeard(0), std::vector<uint8_t>{0});
  EXPECT_EQ(rig.CommandsHeard(1), std::vector<uint8_t>{0});
  EXPECT_EQ(rig.transport->SessionsOpened(), 1);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

// On virtual time both searches take what their waits and the instruments'
// turnarounds make them take: over HART-IP that is never more than build A
// needs on the line for the same loop.
TEST_P(HartIpFlowTest, TheSearchIsNoSlowerThanBuildAOnTheLine) {
  NetRig net(GetParam());
  net.keys.Answer("0\n");
  const uint64_t netStartUs = net.clock.NowUs();
  ASSERT_EQ(SearchInstruments(*net.context), 1);
  const uint64_t netUs = net.clock.NowUs() - netStartUs;

  ScreenRig line(kLoop, kBuildA);
  line.keys.Answer("0\n");
  const uint64_t lineStartUs = line.clock.NowUs();
  ASSERT_EQ(SearchInstruments(line.context), 1);
  const uint64_t lineUs = line.clock.NowUs() - lineStartUs;
  EXPECT_LT(netUs, lineUs);
}

TEST_P(HartIpFlowTest, TheCharacteristicsOfTheSelectedInstrument) {
  NetRig rig(GetParam());
  rig.keys.Answer("5\n  ");  // the address, the condition window, the property screen
  rig.context->session.instrumentSelected = 0;
  ShowCharacteristics(*rig.context);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.CommandsHeard(1), (std::vector<uint8_t>{0, 13, 12, 16}));
  const ui::Screen* property = rig.LastShowing("<< Field Instrument Property >>");
  ASSERT_NE(property, nullptr);
  EXPECT_TRUE(ShowsText(*property, "Long Address (Hex)"));
  EXPECT_TRUE(ShowsText(*property, "26  5  1  2  15"));
  EXPECT_TRUE(ShowsText(*property, "SIMULATED XMTR"));
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST_P(HartIpFlowTest, ThePrimaryVariableMonitorReadsUntilQ) {
  NetRig rig(GetParam());
  rig.keys.Answer("0\n");
  ASSERT_EQ(SearchInstruments(*rig.context), 1);
  rig.session.instrumentSelected = 1;
  rig.keys.PressAfterMs(3000, ui::KeyForChar('q'));
  ReadPrimaryVariable(*rig.context);
  const auto* shot =
      rig.recorder.LastWhere([](const ui::Screen& s) { return Trimmed(s, 10, 53, 12) == "mA"; });
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(ShowsText(shot->screen, "<<  Primary Variable  >>"));
  EXPECT_EQ(shot->screen.Text(9, 40, 13) + "|" + Trimmed(shot->screen, 9, 53, 12),
            "      50     |kPA");
  const std::vector<uint8_t> heard = rig.CommandsHeard(0);
  ASSERT_GE(heard.size(), 4u);
  EXPECT_EQ(heard[1], 15);
  for (size_t i = 2; i < heard.size(); ++i) EXPECT_EQ(heard[i], 3);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST_P(HartIpFlowTest, TheStatusRowSaysWhatThePortIsAndWhyItFailed) {
  const Way way = GetParam();
  NetRig rig(way);
  const std::string url = HartIpUrl(rig.address);
  EXPECT_EQ(rig.PortRow(), "COM1 = " + url + (way.udp ? " (UDP)" : " (TCP)"));
  ASSERT_TRUE(rig.transport->Connect(rig.display));

  // The server goes away: the exchanges fail and the row says why.
  rig.server.Stop();
  rig.session.device = testing::IdentityOf(kLoop[0]);
  uint8_t reply[24];
  ExchangeCommand(rig.context->Link(), nullptr, 0, reply, 24, rig.session.device, 3);
  EXPECT_EQ(rig.PortRow(),
            "COM1 = " + url + (way.udp ? " (UDP)" : " (TCP)") + ": connection refused");
  // It comes back: the next exchange opens a session and the row is clear.
  rig.server.Restart();
  EXPECT_EQ(
      ExchangeCommand(rig.context->Link(), nullptr, 0, reply, 24, rig.session.device, 3).Value(),
      24 * 256);
  EXPECT_EQ(rig.PortRow(), "COM1 = " + url + (way.udp ? " (UDP)" : " (TCP)"));
}

// The server goes away while a trim takes the instrument out of fixed
// current mode (Esc at the measured current), before the exit's reply: the
// screen says that the instrument may still be at a fixed current.
TEST_P(HartIpFlowTest, TheServerGoneDuringTheExitFromFixedCurrentModeIsSaid) {
  NetRig rig(GetParam());
  rig.keys.Answer("0\n");
  ASSERT_EQ(SearchInstruments(*rig.context), 1);
  rig.session.instrumentSelected = 1;
  const std::vector<uint8_t> exit = {0, 0, 0, 0};
  rig.server.afterService = [&rig, &exit] {
    const auto& heard = rig.server.Loop().At(0).Heard();
    if (!heard.empty() && heard.back().command == 40 && heard.back().data == exit) {
      rig.server.Stop();
    }
  };
  rig.keys.AnswerKey(ui::kKeyDown);  // D/A Zero Trim
  rig.keys.AnswerKey(ui::kKeyDown);
  rig.keys.AnswerKey(ui::kKeyEnter);
  rig.keys.Answer("4\n");
  rig.keys.AnswerKey(ui::kKeyEsc);  // at the measured current
  rig.keys.Answer(" ");             // the warning
  rig.keys.AnswerKey(ui::kKeyEsc);  // the menu again
  CalibrateInstrument(*rig.context);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  const ui::Screen* warning = rig.LastShowing("Field Instrument may still be");
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(ShowsText(*warning, "at a fixed current: no reply to"));
  EXPECT_TRUE(ShowsText(*warning, "Long Address 2605010210"));
  const std::string url = HartIpUrl(rig.address);
  EXPECT_EQ(rig.PortRow(),
            "COM1 = " + url + (GetParam().udp ? " (UDP)" : " (TCP)") + ": connection refused");
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

// A secure session's security follows the port on the status row, and the
// screens work through it as in the clear; a session that fell back to the
// clear says so there.
TEST(HartIpFlowTest, TheStatusRowShowsASecureSessionOrAFallBackToTheClear) {
  HART_SKIP_WITHOUT("loopback");
  const struct {
    Way way;
    const char* row;  // after "COM1 = URL"
  } cases[] = {
      {Way{"Tcp", false, false, 16, true, true}, " (TCP), TLS 1.3, TLS_AES_128_GCM_SHA256"},
      {Way{"Udp", true, false, 16, true, true}, " (UDP), DTLS 1.2, PSK-AES128-GCM-SHA256"},
      {Way{"TcpIoSystem", false, true, 16, true, true}, " (TCP), TLS 1.3, TLS_AES_128_GCM_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way.name);
    NetRig rig(c.way);
    rig.keys.Answer("5\n");
    EXPECT_EQ(SearchInstruments(*rig.context), 1);
    EXPECT_EQ(rig.session.pollingAddress, 5);
    EXPECT_EQ(rig.PortRow(), "COM1 = " + HartIpUrl(rig.address) + c.row);
  }
  // A server without keys, the master allowed to fall back.
  NetRig fellBack(Way{"Tcp", false, false, 16, false, true, true});
  ASSERT_TRUE(fellBack.transport->Connect(fellBack.display));
  EXPECT_NE(fellBack.PortRow().find(": insecure session: the server cannot open"),
            std::string::npos)
      << fellBack.PortRow();
  // Not allowed: refused, in words.
  NetRig refused(Way{"Tcp", false, false, 16, false, true, false});
  EXPECT_FALSE(refused.transport->Connect(refused.display));
  EXPECT_NE(refused.PortRow().find("session refused: security not initialised"), std::string::npos)
      << refused.PortRow();
}

TEST(HartIpFlowTest, AFullServerIsSaidOnTheStatusRowAtStart) {
  HART_SKIP_WITHOUT("loopback");
  NetRig rig(Way{"Tcp", false, false, 1});
  // Another master holds the server's only session.
  HartIpTransport other(rig.address, *rig.dialer, rig.clock);
  ASSERT_TRUE(other.Connect(rig.display));
  EXPECT_FALSE(rig.transport->Connect(rig.display));
  EXPECT_EQ(rig.PortRow(),
            "COM1 = " + HartIpUrl(rig.address) + " (TCP): session refused: all sessions in use");
}

}  // namespace
}  // namespace hart
