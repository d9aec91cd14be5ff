// hartctl's subcommands, one row each: its name, its arguments, the options
// that belong to it, its lines in --help, the records it writes and the
// function that runs it. The command line, --help, the check that an option
// belongs to the command given, the manual page's test and the dispatch all
// read these rows: a new subcommand is one new row.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hartctl/app.h"
#include "hartctl/options.h"
#include "hartctl/vocabulary.h"

namespace hart::ctl {

// An option that belongs to subcommands rather than to hartctl as a whole
// ("--range FIRST-LAST"). Its value is kept as given until the command is
// known; then, when the command takes it, it is read.
struct CommandOption {
  const char* name;       // "--range"
  const char* valueName;  // "FIRST-LAST"; null for a flag ("--dry-run")
  const char* help;       // in --help after the names of its commands
  // Reads the value into `options` (a flag's is ""); false with why it is
  // not one, said as "bad value for --range: "9-3": FIRST is above LAST".
  bool (*read)(const std::string& value, Options& options, std::string& whyNot);
};

// The arguments after the command word.
struct CommandArguments {
  const char* synopsis = "";  // "TARGET N [HEX...]"; "" when it takes none
  size_t least = 0;
  size_t most = 0;
  const char* needs = "";  // what too few lack: "info needs a TARGET"
  // Reads them, their number already checked, into `options`; false with
  // the message. Null where there is nothing to read.
  bool (*read)(const std::vector<std::string>& args, Options& options,
               std::string& error) = nullptr;
};

// A command runs on the first port the options name, on all of them, or
// on the machine itself, opening no port.
using RunOnPort = int (*)(const Options& options, OpenPort& port, Environment& env);
using RunOnPorts = int (*)(const Options& options, std::vector<std::unique_ptr<OpenPort>>& ports,
                           Environment& env);
using RunOnMachine = int (*)(const Options& options, Environment& env);

struct Subcommand {
  const char* name;
  CommandArguments arguments;
  // The options that belong to it; the others are refused.
  std::vector<const CommandOption*> options;
  // Its lines in the list of commands in --help, after its synopsis.
  std::vector<std::string> help;
  // The records it writes, each written down in the manual page under the
  // command's name.
  std::vector<const Schema*> records;
  // False, with the message, for a port it cannot work on. Null: any port.
  bool (*takesPort)(const PortName& port, std::string& error) = nullptr;
  std::variant<RunOnPort, RunOnPorts, RunOnMachine> run;

  bool Takes(const CommandOption* option) const {
    for (const CommandOption* own : options) {
      if (own == option) return true;
    }
    return false;
  }
  // More than one --port, for a command that runs on all of them.
  bool TakesSeveralPorts() const { return std::holds_alternative<RunOnPorts>(run); }
  // A --port at all.
  bool TakesPorts() const { return !std::holds_alternative<RunOnMachine>(run); }
};

// Every subcommand, in the order --help lists them.
const std::vector<Subcommand>& Subcommands();
// The subcommand `name`; null when there is none.
const Subcommand* FindSubcommand(std::string_view name);
// Every option that belongs to a subcommand, once each, in the order of the
// rows.
std::vector<const CommandOption*> CommandOptions();
// As the list of commands in --help shows it: "watch TARGET... [--interval
// S] [--count N]", "set TARGET FIELD=VALUE... [--dry-run]".
std::string Synopsis(const Subcommand& command);

}  // namespace hart::ctl
