// The web view in a real browser: Debian's chromium, headless, driven over
// the DevTools protocol on a pipe (--remote-debugging-pipe: JSON messages
// ended by a NUL on descriptors 3 and 4). hartd reads hartsim's loop over
// HART-IP; the page lists its instruments with their live PVs, draws their
// trends, shows a tag that looks like markup as text, and a screenshot of
// it is kept in the build tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/hartd/hartd_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

// Runs a simulator and hartd as child processes, opens the address hartd prints in headless
// chromium, and judges the page by scripts evaluated in it. Browser owns the chromium process and
// this side's ends of two pipes; its requests all go through Call, which writes one message and
// reads until the answer with the same id arrives. Open has to succeed before Evaluate or
// Screenshot, because it stores the session id that Call adds to page commands. The test polls the
// table's rows until they fill and then change, saves a screenshot and ends both children.
extern char** environ;

namespace hart::hartd {
namespace {

using test::Child;

// Gathers six bits a character and gives out a byte whenever eight are waiting: "TWFu" is 19, 22,
// 5, 46 and becomes the three bytes of "Man". Characters outside the alphabet, such as the '='
// padding, are skipped, and leftover bits at the end are dropped.
std::vector<uint8_t> Base64(const std::string& text) {
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Bits given out earlier are still above these; the cast to a byte cuts them off.
      bytes.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return bytes;
}

// Headless chromium and one page of it, spoken to over the DevTools pipe.
class Browser {
 public:
  // If the pipes cannot be made, the descriptors stay at -1, so Call's write fails and Open
  // returns false.
  explicit Browser(const std::string& profile) {
    int toBrowser[2], fromBrowser[2];
    // O_CLOEXEC keeps these descriptors from staying open in chromium; a copy made by dup2 does
    // not carry the flag, so 3 and 4 survive the exec.
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{test::ToolPath("chromium"),
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--hide-scrollbars",
                                  "--window-size=1280,400",
                                  "--remote-debugging-pipe",
                                  "--user-data-dir=" + profile};
    // Chromium's sandbox needs a user of its own; as root it will not start.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
    // The pointers lead into the strings of args, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn may leave any value in pid_, so it is set back to -1 and the destructor
    // signals nothing.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toBrowser[0]);
    // Were this write end kept open here, read on the other end would never report the end of the
    // stream after chromium exits.
    close(fromBrowser[1]);
    out_ = toBrowser[1];
    in_ = fromBrowser[0];
  }
  // Chromium is asked to close, without waiting for the answer, and has five seconds to leave
  // before it is killed.
  ~Browser() {
    if (pid_ > 0) {
      Call("Browser.close", nlohmann::json::object(), false);
      const auto until = test::NowMs() + 5000;
      while (test::NowMs() < until && waitpid(pid_, nullptr, WNOHANG) == 0) usleep(50'000);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  // Opens `url` in a page of its own.
  bool Open(const std::string& url) {
    // A Call that failed gives a null value, on which contains is false, so each step needs only
    // this one check.
    const nlohmann::json target = Call("Target.createTarget", {{"url", url}});
    if (!target.contains("targetId")) return false;
    const nlohmann::json attached =
        Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    if (!attached.contains("sessionId")) return false;
    // From here on Call addresses its page commands to this page.
    session_ = attached["sessionId"];
    return true;
  }
  // The value of a script in the page.
  nlohmann::json Evaluate(const std::string& expression) {
    const nlohmann::json result =
        Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    // Call has already taken off the answer's outer "result"; this one is the script's own result
    // object. A script that yields undefined has no "value" there and gives null, as does a call
    // without an answer.
    if (!result.contains("result") || !result["result"].contains("value")) return nullptr;
    return result["result"]["value"];
  }
  std::vector<uint8_t> Screenshot() {
    const nlohmann::json shot = Call("Page.captureScreenshot", {{"format", "png"}});
    return shot.contains("data") ? Base64(shot["data"]) : std::vector<uint8_t>{};
  }

 private:
  // Handles one request at a time. It returns the answer's "result", or null when the write fails,
  // the pipe closes, 20 seconds pass or the answer is an error.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, bool wait = true) {
    nlohmann::json message{{"id", ++id_}, {"method", method}, {"params", params}};
    // Target commands and Browser.close go to the browser as a whole and carry no session; rfind
    // from position 0 tests for a prefix.
    if (!session_.empty() && method.rfind("Target.", 0) != 0 && method != "Browser.close") {
      message["sessionId"] = session_;
    }
    // The NUL is added as a char, since a "\0" literal would count as an empty string and add
    // nothing.
    const std::string text = message.dump() + '\0';
    if (write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    if (!wait) return {};
    const int64_t until = test::NowMs() + 20'000;
    for (;;) {
      // One read may bring several messages or only part of one, so whatever is not used stays in
      // pending_ for the next pass or the next call.
      const size_t end = pending_.find('\0');
      if (end != std::string::npos) {
        // With exceptions off, bad JSON becomes a discarded value, which is no object and is
        // passed over.
        const nlohmann::json answer =
            nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        if (answer.is_object() && answer.contains("id") && answer["id"] == id_) {
          return answer.contains("result") ? answer["result"] : nlohmann::json{};
        }
        continue;  // an event, or an answer to another call
      }
      // Worked out anew on each pass, so a stream of events cannot stretch the 20 seconds.
      const int64_t left = until - test::NowMs();
      pollfd p{in_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char buffer[65536];
      const ssize_t n = read(in_, buffer, sizeof buffer);
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int id_ = 0;
  std::string session_;
  std::string pending_;
};

TEST(WebViewInABrowser, ShowsTheLoopLiveWithItsTrendAndTagsAsText) {
  // The simulator prints its address, which is handed to hartd, which prints its own in turn; no
  // port number is fixed in the test.
  Child sim({HARTSIM_PATH, "--hartip", "0", "--instrument", "address=0,tag=PT-101", "--instrument",
             "address=1,tag=<B>X</B>,revision=7"});
  ASSERT_TRUE(sim.Started());
  const std::string server = sim.ReadLine();
  ASSERT_EQ(server.substr(0, 9), "hartip://") << server;
  Child hartd({HARTD_PATH, "--port", server, "--http", "127.0.0.1:0", "--interval", "0.5",
               "--collector", "browser", "--site", "lab", "--quiet", "0", "1"});
  ASSERT_TRUE(hartd.Started());
  const std::string url = hartd.ReadLine();
  ASSERT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/"))) << url;

  // Declared before the browser and so destroyed after it: the profile folder outlasts the process
  // that uses it.
  test::TempDir profile("hartd_chromium");
  ASSERT_TRUE(profile.Made());
  Browser browser(profile.Path());
  ASSERT_TRUE(browser.Open(url));
  const auto rows = [&browser] {
    return browser.Evaluate(
        "Array.from(document.querySelectorAll('#rows tr')).map(tr => ({"
        "  pv: tr.dataset.pv, tag: tr.querySelector('.tag').textContent,"
        "  instrument: tr.querySelector('.instrument').textContent,"
        "  unit: tr.querySelector('.unit').textContent,"
        "  current: tr.querySelector('.current').textContent,"
        "  status: tr.querySelector('.status').textContent,"
        "  points: Number(tr.querySelector('svg.trend').getAttribute('data-points')),"
        "  line: tr.querySelectorAll('svg.trend polyline').length }))");
  };
  // A missing counter makes Number give NaN, which JSON cannot carry; Evaluate then returns null
  // and this gives -1.
  const auto events = [&browser] {
    const nlohmann::json n = browser.Evaluate("Number(document.body.dataset.events)");
    return n.is_number() ? n.get<int>() : -1;
  };
  nlohmann::json first;
  ASSERT_TRUE(WaitFor([&] {
    first = rows();
    return first.is_array() && first.size() == 2 && first[0]["pv"] != "" && first[1]["pv"] != "";
  })) << first.dump();
  EXPECT_EQ(browser.Evaluate("document.body.dataset.state"), "live");
  EXPECT_EQ(first[0]["tag"], "PT-101");
  EXPECT_EQ(first[0]["instrument"], "0 on " + server);
  EXPECT_EQ(first[0]["unit"], "kPA");
  EXPECT_NE(first[0]["current"].get<std::string>().find(" mA"), std::string::npos);
  EXPECT_EQ(first[0]["status"], "OK");
  // A tag that looks like markup is text on the page, not an element.
  EXPECT_EQ(first[1]["tag"], "<B>X</B>");
  // Had the tag been parsed as markup, its text would read "X" and a b element would be found
  // here.
  EXPECT_EQ(browser.Evaluate("document.querySelectorAll('#rows b').length"), 0);

  // Live: the readings keep coming, the PVs move, the trends grow a line.
  const int seen = events();
  nlohmann::json later;
  // The event count shows that the stream goes on; the changed PV shows that it reaches the table.
  ASSERT_TRUE(WaitFor([&] {
    later = rows();
    return events() >= seen + 4 && later.is_array() && later.size() == 2 &&
           later[0]["pv"] != first[0]["pv"] && later[0]["points"].get<int>() >= 2;
  })) << later.dump();
  EXPECT_EQ(later[0]["line"], 1);
  EXPECT_EQ(later[1]["line"], 1);
  // Some seconds of trend for the picture.
  WaitFor([&] {
    // The result of this wait is not checked: with fewer than 12 points the picture is taken all
    // the same.
    later = rows();
    return later.is_array() && later.size() == 2 && later[0]["points"].get<int>() >= 12;
  });

  // The screenshot, kept in the build tree (README's picture is made so).
  const std::vector<uint8_t> png = browser.Screenshot();
  ASSERT_GT(png.size(), 1000u);
  // A PNG file begins with the byte 0x89 and then these three letters.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  const char* dir = std::getenv("HART_BIN_DIR");
  const std::string path = std::string(dir != nullptr ? dir : ".") + "/hartd-web-view.png";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  std::printf("[ INFO     ] screenshot: %s\n", path.c_str());
  hartd.Signal(SIGTERM);
  hartd.Wait();
  sim.Signal(SIGTERM);
  sim.Wait();
}

}  // namespace
}  // namespace hart::hartd
