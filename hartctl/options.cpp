#include "hartctl/options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"
#include "core/frame.h"
#include "hartctl/text.h"
#include "program/link_options.h"

namespace hart::ctl {
namespace {

constexpr double kLongestIntervalS = 86'400;
constexpr double kLongestListenS = 366.0 * 86'400;

// What the table took, before it is checked as a whole.
struct Raw {
  std::vector<std::string> positionals;
  std::vector<std::string> ports;
  bool json = false, csv = false;
  std::string range, interval, count, seconds;
};

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool IsHexDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

uint8_t HexByte(std::string_view two) {
  return static_cast<uint8_t>(std::strtoul(std::string(two).c_str(), nullptr, 16));
}

bool ReadAddress(std::string_view text, Target& target, std::string& whyNot) {
  unsigned long value = 0;
  if (!cli::ParseNumber(text, 0, kMaxPollingAddress, value, 10)) {
    whyNot = "a polling address is 0 to 63";
    return false;
  }
  target.kind = Target::Kind::kAddress;
  target.address = static_cast<uint8_t>(value);
  return true;
}

bool ReadLongAddress(std::string_view text, Target& target, std::string& whyNot) {
  if (text.size() != 10 || !IsHexDigits(text)) {
    whyNot = "a long address is ten hexadecimal digits";
    return false;
  }
  for (size_t i = 0; i < 5; ++i) target.longAddress[i] = HexByte(text.substr(2 * i, 2));
  // The first byte carries 38 bits' worth: the master and burst bits are
  // the request's, not the instrument's.
  if (target.longAddress[0] > 0x3F) {
    whyNot = "the first byte of a long address is 00 to 3f";
    return false;
  }
  target.kind = Target::Kind::kLongAddress;
  return true;
}

bool ReadTag(std::string_view text, Target& target, std::string& whyNot) {
  std::string tag;
  for (char c : text) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper < 0x20 || upper > 0x5F) {
      whyNot = "a tag is written in capitals, digits, blanks and the signs of packed ASCII";
      return false;
    }
    tag += upper;
  }
  if (tag.empty() || tag.size() > kTagChars) {
    whyNot = "a tag is one to eight characters";
    return false;
  }
  target.kind = Target::Kind::kTag;
  target.text = tag;
  return true;
}

bool ReadLongTag(std::string_view text, Target& target, std::string& whyNot) {
  std::string latin1;
  if (!Utf8ToLatin1(text, latin1)) {
    whyNot = "a long tag is written in the characters of ISO Latin-1";
    return false;
  }
  if (latin1.empty() || latin1.size() > kLongTagBytes) {
    whyNot = "a long tag is one to 32 characters";
    return false;
  }
  for (char c : latin1) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || (b >= 0x7F && b <= 0x9F)) {
      whyNot = "a long tag holds no control characters";
      return false;
    }
  }
  target.kind = Target::Kind::kLongTag;
  target.text = latin1;
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Seconds as a positive decimal number, at most `longest`.
bool ReadSeconds(const std::string& text, double longest, double& seconds) {
  float value = 0;
  if (!cli::ParseFloat(text, value) || !(value > 0) || value > longest) return false;
  seconds = value;
  return true;
}

// HEX arguments of cmd: each one byte (one or two digits) or a run of
// bytes (an even number of digits).
bool ReadDataBytes(const std::vector<std::string>& args, std::vector<uint8_t>& data,
                   std::string& whyNot) {
  for (const std::string& arg : args) {
    std::string_view digits = arg;
    if (StartsWith(digits, "0x") || StartsWith(digits, "0X")) digits.remove_prefix(2);
    if (!IsHexDigits(digits) || (digits.size() > 2 && digits.size() % 2 != 0)) {
      whyNot = "bad data byte " + cli::Quoted(arg) + ": hexadecimal digits, two for each byte";
      return false;
    }
    if (digits.size() <= 2) {
      data.push_back(HexByte(digits));
    } else {
      for (size_t i = 0; i < digits.size(); i += 2) data.push_back(HexByte(digits.substr(i, 2)));
    }
  }
  if (data.size() > kMaxCommandData) {
    whyNot = "at most " + std::to_string(kMaxCommandData) + " data bytes, not " +
             std::to_string(data.size());
    return false;
  }
  return true;
}

struct CommandName {
  const char* name;
  Command command;
};
constexpr CommandName kCommands[] = {
    {"scan", Command::kScan},     {"info", Command::kInfo}, {"read", Command::kRead},
    {"watch", Command::kWatch},   {"cmd", Command::kCmd},   {"io", Command::kIo},
    {"listen", Command::kListen},
};

