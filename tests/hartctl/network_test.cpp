// hartctl against HART-IP servers that behave otherwise than the
// simulator's: one that stays silent where nobody answers (and for a find
// by tag), on virtual time; and ports that fail before any instrument could
// be asked, each said in its own words.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hartctl/hartctl_rig.h"
#include "tests/link/hartip/silent_peer.h"

namespace hart::ctl {
namespace {

using hart::testing::Nobody;
using testing::HartctlRig;

sim::InstrumentConfig At(uint8_t pollingAddress, const std::string& tag) {
  return hart::testing::TaggedAt(pollingAddress, tag);
}

struct Way {
  const char* port;
  bool ioSystem;
};
const Way kWays[] = {
    {"hartip://127.0.0.1", false},
    {"hartip+udp://127.0.0.1", false},
    {"hartip://127.0.0.1/0/0", true},
    {"hartip+udp://127.0.0.1/0/0", true},
};

// A scan of sixteen addresses where two answer, and a find by tag that
// nobody answers followed by the search: each within five seconds.
TEST(SilentServerTest, ScanAndFindByTagEndWithinFiveSeconds) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.port);
    {
      HartctlRig rig;
      hart::testing::ScriptedPeer& server = rig.AddScriptedServer();
      hart::testing::ServeLoop(server, rig.ScriptedClock(), {At(0, "PT-101"), At(1, "TT-202")},
                               way.ioSystem, Nobody::kSilent);
      const uint64_t startUs = rig.ScriptedClock().NowUs();
      const testing::Outcome o = rig.Run({"--port", way.port, "--csv", "scan"});
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.out.find("PT-101"), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("TT-202"), std::string::npos) << o.out;
      EXPECT_LT(rig.ScriptedClock().NowUs() - startUs, 5'000'000u);
    }
    {
      HartctlRig rig;
      hart::testing::ScriptedPeer& server = rig.AddScriptedServer();
      hart::testing::ServeLoop(server, rig.ScriptedClock(), {At(0, "PT-101"), At(1, "TT-202")},
                               way.ioSystem, Nobody::kSilent, 20'000, false);
      const uint64_t startUs = rig.ScriptedClock().NowUs();
      const testing::Outcome o = rig.Run({"--port", way.port, "--json", "read", "TT-202"});
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.out.find("\"target\":\"TT-202\",\"long_address\":\"2605010211\""),
                std::string::npos)
          << o.out;
      EXPECT_LT(rig.ScriptedClock().NowUs() - startUs, 5'000'000u);
    }
  }
}

// A tag found once is not looked for again in the run.
TEST(SilentServerTest, ATagFoundOnceIsRemembered) {
  HartctlRig rig;
  hart::testing::ScriptedPeer& server = rig.AddScriptedServer();
  hart::testing::ServeLoop(server, rig.ScriptedClock(), {At(0, "PT-101"), At(1, "TT-202")}, false,
                           Nobody::kSilent);
  const testing::Outcome o = rig.Run({"--port", "hartip://127.0.0.1", "--csv", "watch", "TT-202",
                                      "TT-202", "--count", "2", "--interval", "1"});
  EXPECT_EQ(o.status, 0) << o.err;
  int finds = 0;
  for (const auto& h : server.heard) {
    finds +=
        h.header.id == hartip::MessageId::kTokenPassingPdu && h.body.size() > 6 && h.body[6] == 11;
  }
  EXPECT_EQ(finds, 1);
}

// A port that fails before any instrument could be asked is no missing
// instrument: the message says what failed, whatever the command.
TEST(PortFailureTest, EachFailureInItsOwnWords) {
  using Outgoing = hart::testing::ScriptedPeer::Outgoing;
  struct Row {
    const char* name;
    const char* port;
    std::function<void(HartctlRig&)> stage;
    const char* words;
  };
  const Row rows[] = {
      {"connection refused", "hartip://127.0.0.1",
       [](HartctlRig& rig) { rig.AddScriptedServer().refuseOpen = "connection refused"; },
       "connection refused"},
      {"unknown host", "hartip://127.0.0.1",
       [](HartctlRig& rig) { rig.AddScriptedServer().refuseOpen = "unknown host plant-gw"; },
       "unknown host plant-gw"},
      {"time-out", "hartip+udp://127.0.0.1",
       [](HartctlRig& rig) {
         rig.AddScriptedServer().meddle = [](const hartip::Header& request, Outgoing answer) {
           if (request.id == hartip::MessageId::kSessionInitiate) return std::vector<Outgoing>{};
           return std::vector<Outgoing>{answer};
         };
       },
       "no answer from the server (time-out)"},
      {"session refused", "hartip://127.0.0.1",
       [](HartctlRig& rig) {
         rig.AddScriptedServer().initiateStatus = hartip::kStatusAllSessionsInUse;
       },
       "session refused: all sessions in use"},
      {"device gone", "sim",
       [](HartctlRig& rig) { rig.onLineOpened = [](sim::SimulatedLine& line) { line.GoAway(); }; },
       "the device went away"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string port = row.port;
    const struct {
      std::vector<std::string> args;
      std::string said;
    } commands[] = {
        {{"info", "PT-101"}, "hartctl: PT-101 on " + port + ": "},
        {{"read", "3"}, "hartctl: 3 on " + port + ": "},
        {{"scan"}, "hartctl: " + port + ": "},
        {{"cmd", "2605010203", "13"}, "hartctl: 2605010203 on " + port + ": "},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command.args.front());
      HartctlRig rig;
      row.stage(rig);
      std::vector<std::string> args{"--port", port};
      args.insert(args.end(), command.args.begin(), command.args.end());
      const uint64_t startUs = port == "sim" ? 0 : rig.ScriptedClock().NowUs();
      const testing::Outcome o = rig.Run(args);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, command.said + row.words + "\n");
      // Nothing asked again and again: at most one reply time-out (and its
      // Session Close).
      if (port != "sim") {
        EXPECT_LE(rig.ScriptedClock().NowUs() - startUs, 4'100'000u);
      }
    }
  }
}

}  // namespace
}  // namespace hart::ctl
