/*
 * Turns hartd's command line into a HartdOptions and that into a Plant. The lambdas of the option
 * table store what was typed, and ParseHartdOptions then checks how the options combine and
 * whether each value can be read. PlantOfOptions later builds the plant from the plant file or
 * from the ports and targets, lays the overriding options on top and loads the session keys last.
 * It converts the same texts a second time without looking at the results, so options must have
 * passed ParseHartdOptions first.
 */
#include "hartd/options.h"

#include <algorithm>
#include <utility>

#include "hartctl/text.h"
#include "options/link/options.h"

namespace hart::hartd {
namespace {

// The lambdas hold references to `o`, so the table must not outlive it. Each caller builds its own
// table, over the options being filled or over a scratch set.
cli::OptionTable HartdOptionTable(HartdOptions& o) {
  cli::OptionTable table(
      "hartd",
      "Collects the readings of a plant's HART instruments, again and again:\n"
      "publishes them to an MQTT broker, serves a live web view and Prometheus\n"
      "metrics and, with no broker, writes them as JSON lines on standard output.\n");
  table.Synopsis("[OPTIONS] --plant FILE | --port PORT... [TARGET...]");
  table.Section("The plant:");
  table.Value("--plant", "FILE", "the plant file (TOML): ports, instruments, broker, web",
              [&o](const std::string& v) {
                o.plantPath = v;
                return true;
              });
  table.Flag("--check", "read the plant file, say what it holds and end", [&o] { o.check = true; });
  table
      .Value("--port", "PORT",
             "instead of a plant file: a serial device, sim for the\n"
             "simulated loop, or hartip://HOST[:PORT][/CARD/CHANNEL]\n"
             "(hartip+udp:// for UDP), as hartctl takes it",
             [&o](const std::string& v) {
               o.ports.push_back(v);
               return true;
             })
      .Repeatable();
  table.Value("--timing", "a|b", "the line timing of hartmenu-a (a, the default) or -b (b)",
              [&o](const std::string& v) {
                // Only these four spellings get through. PlantOfOptions relies on that, as it
                // takes whatever is not b or B for build A.
                if (v != "a" && v != "A" && v != "b" && v != "B") return false;
                o.timing = v;
                return true;
              });
  // As every program that reaches instruments takes it; 0 until given.
  cli::AddReplyTimeoutOption(table, o.replyTimeoutMs);
  cli::AddSecureSessionOptions(table, o.secure);
  table.Value("--interval", "S", "seconds from one reading of an instrument to the next (1)",
              [&o](const std::string& v) {
                // Kept as text so that a refusal can quote what was typed; ReadSeconds converts it
                // when the options are checked and again when the plant is built.
                o.interval = v;
                return true;
              });
  table.Value("--site", "NAME", "the site of the ports in the topics (the host name)",
              [&o](const std::string& v) {
                o.site = v;
                return true;
              });
  table.Value("--collector", "NAME", "this collector's name (the host name)",
              [&o](const std::string& v) {
                o.collector = v;
                return true;
              });
  table.Section("The broker:");
  table.Value("--mqtt", "URL", "publish to mqtt://HOST[:PORT] or mqtts://HOST[:PORT]",
              [&o](const std::string& v) {
                o.mqtt = v;
                return true;
              });
  table.Value("--mqtt-credentials", "FILE",
              "the broker's user name and password, one a line, in a\n"
              "file only its owner may read",
              [&o](const std::string& v) {
                o.credentials = v;
                return true;
              });
  table.Value("--mqtt-ca-file", "FILE",
              "verify an mqtts:// broker against FILE's certificates\n"
              "(the system's store by default)",
              [&o](const std::string& v) {
                o.caFile = v;
                return true;
              });
  table.Value("--mqtt-prefix", "PREFIX", "the first level(s) of every topic (hart)",
              [&o](const std::string& v) {
                o.prefix = v;
                return true;
              });
  table.Number("--mqtt-qos", "N", "the QoS of the readings, 0, 1 or 2 (1)", 0, 2,
               [&o](unsigned long qos) { o.qos = qos; });
  // The upper bound is the one ReadBroker sets for the plant file's queue key, so both ways of
  // giving it accept the same range.
  table.Number("--queue", "N",
               "readings held while the broker is away (10000); the\n"
               "oldest is dropped past them",
               1, kMostQueued, [&o](unsigned long n) { o.queue = n; });
  table.Section("The web view and output:");
  table.Value("--http", "[ADDR:]PORT",
              "serve the web view and /metrics there (127.0.0.1:8094;\n"
              "port 0: a free one; off: none)",
              [&o](const std::string& v) {
                o.http = v;
                return true;
              });
  table.Flag("--quiet", "no JSON lines on standard output, even without a broker",
             [&o] { o.quiet = true; });
  table.Value("--trace", "FILE",
              "write every frame sent and received to FILE, a pcapng\n"
              "capture for Wireshark (FILE is replaced)",
              [&o](const std::string& v) {
                o.tracePath = v;
                return true;
              });
  table.Positional(
      "TARGET", "with --port: a polling address, tag, long tag or long address",
      [&o](const std::string& v) {
        o.targets.push_back(v);
        return true;
      },
      1 << 20);
  table.Epilogue(
      "TARGET is a polling address (0-63), a tag (up to 8 characters), a long tag\n"
      "(up to 32) or a long address (10 hexadecimal digits); address=, tag=,\n"
      "long-tag= or long-address= before it says which. Without a target, a port's\n"
      "instruments are those that answer at polling addresses 0 to 15.\n"
      "\n"
      "The first line on standard output is the web view's address. SIGHUP reads the\n"
      "plant file again (a file with a mistake is refused and the old plant kept);\n"
      "SIGTERM and SIGINT end hartd with every port given back.\n"
      "\n"
      "Exit status: 0 after --check; 1 a port of the web view, the broker's settings\n"
      "or the trace could not be had, or standard output could not be written; 2 a\n"
      "mistake on the command line or in the plant file. Ended by a signal, hartd\n"
      "ends as that signal would have.\n");
  return table;
}

// Gives the checks made after the table's own parse the same result type as the parse, so the
// caller handles one kind of answer.
cli::ParseResult UsageError(std::string error) {
  return cli::ParseResult{cli::ParseOutcome::kUsageError, std::move(error)};
}

// Leaves `seconds` alone when it returns false, so a default already in it survives. The text is
// read as a float and then widened: 0.1 comes out as about 0.1000000015.
bool ReadSeconds(const std::string& text, double& seconds) {
  float value = 0;
  // Written as !(value > 0) so that a NaN, which compares false with everything, is refused along
  // with zero and negatives. Infinity falls to the upper limit.
  if (!cli::ParseFloat(text, value) || !(value > 0) || value > kLongestIntervalS) return false;
  seconds = value;
  return true;
}

}  // namespace

cli::ParseResult ParseHartdOptions(int argc, const char* const* argv, HartdOptions& options) {
  // Starts from the defaults, so nothing from an earlier use of `options` can pass for something
  // given now.
  options = HartdOptions{};
  cli::ParseResult result = HartdOptionTable(options).Parse(argc, argv);
  // Help, version and the table's own mistakes leave here; the checks below would otherwise
  // complain of a missing plant when only --help was asked.
  if (result.outcome != cli::ParseOutcome::kRun) return result;
  // An empty path counts as no plant file, here and in PlantOfOptions, so both choose the same
  // branch.
  const bool plantFile = !options.plantPath.empty();
  if (plantFile && !options.ports.empty()) {
    return UsageError("--plant and --port cannot be used together: the plant file lists its ports");
  }
  if (!plantFile && options.ports.empty()) {
    return UsageError(
        "name the plant with --plant FILE, or the ports with --port: a serial device such as "
        "/dev/ttyUSB0, sim for the simulated loop, or hartip://HOST");
  }
  if (plantFile && !options.targets.empty()) {
    return UsageError("unexpected argument " + cli::Quoted(ctl::EscapeText(options.targets[0])) +
                      ": the plant file lists its instruments");
  }
  // ApplyOverrides does not carry these settings into a plant read from a file, so they are
  // refused rather than silently dropped. --collector is not among them because ApplyOverrides
  // does apply it. A reply timeout of 0 means it was not given.
  if (plantFile) {
    const struct {
      const char* name;
      bool given;
    } portOnly[] = {{"--timing", options.timing.has_value()},
                    {"--reply-timeout", options.replyTimeoutMs != 0},
                    {"--psk-file", !options.secure.pskFile.empty()},
                    {"--allow-insecure", options.secure.allowInsecure},
                    {"--interval", options.interval.has_value()},
                    {"--site", options.site.has_value()}};
    for (const auto& option : portOnly) {
      if (option.given) {
        return UsageError(std::string(option.name) +
                          " goes with --port: the plant file says it for each port");
      }
    }
  }
  if (options.check && !plantFile) return UsageError("--check reads a plant file (--plant FILE)");
  // Only tests that each name can be read; the parsed name is dropped and PlantOfOptions reads it
  // again. An empty name is refused before ReadPortName is called, so `why` is empty and the
  // message ends after the quoted value.
  for (const std::string& port : options.ports) {
    ctl::PortName name;
    std::string why;
    if (port.empty() || !ReadPortName(port, name, why)) {
      return UsageError("bad value for --port: " + cli::Quoted(ctl::EscapeText(port)) +
                        (why.empty() ? "" : ": " + why));
    }
  }
  // The same trial reading for targets, which lets PlantOfOptions ignore the result of its own
  // ParseTarget call.
  for (const std::string& text : options.targets) {
    ctl::Target target;
    std::string why;
    if (!ctl::ParseTarget(text, target, why)) {
      return UsageError("bad target " + cli::Quoted(ctl::EscapeText(text)) + ": " + why);
    }
  }
  double seconds = 0;
  if (options.interval && !ReadSeconds(*options.interval, seconds)) {
    return UsageError("bad value for --interval: " + cli::Quoted(*options.interval) +
                      ": a positive number of seconds, at most a day");
  }
  // A trial run on a throwaway plant, so a bad --collector, --mqtt, --mqtt-prefix or --http is a
  // usage error before a plant file is opened.
  Plant probe;
  std::string why;
  if (!ApplyOverrides(options, probe, why)) return UsageError(why);
  return result;
}

// Options that were not given leave the plant as it is. The steps run in order and stop at the
// first mistake, so after a false return the plant may hold some of the overrides and should be
// dropped.
bool ApplyOverrides(const HartdOptions& o, Plant& plant, std::string& error) {
  std::string why;
  if (o.collector) {
    if (o.collector->empty() || o.collector->size() > 64) {
      error = "bad value for --collector: one to 64 characters";
      return false;
    }
    // Changes the plant's own name only; the sites of its ports were settled when the plant was
    // built.
    plant.collector = *o.collector;
  }
  // A good URL also switches the broker on, so --mqtt gives a broker to a plant whose file has
  // none. The prefix, QoS and queue limit from the file stay unless their own options follow.
  if (o.mqtt && !ParseBrokerUrl(*o.mqtt, plant.broker, why)) {
    error = "bad value for --mqtt: " + cli::Quoted(ctl::EscapeText(*o.mqtt)) + ": " + why;
    return false;
  }
  if (o.credentials) plant.broker.credentialsFile = *o.credentials;
  if (o.caFile) plant.broker.caFile = *o.caFile;
  if (o.prefix) {
    if (!CheckTopicPrefix(*o.prefix, why)) {
      error =
          "bad value for --mqtt-prefix: " + cli::Quoted(ctl::EscapeText(*o.prefix)) + ": " + why;
      return false;
    }
    plant.broker.prefix = *o.prefix;
  }
  if (o.qos) plant.broker.qos = static_cast<int>(*o.qos);
  if (o.queue) plant.broker.queueLimit = *o.queue;
  if (o.http && !ParseListen(*o.http, plant.web, why)) {
    error = "bad value for --http: " + cli::Quoted(ctl::EscapeText(*o.http)) + ": " + why;
    return false;
  }
  // Must come after --mqtt has had its chance to enable a broker. ReadWeb already refuses a
  // written source = "broker" without one, so what is settled here is a source left at its initial
  // value.
  if (plant.web.source == WebSettings::Source::kBroker && !plant.broker.enabled) {
    plant.web.source = WebSettings::Source::kLocal;
  }
  return true;
}

bool PlantOfOptions(const HartdOptions& o, Plant& plant, std::string& error) {
  if (!o.plantPath.empty()) {
    if (!ReadPlantFile(o.plantPath, plant, error)) return false;
  } else {
    plant = Plant{};
    plant.collector = HostName();
    // Set before the ports are built because a port without --site takes the collector's name as
    // its site.
    if (o.collector) plant.collector = *o.collector;
    double intervalS = kDefaultIntervalS;
    // The result can be ignored: the text passed this same function during the parse. Without
    // --interval the default stays in place.
    if (o.interval) ReadSeconds(*o.interval, intervalS);
    for (const std::string& text : o.ports) {
      PlantPort port;
      std::string why;
      ReadPortName(text, port.name, why);
      port.site = o.site.value_or(plant.collector);
      // Points at one of two shared line behaviours, which the port does not own. No --timing
      // gives build A.
      port.lineBehaviour =
          o.timing && (*o.timing == "b" || *o.timing == "B") ? &kBuildBLine : &kBuildALine;
      port.replyTimeoutMs =
          o.replyTimeoutMs != 0 ? o.replyTimeoutMs : HartIpOptions{}.replyTimeoutMs;
      port.intervalS = intervalS;
      port.pskFile = o.secure.pskFile;
      port.allowInsecure = o.secure.allowInsecure;
      // Every port gets the full list of targets: two ports and three targets make six
      // instruments. With no target the list stays empty.
      for (const std::string& written : o.targets) {
        PlantInstrument instrument;
        ctl::ParseTarget(written, instrument.target, why);
        instrument.intervalS = intervalS;
        port.instruments.push_back(instrument);
      }
      plant.ports.push_back(std::move(port));
    }
    // The empty file name keeps FILE:LINE out of the message, as there is no file to point into.
    // This is where a port or target given twice is caught.
    if (!CheckPlant(plant, "", error)) return false;
  }
  // Keys are loaded only once the overrides have succeeded. This line serves both branches, so a
  // plant from a file and one from --port are finished alike.
  return ApplyOverrides(o, plant, error) && LoadPortKeys(plant, error);
}

bool LoadPortKeys(Plant& plant, std::string& error) {
  // The environment's key is read once, at the first plant, and taken out
  // of the environment; a plant read again keeps it.
  static cli::SecureSessionOptions fromEnvironment;
  static HartIpOptions environmentSessions;
  static std::string environmentProblem;
  // A static initialiser runs on the first call only, and the three statics above must be declared
  // before it because it fills them. A failure is kept too: later calls see the same false and the
  // same message.
  static const bool environmentRead =
      cli::LoadSecureSessions(fromEnvironment, environmentSessions, environmentProblem);
  // Each key file once, however many ports name it.
  std::vector<std::pair<std::string, HartIpOptions>> files;
  for (PlantPort& port : plant.ports) {
    // Other kinds of port have no secure session, so their key settings are not looked at.
    if (port.name.kind != PortName::Kind::kHartIp) continue;
    HartIpOptions sessions = environmentSessions;
    if (port.pskFile.empty()) {
      // A problem with the environment's key matters only to a HART-IP port that names no key
      // file; a plant whose HART-IP ports each name one still loads.
      if (!environmentRead) {
        error = environmentProblem;
        return false;
      }
    } else {
      // The list lives for one call, so reading the plant again also reads its key files again.
      auto known = std::find_if(files.begin(), files.end(),
                                [&](const auto& f) { return f.first == port.pskFile; });
      if (known == files.end()) {
        HartIpOptions loaded;
        // Loaded with the insecure setting off because the entry is shared: two ports may name one
        // file and differ in allow_insecure, which is set for each port below.
        if (!cli::LoadSecureSessions({port.pskFile, false}, loaded, error)) return false;
        // Inserting may move the vector's elements, so `known` is taken afresh from what insert
        // returns.
        known = files.insert(files.end(), {port.pskFile, loaded});
      }
      sessions = known->second;
    }
    port.secureSessions.tls = sessions.tls;
    port.secureSessions.dtls = sessions.dtls;
    port.secureSessions.allowInsecure = port.allowInsecure;
  }
  return true;
}

// The scratch options exist only because the table needs somewhere to bind its lambdas; the answer
// comes from `result`.
std::optional<int> AnswerHartdOptions(const cli::ParseResult& result) {
  HartdOptions options;
  return HartdOptionTable(options).Answered(result);
}

int HartdUsageError(const std::string& error) {
  HartdOptions options;
  return HartdOptionTable(options).UsageError(error);
}

}  // namespace hart::hartd
