// The real hartd reading a plant of every kind of port at once, through the
// link's one factory and one loop: hartsim on a pseudo-terminal (a serial
// line at 1200 baud), the built-in simulated loop, a hartsim over HART-IP
// and a channel of hartsim's I/O system. Each port's instruments are read,
// each with the record hartctl watch writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/hartd/hartd_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/program_runs.h"
#include "tests/support/temp_dir.h"

namespace hart::hartd {
namespace {

using test::Child;
using test::TempDir;

// hartsim serving `args`; its first line (the path or URL) in `where`.
std::unique_ptr<Child> StartSim(const std::vector<std::string>& args, std::string& where) {
  std::vector<std::string> argv{HARTSIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::StartForItsFirstLine(argv, where);
}

TEST(HartdPorts, ReadsASerialLineTheSimulatedLoopHartIpAndAnIoChannelTogether) {
  std::string pty, url, io;
  auto line = StartSim({"--default-loop"}, pty);
  auto net = StartSim({"--default-loop", "--hartip", "127.0.0.1:0"}, url);
  auto system = StartSim({"--hartip", "127.0.0.1:0", "--io-system"}, io);
  const std::string channel = io + "/0/0";

  TempDir dir("hartd_ports");
  ASSERT_TRUE(dir.Made());
  // The HART-IP port asks for a secure session, which this server (without
  // keys) cannot open, and allows the clear.
  const std::string key = dir.File("plant.psk");
  std::ofstream(key) << "plant:00112233445566778899aabbccddeeff\n";
  chmod(key.c_str(), 0600);
  const std::string plant = dir.File("plant.toml");
  std::ofstream(plant) << "site = \"lab\"\ninterval = 1\n[web]\nlisten = \"127.0.0.1:0\"\n"
                       << "[[port]]\nport = \"" << pty
                       << "\"\ninstrument = [{ tag = \"TT-202\" }]\n"
                       << "[[port]]\nport = \"sim\"\ninstrument = [{ address = 0 }]\n"
                       << "[[port]]\nport = \"" << url << "\"\npsk_file = \"" << key
                       << "\"\nallow_insecure = true\ninstrument = [{ address = 1 }]\n"
                       << "[[port]]\nport = \"" << channel << "\"\n";
  Child hartd({HARTD_PATH, "--plant", plant, "--quiet"}, true);
  ASSERT_TRUE(hartd.Started());
  const std::string address = hartd.ReadLine();
  ASSERT_GT(WebViewPort(address), 0) << address;
  WebPeer web(WebViewPort(address));

  // A reading that succeeded on every port.
  std::map<std::string, nlohmann::json> ok;
  const bool all = WaitFor(
      [&] {
        const nlohmann::json readings = web.Json("/api/readings");
        if (!readings.is_array()) return false;
        for (const nlohmann::json& r : readings) {
          if (r["ok"] == true) ok[r["port"].get<std::string>()] = r;
        }
        return ok.size() == 4;
      },
      60);
  std::string seen;
  for (const auto& [port, r] : ok) seen += port + " ";
  ASSERT_TRUE(all) << "read: " << seen;

  const std::vector<std::string> fields = WatchFields();
  for (const auto& [port, r] : ok) {
    EXPECT_EQ(r.size(), fields.size()) << port;
    EXPECT_TRUE(r["pv"].is_number()) << port;
    EXPECT_EQ(r["response_text"], "success") << port;
  }
  EXPECT_EQ(ok[pty]["target"], "TT-202");
  EXPECT_EQ(ok[pty]["long_address"], "1122000102");
  EXPECT_EQ(ok["sim"]["long_address"], "2605010203");
  EXPECT_EQ(ok[url]["target"], "1");
  EXPECT_EQ(ok[url]["long_address"], "1122000102");
  // The channel's instruments were found by polling, and named by address.
  EXPECT_TRUE(std::regex_match(ok[channel]["target"].get<std::string>(), std::regex("[0-9]+")));

  hartd.Signal(SIGTERM);
  const std::string log = hartd.ReadAllErrors();
  EXPECT_EQ(hartd.Wait(), -1);
  // The session in the clear is said in hartd's log, under hartd's name.
  EXPECT_NE(log.find("hartd: " + url +
                     ": insecure session: the server cannot open a secure one (security not "
                     "initialised (the server has no keys)); HART-IP version 1 in the clear"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("hartctl"), std::string::npos) << log;
  EXPECT_EQ(hartd.EndedBy(), SIGTERM);
  for (auto* sim : {line.get(), net.get(), system.get()}) {
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(), 0);
  }
}

// A serial device that goes away and comes back under its path, as a USB
// adapter pulled out and plugged in again does under its /dev/serial/by-id
// name: hartd records the readings failing as the device gone, gives the
// port back, opens it again (a retry every 10 s) and reads it without a
// restart.
TEST(HartdPorts, ASerialDeviceThatGoesAwayIsReadAgainOnceItIsBackUnderItsPath) {
  TempDir dir("hartd_reopen");
  ASSERT_TRUE(dir.Made());
  const std::string byId = dir.File("usb-modem-if00-port0");
  std::string pty;
  auto first = StartSim({}, pty);
  ASSERT_EQ(symlink(pty.c_str(), byId.c_str()), 0);
  const std::string plant = dir.File("plant.toml");
  std::ofstream(plant) << "site = \"lab\"\ninterval = 0.5\n[web]\nlisten = \"127.0.0.1:0\"\n"
                       << "[[port]]\nport = \"" << byId << "\"\ninstrument = [{ address = 0 }]\n";
  Child hartd({HARTD_PATH, "--plant", plant, "--quiet"}, true);
  ASSERT_TRUE(hartd.Started());
  const std::string address = hartd.ReadLine();
  ASSERT_GT(WebViewPort(address), 0) << address;
  WebPeer web(WebViewPort(address));
  // The last reading of the port's one instrument.
  auto last = [&web] {
    const nlohmann::json readings = web.Json("/api/readings");
    return readings.is_array() && readings.size() == 1 ? readings[0] : nlohmann::json::object();
  };
  ASSERT_TRUE(WaitFor([&] { return last().value("ok", false); }, 60)) << last().dump();

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  ASSERT_TRUE(WaitFor(
      [&] { return last().value("error", nlohmann::json()) == "the device went away"; }, 60))
      << last().dump();

  // Plugged in again: the same name leads to a device once more.
  std::string again;
  auto second = StartSim({}, again);
  ASSERT_EQ(unlink(byId.c_str()), 0);
  ASSERT_EQ(symlink(again.c_str(), byId.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return last().value("ok", false); }, 60)) << last().dump();
  const nlohmann::json back = last();
  EXPECT_EQ(back["port"], byId);
  EXPECT_EQ(back["long_address"], "2605010203");

  hartd.Signal(SIGTERM);
  EXPECT_EQ(hartd.Wait(), -1);
  EXPECT_EQ(hartd.EndedBy(), SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
}

}  // namespace
}  // namespace hart::hartd
