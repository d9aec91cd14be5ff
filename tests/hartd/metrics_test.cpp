// hartd's /metrics as Prometheus reads it: promtool check metrics (from
// Debian's prometheus package) accepts it, names, help, types, labels and
// all, with readings of the simulated loop in it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/hartd/hartd_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace hart::hartd {
namespace {

using test::Child;

TEST(Metrics, PromtoolAcceptsThem) {
  Child hartd({HARTD_PATH, "--port", "sim", "--http", "127.0.0.1:0", "--interval", "0.5", "--mqtt",
               "mqtt://127.0.0.1:1", "0", "1"},
              true);
  ASSERT_TRUE(hartd.Started());
  const std::string url = hartd.ReadLine();
  ASSERT_GT(WebViewPort(url), 0) << url;
  WebPeer web(WebViewPort(url));
  std::string metrics;
  ASSERT_TRUE(WaitFor([&] {
    const auto result = web.Get("/metrics");
    metrics = result ? result->body : "";
    return metrics.find("hart_pv{") != std::string::npos &&
           metrics.find("target=\"1\"", metrics.find("hart_pv{")) != std::string::npos;
  })) << metrics;
  // The broker is not there: its state is in the metrics all the same.
  EXPECT_NE(metrics.find("hartd_mqtt_connected{collector="), std::string::npos);

  test::TempDir dir("hartd_metrics");
  ASSERT_TRUE(dir.Made());
  std::ofstream(dir.File("metrics.txt")) << metrics;
  Child promtool({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\" 2>&1",
                  test::ToolPath("promtool"), dir.File("metrics.txt")});
  const std::string said = promtool.ReadAll();
  EXPECT_EQ(promtool.Wait(), 0) << said;
  EXPECT_EQ(said, "") << metrics;
  hartd.Signal(SIGTERM);
  hartd.Wait();
}

}  // namespace
}  // namespace hart::hartd