cli::OptionTable HartctlOptionTable(Raw& raw, Options& options) {
  cli::OptionTable table(
      "hartctl",
      "Talks to HART field instruments from scripts, cron jobs and pipes: through a\n"
      "HART modem on a serial port, the built-in simulated loop, or HART-IP.\n");
  table.Synopsis("[GLOBAL OPTIONS] COMMAND [ARGS]");
  table.Section("Global options:");
  table
      .Value("--port", "PORT",
             "a serial device (/dev/ttyUSB0), sim for the simulated\n"
             "loop, or a HART-IP server (hartip://HOST[:PORT] for\n"
             "TCP, hartip+udp://... for UDP; /CARD/CHANNEL after it\n"
             "for a channel of an I/O system); watch takes several",
             [&raw](const std::string& v) {
               raw.ports.push_back(v);
               return true;
             })
      .Repeatable();
  table.Value("--timing", "a|b",
              "the line timing of hartmenu-a (a, the default)\n"
              "or of hartmenu-b (b)",
              [&options](const std::string& v) {
                if (v == "a" || v == "A") {
                  options.line = &kBuildALine;
                } else if (v == "b" || v == "B") {
                  options.line = &kBuildBLine;
                } else {
                  return false;
                }
                return true;
              });
  cli::AddReplyTimeoutOption(table, options.replyTimeoutMs);
  table.Flag("--json", "one JSON object per line", [&raw] { raw.json = true; });
  table.Flag("--csv", "a header line, then comma-separated rows", [&raw] { raw.csv = true; });
  table.Value("--trace", "FILE",
              "write every frame sent and received to FILE, a pcapng\n"
              "capture for Wireshark (FILE is replaced)",
              [&options](const std::string& v) {
                options.tracePath = v;
                return true;
              });
  table.Section("Command options:");
  table.Value("--range", "FIRST-LAST", "scan: the polling addresses to try (0-15)",
              [&raw](const std::string& v) {
                raw.range = v;
                return true;
              });
  table.Value("--interval", "S", "watch: seconds from one reading to the next (1)",
              [&raw](const std::string& v) {
                raw.interval = v;
                return true;
              });
  table.Value("--count", "N", "watch: stop after N readings of each target",
              [&raw](const std::string& v) {
                raw.count = v;
                return true;
              });
  table.Value("--seconds", "S", "listen: stop after S seconds", [&raw](const std::string& v) {
    raw.seconds = v;
    return true;
  });
  table.Positional(
      "COMMAND", "scan, info, read, watch, cmd, io or listen (below)",
      [&raw](const std::string& v) {
        raw.positionals.push_back(v);
        return true;
      },
      1 << 20);
  table.Epilogue(
      "Commands:\n"
      "  scan [--range FIRST-LAST]  the instruments on the loop (0-15; up to 63)\n"
      "  info TARGET                everything about one instrument\n"
      "  read TARGET                its process values\n"
      "  watch TARGET... [--interval S] [--count N]\n"
      "                             read again and again, every S seconds\n"
      "  cmd TARGET N [HEX...]      send command N (0-253) with data bytes\n"
      "  io                         the sub-devices of an I/O system (HART-IP)\n"
      "  listen [--seconds S]       every frame heard on the line, sending nothing\n"
      "\n"
      "TARGET is a polling address (0-63), a tag (up to 8 characters), a long tag\n"
      "(up to 32) or a long address (10 hexadecimal digits); address=, tag=,\n"
      "long-tag= or long-address= before it says which.\n"
      "\n"
      "Exit status: 0 success; 1 the instrument, the port or the network failed, or\n"
      "standard output or the trace could not be written (the reason on standard\n"
      "error); 2 a mistake on the command line. watch and listen end on SIGINT or\n"
      "SIGTERM with the port given back.\n");
  return table;
}

cli::ParseResult UsageError(std::string error) {
  return cli::ParseResult{cli::ParseOutcome::kUsageError, std::move(error)};
}

const char* CommandWord(Command command) {
  for (const CommandName& c : kCommands) {
    if (c.command == command) return c.name;
  }
  return "";
}

