/*
 * Reads the hartctl command line into Options, or into one usage error. The option table first
 * collects words and option values in Raw, because their meaning depends on the command, which may
 * come after them. ParseHartctlOptions then finds the command and checks its options, its
 * arguments and its ports in that order, stopping at the first mistake. ParseTarget and
 * ParseDataBytes read instrument addresses and data bytes from argument text. The same table also
 * yields the help, usage and mistake texts, so these follow the options that are parsed.
 */
#include "hartctl/options.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <string_view>

#include "core/encoding.h"
#include "core/frame.h"
#include "hartctl/subcommands.h"
#include "hartctl/text.h"
#include "options/link/options.h"

namespace hart::ctl {
namespace {

// What the table took, before it is checked as a whole.
struct Raw {
  // The command word comes first, then its arguments.
  std::vector<std::string> positionals;
  std::vector<std::string> ports;
  // Kept apart rather than written to the format at once, so that giving both can be refused.
  bool json = false, csv = false;
  // The value of HARTCTL_PORT; null where it is not set.
  const char* portVariable = nullptr;
  // The values of the options of subcommands, by option, as given.
  std::map<const CommandOption*, std::string> commandOptions;
};

// Empty text is not a number here. The cast is needed because isdigit is undefined for negative
// values, which a plain char above 127 can have.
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

// The digits are copied into a string because strtoul needs a terminating null, which a view into
// longer text does not have at its end. Callers pass one or two hexadecimal digits, so the value
// fits a byte: "3f" gives 63.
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
  // Two digits make one byte: "2606000001" becomes 26 06 00 00 01. The bytes are written before
  // the range check, so after a failure the target's address is not to be used.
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
  if (!PackedAsciiText(text, tag)) {
    whyNot = "a tag is written in capitals, digits, blanks and the signs of packed ASCII";
    return false;
  }
  // The length is that of the converted text, which is also what the target keeps.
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
  if (!LongTagText(text, latin1, whyNot)) return false;
  // Counted after conversion, when each character is one byte of Latin-1, so the limit in bytes is
  // also the limit in characters.
  if (latin1.empty() || latin1.size() > kLongTagBytes) {
    whyNot = "a long tag is one to 32 characters";
    return false;
  }
  target.kind = Target::Kind::kLongTag;
  target.text = latin1;
  return true;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The words of a list as a sentence says them: "a, b or c".
std::string InWords(const std::vector<std::string>& words, const std::string& last) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // The joining word goes before the final item only, and commas before the others. Two words
    // give "a or b", a single word stands alone, and an empty list gives empty text.
    if (i > 0) text += i + 1 == words.size() ? " " + last + " " : ", ";
    text += words[i];
  }
  return text;
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const Subcommand& command : Subcommands()) names.emplace_back(command.name);
  return names;
}

// The commands an option belongs to.
std::vector<std::string> OwnersOf(const CommandOption* option) {
  std::vector<std::string> owners;
  for (const Subcommand& command : Subcommands()) {
    if (command.Takes(option)) owners.emplace_back(command.name);
  }
  return owners;
}

// The list of commands in --help: each command's synopsis, its help from
// this column on, or under it where the synopsis leaves no room.
constexpr size_t kCommandHelpColumn = 29;

std::string CommandList() {
  std::string list = "Commands:\n";
  for (const Subcommand& command : Subcommands()) {
    std::string line = "  " + Synopsis(command);
    for (const std::string& help : command.help) {
      // At least two blanks must separate synopsis and help. A line of 27 characters still shares
      // its row with the help; one of 28 is written out first and the help starts below it.
      if (line.size() + 2 > kCommandHelpColumn) {
        list += line + "\n";
        line.clear();
      }
      // For the second and later help lines the line is empty here, so this pads from the left
      // margin to the help column.
      line.resize(kCommandHelpColumn, ' ');
      list += line + help + "\n";
      line.clear();
    }
    // Text is left over only when the command has no help lines; its synopsis is then listed
    // alone.
    if (!line.empty()) list += line + "\n";
  }
  return list;
}

// The fields of set, one a line, with what each takes.
std::string FieldList() {
  std::string list = "FIELD (set):\n";
  for (const SettableField& field : SettableFields()) {
    std::string line = std::string("  ") + field.name;
    // resize also shortens, so a field name has to stay below 27 characters to be shown whole with
    // a blank after it.
    line.resize(kCommandHelpColumn, ' ');
    list += line + field.takes + "\n";
  }
  return list;
}

