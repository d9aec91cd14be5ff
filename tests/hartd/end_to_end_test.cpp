// The real hartd on the simulated loop: its address first, the web view,
// the JSON endpoint field by field, the metrics, the plant file read again
// on SIGHUP, its mistakes refused with status 2, and an orderly end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "hartd/plant.h"
#include "tests/hartd/hartd_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace hart::hartd {
namespace {

using test::Child;
using test::TempDir;

// One hartd serves all these checks. The wait for both readings comes first, because the tags,
// metrics and records checked later depend on instruments that have been read; SIGTERM comes last,
// because reading the rest of the output needs the process to end.
TEST(HartdEndToEnd, PrintsItsAddressFirstAndServesTheSimulatedLoop) {
  Child hartd({HARTD_PATH, "--port", "sim", "--http", "127.0.0.1:0", "--interval", "0.5", "0", "1"},
              true);
  ASSERT_TRUE(hartd.Started());
  const std::string url = hartd.ReadLine();
  ASSERT_GT(WebViewPort(url), 0) << url;
  WebPeer web(WebViewPort(url));

  // Both instruments read: the endpoint gives hartctl's records, each
  // field where hartctl --json watch writes it.
  nlohmann::json readings;
  // The endpoint may answer before both instruments have been read, so it is asked until each
  // record is there and ok. The size is tested before the indexes are used.
  ASSERT_TRUE(WaitFor([&] {
    readings = web.Json("/api/readings");
    return readings.is_array() && readings.size() == 2 && readings[0]["ok"] == true &&
           readings[1]["ok"] == true;
  })) << readings.dump();
  const std::vector<std::string> fields = WatchFields();
  // nlohmann::json sorts its keys by name; only ordered_json keeps them as they were sent, which
  // the comparison with the list of fields needs.
  const auto ordered = nlohmann::ordered_json::parse(web.Get("/api/readings")->body);
  for (const nlohmann::ordered_json& record : ordered) {
    std::vector<std::string> names;
    for (auto it = record.begin(); it != record.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, fields);
  }
  EXPECT_EQ(readings[0]["port"], "sim");
  EXPECT_EQ(readings[0]["target"], "0");
  EXPECT_EQ(readings[0]["long_address"], "2605010203");
  EXPECT_EQ(readings[0]["response_code"], 0);
  EXPECT_EQ(readings[0]["response_text"], "success");
  // The simulated PV moves with time, so its type is checked and not its value.
  EXPECT_TRUE(readings[0]["pv"].is_number());
  EXPECT_EQ(readings[0]["pv_unit"], "kPA");
  EXPECT_TRUE(readings[0]["loop_current_ma"].is_number());
  EXPECT_TRUE(readings[0]["device_status"].is_array());
  EXPECT_TRUE(readings[0]["error"].is_null());
  EXPECT_TRUE(readings[0]["dv0_value"].is_null());  // revision 5: no command 9
  EXPECT_EQ(readings[1]["target"], "1");
  EXPECT_EQ(readings[1]["long_address"], "1122000102");
  EXPECT_TRUE(readings[1]["dv0_value"].is_number());  // revision 7
  EXPECT_TRUE(std::regex_match(readings[0]["time"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z")));

  // The page and its own script and style, under a policy that allows
  // nothing else.
  const auto page = web.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  // With inline script allowed, markup that slipped into the page could run; the page therefore
  // loads its script from /app.js, as checked next.
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(web.Get("/app.js")->status, 200);
  EXPECT_EQ(web.Get("/style.css")->status, 200);
  EXPECT_EQ(web.Get("/nothing-here")->status, 404);
  // The snapshot the page starts from names the tags it read.
  const nlohmann::json plant = web.Json("/api/plant");
  ASSERT_EQ(plant["rows"].size(), 2u);
  EXPECT_EQ(plant["rows"][0]["tag"], "PT-101");
  EXPECT_EQ(plant["rows"][1]["tag"], "TT-202");

  // Read-only: nothing but GET and HEAD.
  httplib::Client client("127.0.0.1", web.Port());
  for (const auto& result : {client.Post("/api/readings", "{}", "application/json"),
                             client.Put("/", "x", "text/plain"), client.Delete("/metrics")}) {
    // A result is false when no HTTP answer came at all, and must be tested before it is followed.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 405);
    EXPECT_EQ(result->get_header_value("Allow"), "GET, HEAD");
  }
  const auto head = client.Head("/api/readings");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // A page elsewhere that reaches loopback through a name of its own
  // (DNS rebinding) is not answered.
  const auto rebound = client.Get("/api/readings", {{"Host", "evil.example:8094"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  // The metrics of both instruments.
  const auto metrics = web.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Only the start of the series is matched, since no site was given on this command line and its
  // label is left open.
  EXPECT_NE(metrics->body.find("hart_pv{site=\""), std::string::npos);
  EXPECT_NE(metrics->body.find("tag=\"PT-101\",long_address=\"2605010203\",unit=\"kPA\"} "),
            std::string::npos);

  // Without a broker the records are JSON lines after the address, as
  // hartctl --json watch writes them.
  hartd.Signal(SIGTERM);
  // ReadLine has already taken the address, so this begins with the first record. It reads to the
  // end of the output, hence the signal before it.
  const std::string out = hartd.ReadAll();
  // No exit status is expected: the process ends by the signal itself, which EndedBy then names.
  EXPECT_EQ(hartd.Wait(), -1);
  EXPECT_EQ(hartd.EndedBy(), SIGTERM);
  const std::string first = out.substr(0, out.find('\n'));
  const nlohmann::ordered_json line = nlohmann::ordered_json::parse(first);
  std::vector<std::string> names;
  for (auto it = line.begin(); it != line.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, fields);
}

// Each case is a plant file with one mistake. The expected text follows the path directly and
// starts with the line: in the first case "intervall" stands on the third line, hence ":3:".
TEST(HartdEndToEnd, MistakesInThePlantFileAreRefusedWithTheirLineAndStatus2) {
  TempDir dir("hartd_e2e");
  ASSERT_TRUE(dir.Made());
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[[port]]\nport = \"sim\"\nintervall = 2\n", ":3: unknown key \"intervall\" in [[port]]"},
      {"[[port]]\nport = \"hartip://\"\n", ":2: port \"hartip://\": "},
      {"[[port]]\nport = \"sim\"\ninstrument = [{ address = 1 }, { address = 1 }]\n",
       ":3: the instrument at address 1 is on port \"sim\" twice (line 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.File("plant.toml");
    // The unnamed stream closes at the end of this statement, so the file is complete before hartd
    // starts.
    std::ofstream(path) << c.text;
    Child hartd({HARTD_PATH, "--plant", path}, true);
    ASSERT_TRUE(hartd.Started());
    // Nothing may appear on standard output, where a running hartd would print its address.
    EXPECT_EQ(hartd.ReadAll(), "");
    const std::string err = hartd.ReadAllErrors();
    EXPECT_EQ(hartd.Wait(), 2);
    // Only the beginning is compared, since some cases leave the end of the message open; the next
    // check holds it to a single line.
    EXPECT_EQ(err.substr(0, path.size() + std::strlen(c.error)), path + c.error) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  // --check says what a good one holds.
  std::ofstream(dir.File("good.toml")) << "collector = \"c1\"\n[[port]]\nport = \"sim\"\n"
                                          "instrument = [{ tag = \"PT-101\" }]\n";
  Child check({HARTD_PATH, "--check", "--plant", dir.File("good.toml")});
  EXPECT_EQ(check.ReadAll(),
            dir.File("good.toml") + ": collector c1: 1 port, 1 instruments; no broker\n");
  EXPECT_EQ(check.Wait(), 0);
}

// The same file is rewritten twice under a running hartd, with a SIGHUP after each. The count of
// readings in each row of /api/plant shows which instruments are being read and whether a reload
// kept their counts.
TEST(HartdEndToEnd, SighupReadsThePlantFileAgainAndKeepsTheOldOneOnAMistake) {
  TempDir dir("hartd_e2e");
  ASSERT_TRUE(dir.Made());
  const std::string path = dir.File("plant.toml");
  // These are six lines, so the instrument line added to them is the seventh, the ":7:" expected
  // in the error below. Adding a line here changes that number.
  const std::string head =
      "site = \"lab\"\ninterval = 0.5\n[web]\nlisten = \"127.0.0.1:0\"\n"
      "[[port]]\nport = \"sim\"\n";
  std::ofstream(path) << head << "instrument = [{ address = 0 }]\n";
  Child hartd({HARTD_PATH, "--plant", path, "--quiet"}, true);
  ASSERT_TRUE(hartd.Started());
  const std::string url = hartd.ReadLine();
  ASSERT_GT(WebViewPort(url), 0) << url;
  WebPeer web(WebViewPort(url));
  // Gives -1 when the snapshot is no object or has no such row, so waiting for a count of 1 also
  // waits for the instrument to appear.
  auto readingsOf = [&web](const std::string& target) {
    const nlohmann::json plant = web.Json("/api/plant");
    if (!plant.is_object()) return -1;
    for (const nlohmann::json& row : plant["rows"]) {
      if (row["target"] == target) return row["readings"].get<int>();
    }
    return -1;
  };
  ASSERT_TRUE(WaitFor([&] { return readingsOf("0") >= 2; }));

  // A second instrument: read from then on; the first keeps its count.
  std::ofstream(path) << head << "instrument = [{ address = 0 }, { address = 1 }]\n";
  // Taken before the signal: if the reload began the first instrument anew, its count could fall
  // below this.
  const int before = readingsOf("0");
  hartd.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return readingsOf("1") >= 1; }));
  EXPECT_GE(readingsOf("0"), before);

  // A mistake: said, and the plant stays as it was.
  std::ofstream(path) << head << "instrument = [{ address = 99 }]\n";
  hartd.Signal(SIGHUP);
  const int one = readingsOf("1");
  // The refused file names only address 99. Had it been taken over, instrument 1 would be gone and
  // its count could not rise by two.
  ASSERT_TRUE(WaitFor([&] { return readingsOf("1") >= one + 2; }));

  hartd.Signal(SIGTERM);
  const std::string err = hartd.ReadAllErrors();
  EXPECT_EQ(hartd.Wait(), -1);
  EXPECT_EQ(hartd.EndedBy(), SIGTERM);
  EXPECT_NE(err.find("hartd: " + path +
                     ":7: address: a polling address 0 to 63, not 99; the plant stays as it was\n"),
            std::string::npos)
      << err;
  // This one comes from the first SIGHUP, whose file was accepted.
  EXPECT_NE(err.find("hartd: plant file read again: collector "), std::string::npos) << err;
}

// The files named p.toml are never written, so those cases must fail on the arguments alone. The
// overlong target has 42 characters.
TEST(HartdEndToEnd, AMistakeOnTheCommandLineIsStatus2) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "hartd: name the plant with --plant FILE, or the ports with --port: "},
      {{"--port", "sim", "--plant", "p.toml"}, "hartd: --plant and --port cannot be used together"},
      {{"--port", "hartip://"}, "hartd: bad value for --port: \"hartip://\": "},
      {{"--port", "sim", "PT-101-TOO-LONG-A-LONG-TAG-OF-MORE-THAN-32"}, "hartd: bad target "},
      {{"--port", "sim", "--mqtt", "http://b"}, "hartd: bad value for --mqtt: \"http://b\": "},
      {{"--port", "sim", "--http", "[::1"}, "hartd: bad value for --http: "},
      {{"--plant", "p.toml", "--interval", "2"}, "hartd: --interval goes with --port"},
  };
  for (const auto& c : cases) {
    // The program's path goes first as argv[0]; the first case adds nothing to it and so runs
    // hartd without arguments.
    std::vector<std::string> argv{HARTD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.error);
    Child hartd(argv, true);
    ASSERT_TRUE(hartd.Started());
    const std::string err = hartd.ReadAllErrors();
    EXPECT_EQ(hartd.Wait(), 2);
    EXPECT_EQ(err.substr(0, std::strlen(c.error)), c.error) << err;
    // Unlike a mistake in the plant file, one on the command line is followed by the usage text.
    EXPECT_NE(err.find("\nUsage: hartd "), std::string::npos);
  }
}

// systemd's side of the notify protocol: a datagram socket hartd is told of.
class NotifySocket {
 public:
  // The socket is bound at once, so messages queue up from then on, even before Next is called.
  // The path must fit into sun_path; a longer one would be cut and name another socket.
  explicit NotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~NotifySocket() { close(fd_); }
  // The next message, "" when none came within `ms`.
  std::string Next(int ms = 20'000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buffer[4096];
    // A datagram socket gives one whole message per recv, so messages never run together.
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  // Messages until one starts with `start`; that one.
  std::string Until(const std::string& start) {
    // Messages that do not match are dropped, and the 20 seconds count anew for each; "" means
    // that none came in that time.
    for (std::string m = Next(); !m.empty(); m = Next()) {
      if (m.rfind(start, 0) == 0) return m;
    }
    return "";
  }

 private:
  int fd_ = -1;
};

TEST(HartdEndToEnd, TellsSystemdItIsReadyAliveReloadingAndStopping) {
  TempDir dir("hartd_notify");
  ASSERT_TRUE(dir.Made());
  const std::string path = dir.File("plant.toml");
  // With the web view off no address is printed; the test follows hartd by its notifications
  // alone.
  std::ofstream(path) << "[web]\nlisten = \"off\"\n[[port]]\nport = \"sim\"\n"
                      << "instrument = [{ address = 0 }]\n";
  // Made before hartd starts, so that its first message finds a receiver.
  NotifySocket notify(dir.File("notify"));
  // The child inherits both variables from this process. They are unset right after it starts, so
  // that children of later tests do not get them.
  setenv("NOTIFY_SOCKET", dir.File("notify").c_str(), 1);
  // In microseconds: 0.4 seconds, so a sign of life is due about every 0.2 seconds.
  setenv("WATCHDOG_USEC", "400000", 1);
  Child hartd({HARTD_PATH, "--plant", path, "--quiet"}, true);
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(hartd.Started());
  const std::string ready = notify.Until("READY=1");
  EXPECT_EQ(ready,
            "READY=1\nSTATUS=collector " + HostName() + ": 1 port, 1 instruments; no broker");
  // Half the watchdog's time, again and again, while the port's flow moves.
  EXPECT_EQ(notify.Until("WATCHDOG=1"), "WATCHDOG=1");
  // A second one shows that the signal repeats and was not sent just once at the start.
  EXPECT_EQ(notify.Until("WATCHDOG=1"), "WATCHDOG=1");
  hartd.Signal(SIGHUP);
  EXPECT_EQ(notify.Until("RELOADING=1"), "RELOADING=1");
  // Watchdog messages may come between RELOADING and READY; Until passes over them. Only the first
  // line is compared, its eight characters including the newline.
  EXPECT_EQ(notify.Until("READY=1").substr(0, 8), "READY=1\n");
  hartd.Signal(SIGTERM);
  // Read before Wait: the socket belongs to the test, so the message stays there even if hartd has
  // already ended.
  EXPECT_EQ(notify.Until("STOPPING=1"), "STOPPING=1");
  hartd.Wait();
  EXPECT_EQ(hartd.EndedBy(), SIGTERM);
}

}  // namespace
}  // namespace hart::hartd
