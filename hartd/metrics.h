// The collector's metrics in Prometheus's text format (version 0.0.4), for
// /metrics: every instrument's PV and loop current, its readings and
// failures, the age of its last good reading, and the collector's own state
// (the broker connection, its queue, what it dropped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hartd/readings_store.h"

namespace hart::hartd {

struct PublisherState {
  bool configured = false;
  bool connected = false;
  uint64_t queued = 0;     // waiting for the broker, in flight included
  uint64_t dropped = 0;    // oldest dropped from a full queue
  uint64_t published = 0;  // handed over and acknowledged
};

// A label value as the format writes it: \, " and line ends escaped.
std::string LabelValue(std::string_view text);

std::string MetricsText(const std::vector<InstrumentRow>& rows, const PublisherState& publisher,
                        const std::string& collector, int64_t nowMs);

}  // namespace hart::hartd