// The callbacks keep references to raw and options, so both must outlive the returned table.
// Parsing writes through them; callers that want only the texts pass throwaway objects.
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
      .Repeatable()
      .Short('p');
  table.Value("--timing", "a|b",
              "the line timing of hartmenu-a (a, the default)\n"
              "or of hartmenu-b (b)",
              [&options](const std::string& v) {
                if (v == "a" || v == "A") {
                  options.line = &kBuildALine;
                } else if (v == "b" || v == "B") {
                  options.line = &kBuildBLine;
                } else {
                  // Returning false tells the table that the value is refused; options.line then
                  // stays as it was.
                  return false;
                }
                return true;
              });
  cli::AddReplyTimeoutOption(table, options.replyTimeoutMs);
  cli::AddSecureSessionOptions(table, options.secure);
  table.Flag("--json", "one JSON object per line", [&raw] { raw.json = true; }).Short('j');
  table.Flag("--csv", "a header line, then comma-separated rows", [&raw] { raw.csv = true; })
      .Short('c');
  table.Flag("--wide",
             "the table with all its columns, however wide (without\n"
             "it, those that fit the terminal)",
             [&options] { options.wide = true; });
  table
      .Value("--trace", "FILE",
             "write every frame sent and received to FILE, a pcapng\n"
             "capture for Wireshark (FILE is replaced)",
             [&options](const std::string& v) {
               options.tracePath = v;
               return true;
             })
      .Short('t');
  // The options of the commands are taken whatever the command; whether
  // they belong to it is checked once it is known.
  table.Section("Command options:");
  for (const CommandOption* option : CommandOptions()) {
    // The help text names the commands that take the option, worked out from the subcommand table,
    // so a new owner appears here without a change to this text.
    const std::string help = InWords(OwnersOf(option), "and") + ": " + option->help;
    if (option->valueName == nullptr) {
      // A flag is stored with an empty value: its presence in the map is what counts, not the
      // text. The pointer is captured by value because the loop variable changes with each option.
      table.Flag(option->name, help, [&raw, option] { raw.commandOptions[option] = ""; });
      continue;
    }
    table.Value(option->name, option->valueName, help, [&raw, option](const std::string& v) {
      raw.commandOptions[option] = v;
      return true;
    });
  }
  // Command word and arguments land in one list. How many are allowed depends on the command, so
  // CheckArguments counts them later.
  table.Positional(
      "COMMAND", InWords(CommandNames(), "or") + " (below)",
      [&raw](const std::string& v) {
        raw.positionals.push_back(v);
        return true;
      },
      1 << 20);
  table.OneLineMistakes();
  table.Epilogue(CommandList() +
                 "\n"
                 "TARGET is a polling address (0-63), a tag (up to 8 characters), a long tag\n"
                 "(up to 32) or a long address (10 hexadecimal digits); address=, tag=,\n"
                 "long-tag= or long-address= before it says which.\n"
                 "\n" +
                 FieldList() +
                 "\n"
                 "HARTCTL_PORT in the environment names the port (or, blank-separated, the\n"
                 "ports) where no --port is given.\n"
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

// The options given that belong to another command are refused, in the
// order the rows list them.
cli::ParseResult CheckCommandOptions(const Raw& raw, const Subcommand& command) {
  // Going through the option table rather than the map gives a fixed order; the map is sorted by
  // pointer, which would make the option named first a matter of memory layout.
  for (const CommandOption* option : CommandOptions()) {
    if (raw.commandOptions.count(option) != 0 && !command.Takes(option)) {
      return UsageError(std::string(option->name) + " belongs to " +
                        InWords(OwnersOf(option), "and") + ", not to " + command.name);
    }
  }
  // A default result has to mean kRun, since ParseHartctlOptions goes on only with that outcome.
  return {};
}

// The arguments after the command word: how many, then the command's
// options, then the arguments themselves.
cli::ParseResult CheckArguments(const std::vector<std::string>& args, const Raw& raw,
                                Options& options) {
  // The caller has set options.command and made sure it is not null.
  const Subcommand& command = *options.command;
  const CommandArguments& takes = command.arguments;
  if (args.size() < takes.least) {
    return UsageError(std::string(command.name) + " needs " + takes.needs);
  }
  if (args.size() > takes.most) {
    // The index of the first surplus argument equals the allowed number: with most at 1 and two
    // arguments given, args[1] is named. EscapeText is applied before the text goes into the
    // message.
    return UsageError("unexpected argument " + cli::Quoted(EscapeText(args[takes.most])) +
                      " after " + command.name);
  }
  // Only the command's own options are visited, as CheckCommandOptions has already refused the
  // others. Reading them before the arguments means that takes.read finds their values in options.
  for (const CommandOption* option : command.options) {
    const auto given = raw.commandOptions.find(option);
    if (given == raw.commandOptions.end()) continue;
    std::string why;
    if (!option->read(given->second, options, why)) {
      return UsageError(std::string("bad value for ") + option->name + ": " +
                        cli::Quoted(given->second) + ": " + why);
    }
  }
  std::string error;
  // A command without a reader for its arguments has just their number checked.
  if (takes.read != nullptr && !takes.read(args, options, error)) return UsageError(error);
  return {};
}

// The names in HARTCTL_PORT: separated by blanks (spaces, tabs, newlines).
std::vector<std::string> VariablePorts(const char* value) {
  std::vector<std::string> names;
  std::string name;
  for (const char* c = value; c != nullptr && *c != '\0'; ++c) {
    if (std::isspace(static_cast<unsigned char>(*c)) != 0) {
      // Nothing is added while the name is empty, so leading blanks and runs of them make no empty
      // names: " sim  /dev/ttyUSB0" gives two names. A null value gives none.
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name += *c;
    }
  }
  // The last name has no blank after it and is added here.
  if (!name.empty()) names.push_back(name);
  return names;
}

cli::ParseResult CheckPorts(const Raw& raw, Options& options) {
  const Subcommand& command = *options.command;
  // A command that opens no port takes none; HARTCTL_PORT is for the others.
  if (!command.TakesPorts()) {
    if (!raw.ports.empty())
      return UsageError(std::string(command.name) + " opens no port; it takes no --port");
    return {};
  }
  // A --port given wins over the environment.
  const bool fromVariable = raw.ports.empty();
  // The two sources are never mixed: a single --port sets the whole variable aside. The source is
  // remembered so that a message blames the place the name came from.
  const std::vector<std::string> names = fromVariable ? VariablePorts(raw.portVariable) : raw.ports;
  const std::string source = fromVariable ? kPortVariable : "--port";
  if (names.empty()) {
    return UsageError(
        "name the port with --port: a serial device such as /dev/ttyUSB0, sim for the "
        "simulated loop, or hartip://HOST (or set " +
        std::string(kPortVariable) + ")");
  }
  for (const std::string& name : names) {
    PortName port;
    std::string why;
    if (!ReadPortName(name, port, why)) {
      return UsageError("bad value for " + source + ": " + cli::Quoted(EscapeText(name)) + ": " +
                        why);
    }
    options.ports.push_back(port);
  }
  // Checked after the names are read, so a malformed name is reported before a surplus one.
  if (options.ports.size() > 1 && !command.TakesSeveralPorts()) {
    std::vector<std::string> several;
    for (const Subcommand& other : Subcommands()) {
      if (other.TakesSeveralPorts()) several.emplace_back(other.name);
    }
    // With the variable as source the user may have typed no port at all, so the message says how
    // many it names.
    const std::string given =
        fromVariable ? std::string(kPortVariable) + " names " + std::to_string(names.size()) + "; "
                     : "";
    return UsageError(std::string(command.name) + " takes one --port; " + given +
                      InWords(several, "and") + (several.size() > 1 ? " poll" : " polls") +
                      " several");
  }
  for (const PortName& port : options.ports) {
    // VariablePorts yields no empty names, so the message can speak of the option alone.
    if (port.name.empty()) return UsageError("option --port needs a value (PORT)");
    std::string error;
    // Last comes the command's own check, for commands that accept only certain ports.
    if (command.takesPort != nullptr && !command.takesPort(port, error)) return UsageError(error);
  }
  return {};
}

}  // namespace

