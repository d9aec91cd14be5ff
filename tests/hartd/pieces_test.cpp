// The collector's pieces on their own: topics, the records it keeps and
// hands on, the metrics, the credentials file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "hartd/credentials.h"
#include "hartd/metrics.h"
#include "hartd/readings_store.h"
#include "hartd/topics.h"
#include "reading/schemas.h"
#include "tests/support/temp_dir.h"

namespace hart::hartd {
namespace {

// Slash, plus, hash, percent, space and tab come out as a percent sign and two hex digits, while
// colon, dot and the bytes of ü pass unchanged. Percent has to be escaped too, or a name that
// already holds "%25" could not be told from an escaped one.
TEST(Topics, EachNameIsOneLevelWhateverItHolds) {
  const struct {
    const char* text;
    const char* level;
  } cases[] = {
      {"PT-101", "PT-101"},
      {"hartip://10.0.0.5:5094/0/3", "hartip:%2F%2F10.0.0.5:5094%2F0%2F3"},
      {"A+B#C", "A%2BB%23C"},
      {"50% open", "50%25%20open"},
      {"tab\there", "tab%09here"},
      {"Zürich", "Zürich"},
  };
  // Each row is checked both ways: a site, port or target must come back exactly when a topic is
  // taken apart again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TopicLevel(c.text), c.level);
    EXPECT_EQ(UnescapeLevel(c.level), c.text);
  }
  EXPECT_EQ(ReadingTopic("hart", "north", "/dev/ttyUSB0", "PT-101"),
            "hart/north/%2Fdev%2FttyUSB0/PT-101");
  EXPECT_EQ(StatusTopic("plant/hart", "north 1"), "plant/hart/status/north%201");

  // The prefix here is two levels itself, so it must be matched as a whole, not as the first
  // level. The port comes back unescaped, with its slashes.
  const auto place = ParseReadingTopic("plant/hart", "plant/hart/north/%2Fdev%2FttyUSB0/1");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->site, "north");
  EXPECT_EQ(place->port, "/dev/ttyUSB0");
  EXPECT_EQ(place->target, "1");
  // A status topic has two levels after the prefix, a reading's has three: site, port and target.
  EXPECT_FALSE(ParseReadingTopic("hart", "hart/status/north"));
  EXPECT_FALSE(ParseReadingTopic("hart", "other/a/b/c"));
  // "hartx" starts with the letters of the prefix; the match must end at a level's boundary.
  EXPECT_FALSE(ParseReadingTopic("hart", "hartx/a/b/c"));
  EXPECT_EQ(ParseStatusTopic("hart", "hart/status/north%201").value_or(""), "north 1");
  EXPECT_FALSE(ParseStatusTopic("hart", "hart/north/sim/0"));
}

// A record as a poll of the simulated loop would leave it. With `ok` false only the error is set
// and `pv`, address and unit stay unset, so a failed reading carries nothing that could replace a
// good value. Port and target are fixed, which ties each record to the one instrument of the store
// test's plant.
reading::Record Reading(const std::string& time, bool ok, float pv) {
  reading::Record r(reading::WatchSchema());
  r.Set("time", time).Set("port", "sim").Set("target", "0").Set("ok", ok);
  if (ok) {
    r.Set("long_address", "2605010203").Set("response_code", int64_t{0}).Set("pv", pv);
    r.Set("pv_unit", "bar").Set("loop_current_ma", 12.5f);
    r.Set("device_status", std::vector<std::string>{"primary_variable_out_of_limits"});
    r.Set("response_text", "success");
  } else {
    r.Set("error", "no valid reply to command 3");
  }
  return r;
}

