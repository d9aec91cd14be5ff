// The readings behind the collector's seam, taken as hartctl watch takes
// them: on the simulated loop and a virtual clock, each instrument at its
// own interval, a missing one failing on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hartd/reading_source.h"
#include "hartd/readings_store.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "reading/schemas.h"

namespace hart::hartd {
namespace {

// 2026-12-24T12:00:00Z when the virtual clock reads 0.
constexpr uint64_t kWallBaseUs = 1'798'113'600'000'000;

PlantPort SimPort(const std::vector<std::pair<std::string, double>>& instruments) {
  PlantPort port;
  std::string why;
  hart::ReadPortName("sim", port.name, why);
  port.site = "test";
  for (const auto& [target, intervalS] : instruments) {
    PlantInstrument instrument;
    EXPECT_TRUE(reading::ParseTarget(target, instrument.target, why)) << why;
    instrument.intervalS = intervalS;
    port.instruments.push_back(instrument);
  }
  return port;
}

// Collects the readings until `enough` says so.
class Readings {
 public:
  explicit Readings(std::function<bool(const std::vector<Finished>&)> enough)
      : enough_(std::move(enough)) {}
  void Take(Finished&& reading) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    taken_.push_back(std::move(reading));
    if (enough_(taken_)) {
      done_ = true;
      cv_.notify_all();
    }
  }
  // Waits (in real time, generously) for enough readings.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; });
  }
  std::vector<Finished> Of(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Finished> of;
    for (const Finished& f : taken_) {
      if (f.target == target) of.push_back(Finished{f.port, f.target, f.tag, f.record});
    }
    return of;
  }

 private:
  std::function<bool(const std::vector<Finished>&)> enough_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Finished> taken_;
  bool done_ = false;
};

size_t Count(const std::vector<Finished>& taken, const std::string& target) {
  size_t n = 0;
  for (const Finished& f : taken) n += f.target == target ? 1 : 0;
  return n;
}

int64_t TimeMs(const Finished& f) { return RecordTimeMs(f.record).value_or(-1); }

struct Rig {
  VirtualClock clock;
  std::unique_ptr<ReadingSource> source =
      MakePlantReadings(ReadingSetup{clock, true, [this] { return kWallBaseUs + clock.NowUs(); }});
};