// A prefix settles the kind, and its reader's verdict is final. Without one the kinds are tried
// from the narrowest form to the widest: ten hexadecimal digits, plain digits, tag, long tag.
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
  // This comes before the digit test, so "1234567890" is a long address and not a polling address
  // out of range. Ten such digits are not tried as a tag afterwards; a tag that looks like this
  // needs its prefix.
  if (t.size() == 10 && IsHexDigits(t)) return ReadLongAddress(t, target, whyNot);
  // Plain digits are settled here too: "64" is refused as a polling address rather than taken for
  // a tag, while "tag=64" is read as one.
  if (IsDigits(t)) return ReadAddress(t, target, whyNot);
  // Failing as a tag is not yet an error, so its reason is thrown away: "BOILER-12" has nine
  // characters and goes on to be read as a long tag. If that fails as well, the long tag's reason
  // ends the message.
  std::string ignored;
  if (ReadTag(t, target, ignored)) return true;
  if (ReadLongTag(t, target, whyNot)) return true;
  whyNot =
      "neither a polling address (0-63), a tag (up to 8 characters), a long tag (up to 32) "
      "nor a long address (10 hexadecimal digits): " +
      whyNot;
  return false;
}

bool ParseDataBytes(const std::vector<std::string>& args, std::vector<uint8_t>& data,
                    std::string& error) {
  for (const std::string& arg : args) {
    std::string_view digits = arg;
    if (StartsWith(digits, "0x") || StartsWith(digits, "0X")) digits.remove_prefix(2);
    // A lone digit is allowed as one byte, but longer runs must come in pairs: "1" gives 01 and
    // "0102ff" gives 01 02 ff, while "123" is refused as ambiguous. A bare "0x" leaves no digits
    // and is refused as well.
    if (!IsHexDigits(digits) || (digits.size() > 2 && digits.size() % 2 != 0)) {
      error = "bad data byte " + cli::Quoted(arg) + ": hexadecimal digits, two for each byte";
      return false;
    }
    if (digits.size() <= 2) {
      data.push_back(HexByte(digits));
    } else {
      for (size_t i = 0; i < digits.size(); i += 2) data.push_back(HexByte(digits.substr(i, 2)));
    }
  }
  // Bytes are appended, so the limit covers whatever data held before the call, and the total is
  // checked once at the end. After a failure data may hold some of the bytes.
  if (data.size() > kMaxCommandData) {
    error = "at most " + std::to_string(kMaxCommandData) + " data bytes, not " +
            std::to_string(data.size());
    return false;
  }
  return true;
}

