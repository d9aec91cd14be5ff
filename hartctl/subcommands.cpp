#include "hartctl/subcommands.h"

#include <algorithm>
#include <cstdint>

#include "core/frame.h"
#include "hartctl/audit.h"
#include "hartctl/commands.h"
#include "hartctl/listen.h"
#include "hartctl/machine_ports.h"
#include "hartctl/set.h"
#include "hartctl/vocabulary.h"
#include "hartctl/watch.h"
#include "options/option_table.h"

namespace hart::ctl {
namespace {

constexpr double kLongestIntervalS = 86'400;
constexpr double kLongestListenS = 366.0 * 86'400;

// Seconds as a positive decimal number, at most `longest`.
bool ReadSeconds(const std::string& text, double longest, double& seconds) {
  float value = 0;
  if (!cli::ParseFloat(text, value) || !(value > 0) || value > longest) return false;
  seconds = value;
  return true;
}

bool ReadRange(const std::string& range, Options& options, std::string& whyNot) {
  const size_t dash = range.find('-');
  unsigned long first = 0, last = 0;
  if (dash == std::string::npos ||
      !cli::ParseNumber(std::string_view(range).substr(0, dash), 0, 255, first, 10) ||
      !cli::ParseNumber(std::string_view(range).substr(dash + 1), 0, 255, last, 10)) {
    whyNot = "two polling addresses, FIRST-LAST";
    return false;
  }
  if (first > kMaxPollingAddress || last > kMaxPollingAddress) {
    whyNot = "polling addresses go up to 63";
    return false;
  }
  if (first > last) {
    whyNot = "FIRST is above LAST";
    return false;
  }
  options.firstAddress = static_cast<uint8_t>(first);
  options.lastAddress = static_cast<uint8_t>(last);
  options.rangeGiven = true;
  return true;
}

bool ReadInterval(const std::string& value, Options& options, std::string& whyNot) {
  if (ReadSeconds(value, kLongestIntervalS, options.intervalS)) return true;
  whyNot = "a positive number of seconds, at most a day";
  return false;
}

bool ReadCount(const std::string& value, Options& options, std::string& whyNot) {
  unsigned long n = 0;
  if (!cli::ParseNumber(value, 1, 1'000'000'000, n, 10)) {
    whyNot = "a whole number from 1";
    return false;
  }
  options.count = n;
  return true;
}

bool ReadListenSeconds(const std::string& value, Options& options, std::string& whyNot) {
  if (ReadSeconds(value, kLongestListenS, options.seconds)) return true;
  whyNot = "a positive number of seconds";
  return false;
}

constexpr CommandOption kRange{"--range", "FIRST-LAST", "the polling addresses to try (0-15)",
                               ReadRange};
constexpr CommandOption kInterval{"--interval", "S", "seconds from one reading to the next (1)",
                                  ReadInterval};
constexpr CommandOption kCount{"--count", "N", "stop after N readings of each target", ReadCount};
constexpr CommandOption kSeconds{"--seconds", "S", "stop after S seconds", ReadListenSeconds};

bool ReadDryRun(const std::string&, Options& options, std::string&) {
  options.dryRun = true;
  return true;
}
constexpr CommandOption kDryRun{"--dry-run", nullptr,
                                "show the frames it would send, send none (it reads what it "
                                "needs)",
                                ReadDryRun};

bool ReadBurst(const std::string&, Options& options, std::string&) {
  options.burst = true;
  return true;
}
constexpr CommandOption kBurst{"--burst", nullptr,
                               "the readings the targets burst (commands 1, 3, 9), heard as they "
                               "come (over HART-IP, published), in place of readings asked for",
                               ReadBurst};

bool ReadTargets(const std::vector<std::string>& args, Options& options, std::string& error) {
  for (const std::string& arg : args) {
    Target target;
    std::string why;
    if (!ParseTarget(arg, target, why)) {
      error = "bad target " + cli::Quoted(EscapeText(arg)) + ": " + why;
      return false;
    }
    options.targets.push_back(target);
  }
  return true;
}

// cmd TARGET N [HEX...]
bool ReadCommandRequest(const std::vector<std::string>& args, Options& options,
                        std::string& error) {
  if (!ReadTargets({args[0]}, options, error)) return false;
  unsigned long number = 0;
  if (!cli::ParseNumber(args[1], 0, kMaxCommandNumber, number, 10)) {
    error = "bad command number " + cli::Quoted(EscapeText(args[1])) + ": 0 to 253";
    return false;
  }
  options.commandNumber = static_cast<uint8_t>(number);
  return ParseDataBytes({args.begin() + 2, args.end()}, options.requestData, error);
}

// set TARGET FIELD=VALUE...: each field once.
bool ReadFieldWrites(const std::vector<std::string>& args, Options& options, std::string& error) {
  if (!ReadTargets({args[0]}, options, error)) return false;
  for (size_t i = 1; i < args.size(); ++i) {
    FieldWrite write;
    if (!ParseFieldWrite(args[i], write, error)) return false;
    for (const FieldWrite& earlier : options.writes) {
      if (earlier.field == write.field) {
        error = std::string(FieldName(write.field)) + " is given twice";
        return false;
      }
    }
    options.writes.push_back(write);
  }
  return true;
}

bool IsIoSystem(const PortName& port, std::string& error) {
  if (port.kind == PortName::Kind::kHartIp && !port.hartIp.subDevices) return true;
  error = "io reads an I/O system over HART-IP (hartip://HOST, no channel); " +
          EscapeText(port.name) + " is not one";
  return false;
}

bool IsHartIpServer(const PortName& port, std::string& error) {
  if (port.kind == PortName::Kind::kHartIp) return true;
  error = "audit reads a HART-IP server's audit log (hartip://HOST); " + EscapeText(port.name) +
          " is not one";
  return false;
}

}  // namespace

const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> rows = {
      {"scan",
       {},
       {&kRange},
       {"the instruments on the loop (0-15; up to 63)"},
       {&ScanSchema()},
       nullptr,
       Scan},
      {"info",
       {"TARGET", 1, 1, "a TARGET", ReadTargets},
       {},
       {"everything about one instrument"},
       {&InfoSchema()},
       nullptr,
       Info},
      {"read",
       {"TARGET", 1, 1, "a TARGET", ReadTargets},
       {},
       {"its process values"},
       {&ReadSchema()},
       nullptr,
       Read},
      {"watch",
       {"TARGET...", 1, SIZE_MAX, "at least one TARGET", ReadTargets},
       {&kInterval, &kCount, &kBurst},
       {"read again and again, every S seconds", "(with --burst: the readings they burst)"},
       {&WatchSchema()},
       nullptr,
       Watch},
      {"cmd",
       {"TARGET N [HEX...]", 2, SIZE_MAX, "a TARGET and a command number", ReadCommandRequest},
       {},
       {"send command N (0-253) with data bytes"},
       {&CmdSchema()},
       nullptr,
       Cmd},
      {"io", {}, {}, {"the sub-devices of an I/O system (HART-IP)"}, {&IoSchema()}, IsIoSystem, Io},
      {"listen",
       {},
       {&kSeconds},
       {"every frame heard on the line, sending nothing",
        "(HART-IP: the bursts the server publishes)"},
       {&ListenSchema()},
       nullptr,
       Listen},
      {"set",
       {"TARGET FIELD=VALUE...", 2, SIZE_MAX, "a TARGET and at least one FIELD=VALUE",
        ReadFieldWrites},
       {&kDryRun},
       {"write fields (below), each read back"},
       {&SetSchema(), &SetDryRunSchema()},
       nullptr,
       Set},
      {"ports", {}, {}, {"the serial ports of this machine"}, {&PortsSchema()}, nullptr, Ports},
      {"audit",
       {},
       {},
       {"a HART-IP server's audit log: its sessions"},
       {&AuditSchema()},
       IsHartIpServer,
       Audit},
  };
  return rows;
}

const Subcommand* FindSubcommand(std::string_view name) {
  for (const Subcommand& command : Subcommands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

std::vector<const CommandOption*> CommandOptions() {
  std::vector<const CommandOption*> all;
  for (const Subcommand& command : Subcommands()) {
    for (const CommandOption* option : command.options) {
      if (std::find(all.begin(), all.end(), option) == all.end()) all.push_back(option);
    }
  }
  return all;
}

std::string Synopsis(const Subcommand& command) {
  std::string synopsis = command.name;
  if (*command.arguments.synopsis != '\0')
    synopsis += std::string(" ") + command.arguments.synopsis;
  for (const CommandOption* option : command.options) {
    synopsis += std::string(" [") + option->name +
                (option->valueName != nullptr ? std::string(" ") + option->valueName : "") + "]";
  }
  return synopsis;
}

}  // namespace hart::ctl