TEST(Readings, EachInstrumentIsReadAtItsOwnIntervalWithHartctlsRecord) {
  Rig rig;
  // Build A's timing on the line: a reading of the first takes about 0.8 s,
  // of the second (command 3 and 9) about 1.6 s.
  Readings readings([](const std::vector<Finished>& taken) { return Count(taken, "0") >= 16; });
  rig.source->Start(
      {SimPort({{"0", 2.0}, {"1", 10.0}})},
      [&readings](Finished&& f) { readings.Take(std::move(f)); }, nullptr);
  ASSERT_TRUE(readings.Wait());
  rig.source->Stop();

  const std::vector<Finished> fast = readings.Of("0");
  const std::vector<Finished> slow = readings.Of("1");
  ASSERT_GE(fast.size(), 16u);
  // Each is due an interval after it was last due, whatever the other took
  // of the line meanwhile: a reading starts at most one reading of the
  // other late, and the lateness never adds up.
  constexpr int64_t kLatestMs = 2500;
  const int64_t spanMs = TimeMs(fast[15]) - TimeMs(fast[1]);
  EXPECT_GE(spanMs, 28'000 - kLatestMs);
  EXPECT_LE(spanMs, 28'000 + kLatestMs);
  for (size_t i = 2; i < slow.size(); ++i) {
    EXPECT_GE(TimeMs(slow[i]) - TimeMs(slow[i - 1]), 10'000 - kLatestMs);
    EXPECT_LE(TimeMs(slow[i]) - TimeMs(slow[i - 1]), 10'000 + kLatestMs);
  }
  // At 0, 10, 20 and 30 s.
  EXPECT_GE(slow.size(), 3u);
  EXPECT_LE(slow.size(), 4u);
  // hartctl watch's record, every field; the tag read where the plant names
  // the instrument by its address.
  const reading::Record& r = fast.front().record;
  EXPECT_EQ(&r.Of(), &reading::WatchSchema());
  EXPECT_EQ(std::get<std::string>(r.Get("port")), "sim");
  EXPECT_EQ(std::get<std::string>(r.Get("target")), "0");
  EXPECT_TRUE(std::get<bool>(r.Get("ok")));
  EXPECT_EQ(std::get<std::string>(r.Get("long_address")), "2605010203");
  EXPECT_TRUE(std::holds_alternative<float>(r.Get("pv")));
  EXPECT_TRUE(std::holds_alternative<float>(r.Get("loop_current_ma")));
  EXPECT_EQ(fast.front().tag, "PT-101");
  EXPECT_EQ(slow.front().tag, "TT-202");
  EXPECT_FALSE(std::holds_alternative<std::monostate>(slow.front().record.Get("dv0_value")));
  EXPECT_EQ(std::get<std::string>(slow.front().record.Get("response_text")), "success");
}

TEST(Readings, AnInstrumentThatIsNotThereFailsAloneAndIsLookedForAgain) {
  Rig rig;
  Readings readings([](const std::vector<Finished>& taken) { return Count(taken, "5") >= 3; });
  rig.source->Start(
      {SimPort({{"0", 1.0}, {"5", 1.0}})},
      [&readings](Finished&& f) { readings.Take(std::move(f)); }, nullptr);
  ASSERT_TRUE(readings.Wait());
  rig.source->Stop();
  for (const Finished& f : readings.Of("5")) {
    EXPECT_FALSE(std::get<bool>(f.record.Get("ok")));
    EXPECT_FALSE(std::get<std::string>(f.record.Get("error")).empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f.record.Get("pv")));
  }
  // The one that is there is read all the while.
  const std::vector<Finished> present = readings.Of("0");
  ASSERT_GE(present.size(), 2u);
  for (const Finished& f : present) EXPECT_TRUE(std::get<bool>(f.record.Get("ok")));
}

TEST(Readings, APortWithoutInstrumentsReadsThoseThatAnswer) {
  Rig rig;
  Readings readings([](const std::vector<Finished>& taken) {
    return Count(taken, "0") >= 3 && Count(taken, "1") >= 3;
  });
  rig.source->Start(
      {SimPort({})}, [&readings](Finished&& f) { readings.Take(std::move(f)); }, nullptr);
  ASSERT_TRUE(readings.Wait());
  rig.source->Stop();
  EXPECT_EQ(readings.Of("0").front().tag, "PT-101");
  EXPECT_EQ(readings.Of("1").front().tag, "TT-202");
  EXPECT_TRUE(readings.Of("2").empty());
}

TEST(Readings, APortThatCannotBeOpenedSaysSoAndItsInstrumentsFail) {
  Rig rig;
  PlantPort port = SimPort({{"0", 1.0}});
  std::string why;
  hart::ReadPortName("/nonexistent/ttyUSB9", port.name, why);
  std::mutex mutex;
  std::vector<std::string> problems;
  Readings readings([](const std::vector<Finished>& taken) { return Count(taken, "0") >= 2; });
  rig.source->Start(
      {port}, [&readings](Finished&& f) { readings.Take(std::move(f)); },
      [&](size_t index, const std::string& problem) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(index, 0u);
        problems.push_back(problem);
      });
  ASSERT_TRUE(readings.Wait());
  rig.source->Stop();
  const std::vector<Finished> failed = readings.Of("0");
  EXPECT_FALSE(std::get<bool>(failed[0].record.Get("ok")));
  EXPECT_NE(std::get<std::string>(failed[0].record.Get("error")).find("/nonexistent/ttyUSB9"),
            std::string::npos);
  // Tried again, but not at once: a port that is not there is no busy loop.
  EXPECT_GE(TimeMs(failed[1]) - TimeMs(failed[0]), 10'000);
  ASSERT_EQ(problems.size(), 1u);  // said once, not at every attempt
  EXPECT_NE(problems[0].find("/nonexistent/ttyUSB9"), std::string::npos);
}

// In real time every port is a flow of one loop, in a thread of the
// source's: an end signal that this thread took ends the readings there,
// and the program's own wait, which never saw it, is told.
TEST(Readings, AnEndTakenByTheLoopIsPassedOnToTheProgram) {
  RealClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::unique_ptr<ReadingSource> source =
      MakePlantReadings(ReadingSetup{clock, false, nullptr, nullptr, nullptr, [&] {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       ended = true;
                                       cv.notify_all();
                                     }});
  Readings readings([](const std::vector<Finished>& taken) { return Count(taken, "0") >= 1; });
  source->Start(
      {SimPort({{"0", 0.5}})}, [&readings](Finished&& f) { readings.Take(std::move(f)); }, nullptr);
  ASSERT_TRUE(readings.Wait());
  RequestEnd(SIGTERM);
  std::unique_lock<std::mutex> lock(mutex);
  const bool told = cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
  lock.unlock();
  source->Stop();
  ClearEndRequest();
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace hart::hartd