cli::ParseResult ParseHartctlOptions(int argc, const char* const* argv, Options& options,
                                     const char* portVariable) {
  // Starting from a fresh Options keeps values of an earlier call out of this one.
  options = Options{};
  Raw raw;
  raw.portVariable = portVariable;
  cli::ParseResult result = HartctlOptionTable(raw, options).Parse(argc, argv);
  // An outcome other than kRun, such as a mistake, goes straight back to the caller, which hands
  // it to AnswerHartctlOptions.
  if (result.outcome != cli::ParseOutcome::kRun) return result;
  if (raw.json && raw.csv) return UsageError("--json and --csv cannot be used together");
  options.format = raw.json ? Format::kJson : (raw.csv ? Format::kCsv : Format::kTable);
  if (raw.positionals.empty()) {
    return UsageError("a COMMAND is needed: " + InWords(CommandNames(), "or"));
  }
  const std::string& word = raw.positionals.front();
  options.command = FindSubcommand(word);
  if (options.command == nullptr)
    return UsageError("unknown command " + cli::Quoted(EscapeText(word)));
  // Each check relies on the one before: the command must be known before its options can be
  // judged, and foreign options are refused before the command's own are read.
  if ((result = CheckCommandOptions(raw, *options.command)).outcome != cli::ParseOutcome::kRun)
    return result;
  const std::vector<std::string> args(raw.positionals.begin() + 1, raw.positionals.end());
  if ((result = CheckArguments(args, raw, options)).outcome != cli::ParseOutcome::kRun)
    return result;
  return CheckPorts(raw, options);
}

// Parsing has already happened, so the table is rebuilt on empty objects just to answer the
// result. A returned value is the exit status to end with; none means that the command should run.
std::optional<int> AnswerHartctlOptions(const cli::ParseResult& result) {
  Raw raw;
  Options options;
  return HartctlOptionTable(raw, options).Answered(result);
}

std::string HartctlMistake(const std::string& error) {
  Raw raw;
  Options options;
  return HartctlOptionTable(raw, options).MistakeText(error);
}

std::string HartctlUsage() {
  Raw raw;
  Options options;
  return HartctlOptionTable(raw, options).Usage();
}

}  // namespace hart::ctl
