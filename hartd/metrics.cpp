/*
 * Builds the whole scrape as one string, a metric family at a time. Constructing a Family appends
 * its HELP and TYPE lines to the shared output and Add appends samples after them, so a family's
 * samples must all be added before the next Family is constructed. Fields of a reading pass
 * through Number or Text, and the rows' text and the collector's name through LabelValue before
 * they are put between quotes. Nothing is kept from one call to the next.
 */
#include "hartd/metrics.h"

#include <cmath>
#include <optional>

#include "hart_version.h"
#include "reading/text.h"

namespace hart::hartd {
namespace {

// Empty for a NaN, an infinity or a value that is neither float nor integer; the callers then
// leave the sample out.
std::optional<double> Number(const reading::Value& value) {
  if (const float* f = std::get_if<float>(&value)) {
    if (std::isfinite(*f)) return *f;
    return std::nullopt;
  }
  if (const int64_t* n = std::get_if<int64_t>(&value)) return static_cast<double>(*n);
  return std::nullopt;
}

// A value that is not text gives "", so the unit label is still written, but empty.
std::string Text(const reading::Value& value) {
  const std::string* text = std::get_if<std::string>(&value);
  return text != nullptr ? *text : std::string();
}

// A sample's value: the shortest text that reads back as the float it was.
std::string Sample(double value) { return reading::FloatText(static_cast<float>(value)); }

// Keeps a reference and a bare pointer, so the output string and the name must outlive it; the
// names passed here are literals.
class Family {
 public:
  Family(std::string& out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Add(const std::string& labels, const std::string& value) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + value + "\n";
  }

 private:
  std::string& out_;
  const char* name_;
};

}  // namespace

std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each input character is looked at once, so a backslash added here is not escaped again: a"b
    // becomes a\"b.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MetricsText(const std::vector<InstrumentRow>& rows, const PublisherState& publisher,
                        const std::string& collector, int64_t nowMs) {
  std::string out;
  auto labels = [](const InstrumentRow& row) {
    return "site=\"" + LabelValue(row.site) + "\",port=\"" + LabelValue(row.port) + "\",target=\"" +
           LabelValue(row.target) + "\",tag=\"" + LabelValue(row.tag) + "\",long_address=\"" +
           LabelValue(row.longAddress) + "\"";
  };
  {
    Family pv(out, "hart_pv", "gauge",
              "Primary variable of the instrument's last reading that carried values, in its "
              "unit.");
    for (const InstrumentRow& row : rows) {
      // An instrument with no good reading yet has no sample here, though its counters below are
      // still written.
      if (!row.good) continue;
      if (const auto value = Number(row.good->Get("pv"))) {
        pv.Add(labels(row) + ",unit=\"" + LabelValue(Text(row.good->Get("pv_unit"))) + "\"",
               Sample(*value));
      }
    }
  }
  {
    Family current(out, "hart_loop_current_amperes", "gauge",
                   "Loop current the instrument reported with its last reading that carried "
                   "values.");
    for (const InstrumentRow& row : rows) {
      if (!row.good) continue;
      if (const auto ma = Number(row.good->Get("loop_current_ma"))) {
        // Milliamperes to amperes: 12 becomes 0.012. The division is done in double, and Sample
        // rounds to float afterwards.
        current.Add(labels(row), Sample(*ma / 1000.0));
      }
    }
  }
  {
    Family readings(out, "hart_readings_total", "counter",
                    "Readings of the instrument taken since the collector started, failed ones "
                    "included.");
    for (const InstrumentRow& row : rows) readings.Add(labels(row), std::to_string(row.readings));
  }
  {
    Family failures(out, "hart_reading_failures_total", "counter",
                    "Readings of the instrument that failed since the collector started.");
    for (const InstrumentRow& row : rows) failures.Add(labels(row), std::to_string(row.failures));
  }
  {
    Family age(out, "hart_reading_age_seconds", "gauge",
               "Seconds since the instrument's last reading that carried values.");
    for (const InstrumentRow& row : rows) {
      // Zero stands for no good reading yet; without this check the age would be counted from time
      // zero.
      if (row.goodMs == 0) continue;
      // A reading stamped later than nowMs counts as age 0, which also keeps a minus sign out of
      // both parts below.
      const int64_t ageMs = nowMs > row.goodMs ? nowMs - row.goodMs : 0;
      // Tenths are cut, not rounded: 12380 ms gives 12 and 380 / 100 = 3, so "12.3".
      age.Add(labels(row), std::to_string(ageMs / 1000) + "." + std::to_string(ageMs % 1000 / 100));
    }
  }
  const std::string self = "collector=\"" + LabelValue(collector) + "\"";
  // The sample is a constant 1; the information is in its labels.
  Family(out, "hartd_info", "gauge", "The collector and its version.")
      .Add(self + ",version=\"" + std::string(kVersion) + "\"", "1");
  Family(out, "hartd_instruments", "gauge", "Instruments this collector reads.")
      .Add(self, std::to_string(rows.size()));
  // Without a broker configured these families are absent, so a 0 for connected always means a
  // broker that is set up but not reached.
  if (publisher.configured) {
    Family(out, "hartd_mqtt_connected", "gauge",
           "1 while the collector is connected to its broker.")
        .Add(self, publisher.connected ? "1" : "0");
    Family(out, "hartd_mqtt_queue_depth", "gauge",
           "Readings waiting for the broker or for its acknowledgement.")
        .Add(self, std::to_string(publisher.queued));
    // MqttPublisher::HandOver also adds to this count when a publish call fails for a reason other
    // than the connection.
    Family(out, "hartd_mqtt_dropped_total", "counter",
           "Readings dropped, oldest first, while the queue was full.")
        .Add(self, std::to_string(publisher.dropped));
    Family(out, "hartd_mqtt_published_total", "counter",
           "Readings the broker has acknowledged (QoS 1 and 2) or taken (QoS 0).")
        .Add(self, std::to_string(publisher.published));
  }
  return out;
}

}  // namespace hart::hartd
