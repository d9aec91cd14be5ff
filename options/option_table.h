// The command line of every program: one table of its options, from which
// the arguments are parsed and the --help text is made, so that all the
// programs take the same forms and answer a mistake with the same words.
//
//   --name VALUE    an option's value as the next argument
//   --name=VALUE    or in the same argument
//   --flag          an option without a value
//   --              the arguments after it are not options
//   ARG             a positional argument, where the program takes one
//
// --help (or -h) and --version are in every table. A table may give its
// common options a short name as well (Short):
//
//   -p VALUE        a short option's value as the next argument
//   -pVALUE         or in the same argument
//   -jc             short flags together in one argument
//
// --help seen before a mistake shows the usage; otherwise the first mistake
// ends the parse with one of these messages:
//
//   unknown option "--bogus"
//   option --trace needs a value (FILE)
//   bad value for --address: "16"
//   unexpected argument "/dev/ttyS1"
//
// An empty value ("--trace=") counts as a missing one. Quoted arguments are
// cut to their first 40 characters.
//
// A program builds its table, parses, and lets Answered() deal with --help,
// --version and mistakes:
//
//   OptionTable table("tagprobe", "Reads the tag of ...");
//   table.Value("--trace", "FILE", "write every frame ...", [&](const std::string& v) {
//     tracePath = v;
//     return true;  // false: "bad value for --trace"
//   });
//   table.Positional("DEVICE", "COMn or a device path", [&](const std::string& v) { ... });
//   if (const std::optional<int> status = table.Answered(table.Parse(argc, argv))) {
//     return *status;
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hart::cli {

// Exit status of a program started with a bad command line.
inline constexpr int kExitUsage = 2;

enum class ParseOutcome { kRun, kShowHelp, kShowVersion, kUsageError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRun;
  std::string error;  // what was wrong, for kUsageError
};

class OptionTable {
 public:
  // Takes an option's value; false when the value is not one it accepts.
  using TakeValue = std::function<bool(const std::string& value)>;

  // `program` names the program in messages and --version; `summary` (one
  // or more lines, each ending in a newline) follows the usage line.
  OptionTable(std::string program, std::string summary);

  // An option without a value.
  OptionTable& Flag(std::string name, std::string help, std::function<void()> set);
  // An option with a value, shown in the usage as `name valueName`.
  OptionTable& Value(std::string name, std::string valueName, std::string help, TakeValue take);
  // A value of digits in [low, high] (see ParseNumber).
  OptionTable& Number(std::string name, std::string valueName, std::string help, unsigned long low,
                      unsigned long high, std::function<void(unsigned long)> take);
  // Positional arguments, at most `most` of them.
  OptionTable& Positional(std::string valueName, std::string help, TakeValue take, int most = 1);
  // A heading before the options added after it ("Line:").
  OptionTable& Section(std::string heading);
  // Marks the last option added as one that may be given more than once
  // ("[--port PATH]..." in the usage line).
  OptionTable& Repeatable();
  // Gives the last option added a short name as well: Short('p') makes
  // "-p" another name of "--port". 'h' is --help's.
  OptionTable& Short(char letter);
  // A mistake is said on one line that points to --help
  // ("hartctl: unknown option "--bogus"; try 'hartctl --help'") in place of
  // the line and the whole usage.
  OptionTable& OneLineMistakes();
  // The usage line after the program's name, in place of the one made from
  // the table ("[options]").
  OptionTable& Synopsis(std::string synopsis);
  // Text after the options (exit statuses, notes), each line ending in a
  // newline.
  OptionTable& Epilogue(std::string text);

  // Parses argv[1..argc-1], calling the options' handlers in order.
  ParseResult Parse(int argc, const char* const* argv) const;

  // The text of --help: the usage line, the summary, every option, the
  // epilogue, every line wrapped to 79 columns.
  std::string Usage() const;
  // "tagprobe 4.3\n"
  std::string VersionText() const;
  const std::string& Program() const { return program_; }

  // For kRun: nothing, the program goes on. Otherwise the usage or the
  // version on standard output (status 0) or, for a mistake, the program's
  // name, the error and the usage on standard error (kExitUsage).
  std::optional<int> Answered(const ParseResult& result) const;
  // A mistake the program found in what the table accepted ("--simulate and
  // --port cannot be used together"), said as Answered says one.
  int UsageError(const std::string& error) const;
  // What UsageError writes on standard error for `error`.
  std::string MistakeText(const std::string& error) const;

 private:
  struct Row {
    std::string name;       // "--trace"; empty for a heading or a positional
    std::string valueName;  // "FILE"; empty for a flag
    std::string help;       // may hold several lines
    TakeValue take;
    std::function<void()> set;
    bool repeatable = false;
    char shortName = 0;  // 'p' for -p; 0 when it has none
    bool positional = false;
    bool heading = false;
    int most = 1;
  };
  const Row* Find(std::string_view name) const;
  const Row* FindShort(char letter) const;
  bool HasShortNames() const;
  std::vector<std::string> MadeSynopsis() const;

  std::string program_;
  std::string summary_;
  std::string synopsis_;
  std::string epilogue_;
  bool oneLineMistakes_ = false;
  std::vector<Row> rows_;
};

// An argument as messages quote it: in double quotes, at most its first 40
// characters ("..." after the quote when there were more).
std::string Quoted(std::string_view text);

// A number written as digits and nothing else: decimal, or hexadecimal after
// 0x when `base` is 0 (a leading zero is not octal: "010" is ten); no sign,
// no blanks. True when it is one and lies in [low, high].
bool ParseNumber(std::string_view text, unsigned long low, unsigned long high, unsigned long& value,
                 int base = 0);
// A finite decimal number such as -12.5 or 1e3: no blanks, no "inf" or
// "nan", no hexadecimal.
bool ParseFloat(std::string_view text, float& value);

}  // namespace hart::cli