// The options that belong to one command.
cli::ParseResult CheckCommandOptions(const Raw& raw, Command command) {
  struct Belongs {
    const char* option;
    const std::string& value;
    Command command;
  };
  const Belongs belongs[] = {{"--range", raw.range, Command::kScan},
                             {"--interval", raw.interval, Command::kWatch},
                             {"--count", raw.count, Command::kWatch},
                             {"--seconds", raw.seconds, Command::kListen}};
  for (const Belongs& b : belongs) {
    if (!b.value.empty() && b.command != command) {
      return UsageError(std::string(b.option) + " belongs to " + CommandWord(b.command) +
                        ", not to " + CommandWord(command));
    }
  }
  return {};
}

cli::ParseResult CheckRange(const std::string& range, Options& options) {
  if (range.empty()) return {};
  const size_t dash = range.find('-');
  unsigned long first = 0, last = 0;
  if (dash == std::string::npos ||
      !cli::ParseNumber(std::string_view(range).substr(0, dash), 0, 255, first, 10) ||
      !cli::ParseNumber(std::string_view(range).substr(dash + 1), 0, 255, last, 10)) {
    return UsageError("bad value for --range: " + cli::Quoted(range) +
                      ": two polling addresses, FIRST-LAST");
  }
  if (first > kMaxPollingAddress || last > kMaxPollingAddress) {
    return UsageError("bad value for --range: " + cli::Quoted(range) +
                      ": polling addresses go up to 63");
  }
  if (first > last) {
    return UsageError("bad value for --range: " + cli::Quoted(range) + ": FIRST is above LAST");
  }
  options.firstAddress = static_cast<uint8_t>(first);
  options.lastAddress = static_cast<uint8_t>(last);
  options.rangeGiven = true;
  return {};
}

cli::ParseResult CheckTargets(const std::vector<std::string>& args, Options& options) {
  for (const std::string& arg : args) {
    Target target;
    std::string why;
    if (!ParseTarget(arg, target, why)) {
      return UsageError("bad target " + cli::Quoted(EscapeText(arg)) + ": " + why);
    }
    options.targets.push_back(target);
  }
  return {};
}

// The arguments after the command word, for each command.
cli::ParseResult CheckArguments(const std::vector<std::string>& args, const Raw& raw,
                                Options& options) {
  const char* word = CommandWord(options.command);
  auto count = [&](size_t least, size_t most, const char* what) -> cli::ParseResult {
    if (args.size() < least) return UsageError(std::string(word) + " needs " + what);
    if (args.size() > most) {
      return UsageError("unexpected argument " + cli::Quoted(EscapeText(args[most])) + " after " +
                        word);
    }
    return {};
  };
  cli::ParseResult result;
  switch (options.command) {
    case Command::kScan:
      if ((result = count(0, 0, "")).outcome != cli::ParseOutcome::kRun) return result;
      return CheckRange(raw.range, options);
    case Command::kIo:
    case Command::kListen:
      if ((result = count(0, 0, "")).outcome != cli::ParseOutcome::kRun) return result;
      if (!raw.seconds.empty() && !ReadSeconds(raw.seconds, kLongestListenS, options.seconds)) {
        return UsageError("bad value for --seconds: " + cli::Quoted(raw.seconds) +
                          ": a positive number of seconds");
      }
      return {};
    case Command::kInfo:
    case Command::kRead:
      if ((result = count(1, 1, "a TARGET")).outcome != cli::ParseOutcome::kRun) return result;
      return CheckTargets(args, options);
    case Command::kWatch:
      if ((result = count(1, SIZE_MAX, "at least one TARGET")).outcome != cli::ParseOutcome::kRun)
        return result;
      if (!raw.interval.empty() &&
          !ReadSeconds(raw.interval, kLongestIntervalS, options.intervalS)) {
        return UsageError("bad value for --interval: " + cli::Quoted(raw.interval) +
                          ": a positive number of seconds, at most a day");
      }
      if (!raw.count.empty()) {
        unsigned long n = 0;
        if (!cli::ParseNumber(raw.count, 1, 1'000'000'000, n, 10)) {
          return UsageError("bad value for --count: " + cli::Quoted(raw.count) +
                            ": a whole number from 1");
        }
        options.count = n;
      }
      return CheckTargets(args, options);
    case Command::kCmd: {
      if ((result = count(2, SIZE_MAX, "a TARGET and a command number")).outcome !=
          cli::ParseOutcome::kRun)
        return result;
      if ((result = CheckTargets({args[0]}, options)).outcome != cli::ParseOutcome::kRun)
        return result;
      unsigned long number = 0;
      if (!cli::ParseNumber(args[1], 0, kMaxCommandNumber, number, 10)) {
        return UsageError("bad command number " + cli::Quoted(EscapeText(args[1])) + ": 0 to 253");
      }
      options.commandNumber = static_cast<uint8_t>(number);
      std::string why;
      if (!ReadDataBytes({args.begin() + 2, args.end()}, options.requestData, why)) {
        return UsageError(why);
      }
      return {};
    }
  }
  return {};
}

cli::ParseResult CheckPorts(const Raw& raw, Options& options) {
  if (raw.ports.empty()) {
    return UsageError(
        "name the port with --port: a serial device such as /dev/ttyUSB0, sim for the "
        "simulated loop, or hartip://HOST");
  }
  for (const std::string& name : raw.ports) {
    PortName port;
    std::string why;
    if (!ReadPortName(name, port, why)) {
      return UsageError("bad value for --port: " + cli::Quoted(EscapeText(name)) + ": " + why);
    }
    options.ports.push_back(port);
  }
  if (options.ports.size() > 1 && options.command != Command::kWatch) {
    return UsageError(std::string(CommandWord(options.command)) + " takes one --port; watch " +
                      "polls several");
  }
  for (const PortName& port : options.ports) {
    if (port.name.empty()) return UsageError("option --port needs a value (PORT)");
    const bool hartIp = port.kind == PortName::Kind::kHartIp;
    if (options.command == Command::kIo && (!hartIp || port.hartIp.subDevices)) {
      return UsageError("io reads an I/O system over HART-IP (hartip://HOST, no channel); " +
                        EscapeText(port.name) + " is not one");
    }
    if (options.command == Command::kListen && hartIp) {
      return UsageError("listen hears a modem line (a serial port or sim); " +
                        EscapeText(port.name) + " is a HART-IP server");
    }
  }
  return {};
}

}  // namespace

