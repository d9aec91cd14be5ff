#include "simulated_instruments/instrument_checks.h"

#include <cmath>
#include <cstdint>

#include "simulated_instruments/commands.h"

namespace hart::sim {

std::string ConfigProblem(const InstrumentConfig& config) {
  if (!IsCalendarDate(config.date)) {
    return "the date " + std::to_string(config.date.day) + "," + std::to_string(config.date.month) +
           "," + std::to_string(kDateYearBase + config.date.year) + " is no day of the calendar";
  }
  // The primary variable swings between base - amplitude and base +
  // amplitude; both ends must be numbers a float holds.
  const float swing = std::fabs(config.pvAmplitude);
  if (!std::isfinite(config.pvBase + swing) || !std::isfinite(config.pvBase - swing)) {
    return "the primary variable's base and swing together go beyond the largest float";
  }
  // What came with universal revision 6: polling addresses above 15, the
  // long tag, and command 9 (here as a burst command).
  if (config.universalRevision < 6) {
    if (config.pollingAddress > kMaxPollingAddressRevision5) {
      return "polling address " + std::to_string(config.pollingAddress) +
             " needs universal revision 6 or 7";
    }
    if (!config.longTag.empty()) return "a long tag needs universal revision 6 or 7";
  }
  if (config.burstMode && !BurstCommandAllowed(config.burstCommand, config.universalRevision)) {
    return "command " + std::to_string(config.burstCommand) +
           " cannot burst from an instrument of universal revision " +
           std::to_string(config.universalRevision);
  }
  return "";
}

std::string LoopProblem(const std::vector<InstrumentConfig>& loop) {
  bool taken[256] = {};
  for (size_t i = 0; i < loop.size(); ++i) {
    const std::string problem = ConfigProblem(loop[i]);
    // An instrument is named by its place only where there is more than one.
    if (!problem.empty()) {
      return loop.size() == 1 ? problem : "instrument " + std::to_string(i + 1) + ": " + problem;
    }
    const uint8_t address = loop[i].pollingAddress;
    if (taken[address]) {
      return "two instruments at polling address " + std::to_string(address);
    }
    taken[address] = true;
  }
  return "";
}

}  // namespace hart::sim