TEST(Records, TimeIsReadOnlyInTheFormReadingsAreWritten) {
  const struct {
    const char* time;
    int64_t ms;  // -1: not a time of a reading
  } cases[] = {
      {"2026-12-24T12:00:01.250Z", 1'798'113'601'250},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2024-02-29T23:59:59.999Z", 1'709'251'199'999},
      {"2026-12-24T12:00:01.25Z", -1},
      {"2026-12-24T12:00:01.250", -1},
      {"2026-12-24T12:00:01.250+01", -1},
      {"2026-12-24 12:00:01.250Z", -1},
      {"2026-13-24T12:00:01.250Z", -1},
      {"2026-12-00T12:00:01.250Z", -1},
      {"2026-12-2xT12:00:01.250Z", -1},
      {"+026-12-24T12:00:01.250Z", -1},
      {"2026-12-24T12:00:01.250Z ", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    // The rest of the record is valid, so the outcome hangs on the time alone.
    reading::Record r = Reading("2026-12-24T12:00:01.250Z", true, 1.0f);
    r.Set("time", std::string(c.time));
    // An empty result is mapped to -1, not 0, because 0 is the right answer for the epoch's own
    // row.
    EXPECT_EQ(RecordTimeMs(r).value_or(-1), c.ms) << c.time;
  }
}

TEST(Records, GoToJsonAsHartctlWritesThemAndBack) {
  const reading::Record r = Reading("2026-12-24T12:00:01.250Z", true, 50.5f);
  const std::string json = RecordJson(r);
  const std::string start =
      "{\"time\":\"2026-12-24T12:00:01.250Z\",\"port\":\"sim\",\"target\":\"0\",\"ok\":true,"
      "\"error\":null,\"long_address\":\"2605010203\",\"response_code\":0,\"pv\":50.5,";
  // Fields follow the schema's order, and one that was not set, such as `error` here, is written
  // as null and not left out.
  EXPECT_EQ(json.substr(0, start.size()), start);
  EXPECT_EQ(json.back(), '}');
  const auto back = RecordFromJson(json);
  ASSERT_TRUE(back);
  // Comparing the text written again covers every field at once, its order and nulls included.
  EXPECT_EQ(RecordJson(*back), json);
  EXPECT_EQ(RecordTimeMs(r).value_or(0), 1'798'113'601'250);
  // Refused are text that is no JSON, JSON that is no object, an object without time and target, a
  // time not in the written form, and a port that is a number where a string belongs.
  for (const char* bad : {"", "[]", "{\"port\":\"sim\"}",
                          "{\"time\":\"yesterday\",\"port\":"
                          "\"sim\",\"target\":\"0\"}",
                          "not json",
                          "{\"time\":\"2026-12-24T12:00:01.250Z\",\"port\":1,"
                          "\"target\":\"0\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(RecordFromJson(bad));
  }
}

TEST(Store, KeepsTheLastGoodReadingTheCountsAndAnHourOfTrend) {
  ReadingStore store("north-1");
  Plant plant;
  PlantPort port;
  std::string ignored;
  hart::ReadPortName("sim", port.name, ignored);
  port.site = "north";
  PlantInstrument instrument;
  std::string why;
  ASSERT_TRUE(reading::ParseTarget("0", instrument.target, why));
  port.instruments.push_back(instrument);
  plant.ports.push_back(port);
  store.SetPlant(plant);
  ASSERT_EQ(store.Rows(View::kLocal).size(), 1u);  // listed before its first reading

  // Two hours of readings every 5 s: the trend keeps one point a step, for
  // the last hour.
  const int64_t startMs = 1'798'113'600'000;
  // 1440 steps of 5 s make 7200 s. Each tenth reading fails (i = 9, 19, ... 1439), which gives 144
  // failures and makes the very last reading a failed one.
  for (int i = 0; i < 1440; ++i) {
    const int64_t ms = startMs + i * 5000;
    const time_t s = ms / 1000;
    tm parts{};
    gmtime_r(&s, &parts);
    char text[40];
    // The milliseconds are written as a literal, since strftime has none; that is exact because
    // the start and the step are whole seconds.
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    store.AddLocal("north", "PT-101", Reading(text, i % 10 != 9, static_cast<float>(i)));
  }
  const InstrumentRow row = store.Rows(View::kLocal).at(0);
  EXPECT_EQ(row.tag, "PT-101");
  EXPECT_EQ(row.readings, 1440u);
  EXPECT_EQ(row.failures, 144u);
  // The last record, a failure, has no address: the row keeps the one an earlier good reading
  // gave.
  EXPECT_EQ(row.longAddress, "2605010203");
  ASSERT_TRUE(row.last && row.good);
  EXPECT_FALSE(std::get<bool>(row.last->Get("ok")));
  // i = 1439 failed, so the last good reading is i = 1438, and its `pv` is its index.
  EXPECT_EQ(std::get<float>(row.good->Get("pv")), 1438.0f);
  // One point either way is allowed, as the span's two ends need not fall on a step.
  EXPECT_LE(row.trend.size(), static_cast<size_t>(kTrendSpanMs / kTrendStepMs) + 1);
  EXPECT_GE(row.trend.size(), static_cast<size_t>(kTrendSpanMs / kTrendStepMs) - 1);
  EXPECT_GE(row.trend.front().timeMs, row.goodMs - kTrendSpanMs);

  // The feed: a reader that fell too far behind is told so.
  for (size_t i = 0; i < ReadingStore::kEventsKept; ++i) {
    store.AddLocal("north", "PT-101", Reading("2026-12-24T14:00:00.000Z", true, 1.0f));
  }
  std::vector<std::string> events;
  uint64_t last = 0;
  EXPECT_FALSE(store.EventsAfter(0, View::kLocal, events, last));
  // A plant read again keeps what an instrument that stays had.
  store.SetPlant(plant);
  EXPECT_EQ(store.Rows(View::kLocal).at(0).readings, 1440u + ReadingStore::kEventsKept);
  // Asking from one before the last event returns just the newest, the one the second SetPlant
  // made.
  EXPECT_TRUE(store.EventsAfter(store.LastEvent() - 1, View::kLocal, events, last));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "{\"type\":\"plant\"}");
}

TEST(Metrics, AreInPrometheusTextFormatWithEscapedLabels) {
  InstrumentRow row;
  row.site = "north";
  row.port = "hartip://10.0.0.5";
  row.target = "PT-101";
  row.tag = "A\"B\\C";
  row.longAddress = "2605010203";
  row.good = Reading("2026-12-24T12:00:01.250Z", true, 50.5f);
  row.last = row.good;
  row.goodMs = 1'798'113'601'250;
  row.readings = 7;
  row.failures = 2;
  // Filled by position: the 3 and the 1 are the queue depth and the drops expected below.
  PublisherState publisher{true, true, 3, 1, 40};
  const std::string text = MetricsText({row}, publisher, "north-1", row.goodMs + 2500);
  // The tag A"B\C has its quote and backslash escaped; the slashes of the port stay, unlike in a
  // topic.
  const std::string labels =
      "site=\"north\",port=\"hartip://10.0.0.5\",target=\"PT-101\",tag=\"A\\\"B\\\\C\","
      "long_address=\"2605010203\"";
  for (const std::string& line : std::vector<std::string>{
           "# TYPE hart_pv gauge",
           "hart_pv{" + labels + ",unit=\"bar\"} 50.5",
           "hart_loop_current_amperes{" + labels + "} 0.0125",
           "# TYPE hart_readings_total counter",
           "hart_readings_total{" + labels + "} 7",
           "hart_reading_failures_total{" + labels + "} 2",
           "hart_reading_age_seconds{" + labels + "} 2.5",
           "hartd_mqtt_connected{collector=\"north-1\"} 1",
           "hartd_mqtt_queue_depth{collector=\"north-1\"} 3",
           "hartd_mqtt_dropped_total{collector=\"north-1\"} 1",
       }) {
    // The newlines on both sides make it a whole line, so a value of 70 would not pass for 7.
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // A raw newline in a label would end the sample's line early.
  EXPECT_EQ(LabelValue("a\nb"), "a\\nb");
}

TEST(Credentials, ComeFromAFileOnlyItsOwnerMayRead) {
  test::TempDir dir("hartd_credentials");
  ASSERT_TRUE(dir.Made());
  auto file = [&dir](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir.File(name);
    std::ofstream(path) << text;
    // The mode is set after writing: the umask would alter a mode given at creation, and a 0400
    // file could not be opened for writing.
    chmod(path.c_str(), mode);
    return path;
  };
  Credentials c;
  std::string why;
  EXPECT_TRUE(ReadCredentials(file("good", "collector\ns3cret\n", 0600), c, why)) << why;
  EXPECT_EQ(c.user, "collector");
  EXPECT_EQ(c.password, "s3cret");
  c.Wipe();
  EXPECT_TRUE(c.user.empty() && c.password.empty());
  // Windows line ends, a missing final newline and a mode stricter than 0600 are all accepted.
  EXPECT_TRUE(ReadCredentials(file("crlf", "collector\r\ns3cret", 0400), c, why)) << why;
  EXPECT_EQ(c.password, "s3cret");

  // `why` is the end of the message only; the loop puts the file's path before it.
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    std::string why;
  } refused[] = {
      {"open", "u\np\n", 0644, "may be read or written by others than its owner: chmod 600 it"},
      {"group", "u\np\n", 0640, "may be read or written by others than its owner: chmod 600 it"},
      {"one line", "u", 0600, "is not two lines: the user name, then the password"},
      {"three lines", "u\np\nq\n", 0600, "is not two lines: the user name, then the password"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    Credentials none;
    const std::string path = file(r.name, r.text, r.mode);
    EXPECT_FALSE(ReadCredentials(path, none, why));
    EXPECT_EQ(why, "the credentials file " + path + " " + r.why);
    // What it holds is never said.
    EXPECT_EQ(why.find("\np"), std::string::npos);
  }
  // A directory is refused for its kind, with a message of its own.
  EXPECT_FALSE(ReadCredentials(dir.Path(), c, why));
  EXPECT_EQ(why, "the credentials file " + dir.Path() + " is not a regular file");
}

}  // namespace
}  // namespace hart::hartd
