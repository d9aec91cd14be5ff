// Where a collector's readings come from: the ports and instruments of the
// plant, read again and again, each reading one finished record of
// hartctl watch's schema (WatchSchema(): the same fields, the same
// judgement of every reply). This is the one seam between the collector and
// the link; everything above it (the broker, the web view, the metrics)
// sees only records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hartd/plant.h"
#include "reading/records.h"

namespace hart {
class Clock;
class LineObserver;
class MessageObserver;
}  // namespace hart

namespace hart::hartd {

// One reading of one instrument, as it was taken.
struct Finished {
  size_t port = 0;     // its port, in the order of the plant
  std::string target;  // as the plant names it: the record's `target`
  // The instrument's tag (command 13), "" until it is known: the target
  // alone does not say it when the plant names the instrument by address.
  std::string tag;
  reading::Record record;  // WatchSchema()
};

class ReadingSource {
 public:
  using Sink = std::function<void(Finished&& reading)>;
  // What a port says when it cannot be read at all (it cannot be opened,
  // nobody answers on it), once each time that changes; "" once it can.
  using PortProblem = std::function<void(size_t port, const std::string& problem)>;

  virtual ~ReadingSource() = default;
  // Starts reading every instrument of `ports` at its interval, each at
  // once first. Readings and problems come from the source's own threads,
  // several at once.
  virtual void Start(const std::vector<PlantPort>& ports, Sink sink, PortProblem problem) = 0;
  // Ends every port's readings: the exchange under way is finished, its
  // record delivered, and every port given back. Returns when that is done.
  virtual void Stop() = 0;
  // False when a port's flow has not moved for much longer than its work
  // can take: a stuck line or loop, for the service's watchdog.
  virtual bool Healthy() = 0;
};

struct ReadingSetup {
  Clock& clock;
  // True for a test's virtual clock: a wait between readings moves the
  // clock instead of sleeping, and each port has a thread of its own in
  // place of the one loop of every port.
  bool virtualTime = false;
  // The time of day, microseconds since 1970, for the records' time stamps
  // (the system's when empty).
  std::function<uint64_t()> wallClockUs = nullptr;
  // The frame trace, when there is one.
  LineObserver* lineTrace = nullptr;
  MessageObserver* netTrace = nullptr;
  // Called from the source's own thread when an end request (a signal it
  // took there) ended its readings: the program's own wait did not see it.
  std::function<void()> ended = nullptr;
  // Where what a port's link warns of goes (a session that fell back to
  // the clear), one line "PORT: WARNING", from the source's own threads:
  // the collector's log. Standard error as it stands when empty.
  std::function<void(const std::string& line)> warned = nullptr;
};

// The readings as hartctl watch takes them: the link's ports, the reading
// library's talk with the instruments and its reading step
// (hartd/plant_readings.cpp).
std::unique_ptr<ReadingSource> MakePlantReadings(const ReadingSetup& setup);

}  // namespace hart::hartd