bool ParseTarget(const std::string& text, Target& target, std::string& whyNot) {
  target = Target{};
  target.written = text;
  std::string_view t = text;
  if (StartsWith(t, "address=")) return ReadAddress(t.substr(8), target, whyNot);
  if (StartsWith(t, "long-address=")) return ReadLongAddress(t.substr(13), target, whyNot);
  if (StartsWith(t, "tag=")) return ReadTag(t.substr(4), target, whyNot);
  if (StartsWith(t, "long-tag=")) return ReadLongTag(t.substr(9), target, whyNot);
  if (t.empty()) {
    whyNot = "a target is a polling address, a tag, a long tag or a long address";
    return false;
  }
  if (t.size() == 10 && IsHexDigits(t)) return ReadLongAddress(t, target, whyNot);
  if (IsDigits(t)) return ReadAddress(t, target, whyNot);
  std::string ignored;
  if (ReadTag(t, target, ignored)) return true;
  if (ReadLongTag(t, target, whyNot)) return true;
  whyNot =
      "neither a polling address (0-63), a tag (up to 8 characters), a long tag (up to 32) "
      "nor a long address (10 hexadecimal digits): " +
      whyNot;
  return false;
}

cli::ParseResult ParseHartctlOptions(int argc, const char* const* argv, Options& options) {
  options = Options{};
  Raw raw;
  cli::ParseResult result = HartctlOptionTable(raw, options).Parse(argc, argv);
  if (result.outcome != cli::ParseOutcome::kRun) return result;
  if (raw.json && raw.csv) return UsageError("--json and --csv cannot be used together");
  options.format = raw.json ? Format::kJson : (raw.csv ? Format::kCsv : Format::kTable);
  if (raw.positionals.empty()) {
    return UsageError("a COMMAND is needed: scan, info, read, watch, cmd, io or listen");
  }
  const std::string& word = raw.positionals.front();
  bool known = false;
  for (const CommandName& c : kCommands) {
    if (word == c.name) {
      options.command = c.command;
      known = true;
    }
  }
  if (!known) return UsageError("unknown command " + cli::Quoted(EscapeText(word)));
  if ((result = CheckCommandOptions(raw, options.command)).outcome != cli::ParseOutcome::kRun)
    return result;
  const std::vector<std::string> args(raw.positionals.begin() + 1, raw.positionals.end());
  if ((result = CheckArguments(args, raw, options)).outcome != cli::ParseOutcome::kRun)
    return result;
  return CheckPorts(raw, options);
}

std::optional<int> AnswerHartctlOptions(const cli::ParseResult& result) {
  Raw raw;
  Options options;
  return HartctlOptionTable(raw, options).Answered(result);
}

std::string HartctlUsage() {
  Raw raw;
  Options options;
  return HartctlOptionTable(raw, options).Usage();
}

}  // namespace hart::ctl
