/*
 * Turns the master's command line into a MasterOptions and the list of ports to offer. One table,
 * built afresh by each function that needs it, both parses the arguments and produces the help and
 * version texts, so the two cannot drift apart. Parsing runs the table's handlers, which write
 * straight into the options, and then checks the rules that span several options. The outcome goes
 * to AnswerOptions, while DevicesToOffer settles the ports from the options and the devices found.
 */
#include "master/options.h"

#include <algorithm>

#include "options/link/options.h"

namespace hart {

cli::OptionTable MasterOptionTable(const MasterBuild& build, MasterOptions& options) {
  cli::OptionTable table(build.name,
                         "The interactive HART master: finds the instruments on a 4-20 mA loop "
                         "through a\n"
                         "HART modem on a serial port, reads, configures and calibrates them.\n");
  table
      .Value("--port", "PATH",
             "use the serial device PATH as the next COM port (COM1,\n"
             "COM2 ...); up to four times. Without it the serial ports\n"
             "found on this machine are offered, at most four. PATH may\n"
             "name a HART-IP server instead: hartip://HOST[:PORT] over\n"
             "TCP, hartip+udp://HOST[:PORT] over UDP (port 5094 unless\n"
             "given, IPv6 addresses in brackets), /CARD/CHANNEL after\n"
             "it for a channel of an I/O system; sim is the built-in\n"
             "simulated loop.",
             [&options](const std::string& path) {
               PortName port;
               std::string why;
               // A bad name does not stop the parse: the handler still returns true, and
               // ParseOptions reports portError afterwards. With two bad names the first message
               // is kept.
               if (!ReadPortName(path, port, why) && options.portError.empty()) {
                 options.portError = "--port " + cli::Quoted(path) + ": " + why;
               }
               options.ports.push_back(port);
               return true;
             })
      .Repeatable();
  table.Flag("--simulate",
             "COM1 is a built-in simulated loop of instruments (no\n"
             "modem needed)",
             [&options] { options.simulate = true; });
  cli::AddReplyTimeoutOption(table, options.replyTimeoutMs);
  cli::AddSecureSessionOptions(table, options.secure);
  table.Value("--trace", "FILE",
              "write every frame sent and received to FILE, a pcapng\n"
              "capture that Wireshark and tshark decode as HART-IP\n"
              "(FILE is replaced)",
              [&options](const std::string& file) {
                options.tracePath = file;
                return true;
              });
  return table;
}

ParsedOptions ParseOptions(const MasterBuild& build, int argc, const char* const* argv) {
  ParsedOptions parsed;
  const cli::ParseResult result = MasterOptionTable(build, parsed.options).Parse(argc, argv);
  parsed.action = result.outcome;
  parsed.error = result.error;
  // Help, version and usage errors leave here, so a bad port name or a clash of options is
  // reported only when the outcome would have been a run.
  if (parsed.action != OptionsAction::kRun) return parsed;
  auto fail = [&parsed](std::string why) {
    parsed.action = OptionsAction::kUsageError;
    parsed.error = std::move(why);
    return parsed;
  };
  if (!parsed.options.portError.empty()) return fail(parsed.options.portError);
  // The limit follows the size of kPortTable, but this message and the --port help spell out four;
  // change them together.
  if (parsed.options.ports.size() > kMaxComPorts) {
    return fail("at most four ports (COM1 to COM4) can be named with --port");
  }
  if (parsed.options.simulate && !parsed.options.ports.empty()) {
    return fail("--simulate and --port cannot be used together");
  }
  return parsed;
}

std::optional<int> AnswerOptions(const MasterBuild& build, const ParsedOptions& parsed) {
  // The table needs options to bind its handlers to, but nothing is parsed here, so a throwaway
  // object that outlives the table is enough.
  MasterOptions unused;
  return MasterOptionTable(build, unused).Answered({parsed.action, parsed.error});
}

std::string UsageText(const MasterBuild& build) {
  MasterOptions unused;
  return MasterOptionTable(build, unused).Usage();
}

std::string VersionText(const MasterBuild& build) {
  MasterOptions unused;
  return MasterOptionTable(build, unused).VersionText();
}

std::vector<PortName> DevicesToOffer(const MasterOptions& options,
                                     const std::vector<std::string>& reported) {
  std::vector<PortName> offered = options.ports;
  if (offered.empty()) {
    for (const std::string& path : reported) offered.push_back(SerialPortName(path));
  }
  // The min matters because resize would otherwise pad a short list with default ports: two
  // devices stay two, six become the first four.
  offered.resize(std::min(offered.size(), static_cast<size_t>(kMaxComPorts)));
  return offered;
}

}  // namespace hart
