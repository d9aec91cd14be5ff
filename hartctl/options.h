// The command line of hartctl:
//
//   hartctl [GLOBAL OPTIONS] COMMAND [ARGS]
//
// Every option and argument is checked here, before any port is opened: a
// mistake is a usage error (status 2) that says what was wrong. What each
// command takes (its arguments, its options, its ports) its row says
// (hartctl/subcommands.h); the global options are in the table here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hartctl/fields.h"
#include "hartctl/records.h"
#include "link/hartip/transport.h"
#include "link/hartip/url.h"
#include "link/line/behaviour.h"
#include "link/ports/name.h"
#include "options/link/options.h"
#include "options/option_table.h"

namespace hart::ctl {

struct Subcommand;  // hartctl/subcommands.h

// An instrument as the user names it.
struct Target {
  enum class Kind { kAddress, kTag, kLongTag, kLongAddress };
  Kind kind = Kind::kAddress;
  uint8_t address = 0;          // kAddress
  std::string text;             // kTag: capitals; kLongTag: ISO Latin-1
  uint8_t longAddress[5] = {};  // kLongAddress: 38 bits, master bit clear
  std::string written;          // as the user wrote it, for messages
};

// Reads a target: a polling address (0 to 63), a long address (ten
// hexadecimal digits), a tag (up to eight characters of packed ASCII; small
// letters become capitals) or a long tag (up to 32 characters of ISO
// Latin-1). address=, long-address=, tag= and long-tag= before it say which
// it is where it could read as another ("tag=12"). False, with why, when it
// is none of them.
bool ParseTarget(const std::string& text, Target& target, std::string& whyNot);

// A --port as the user names it, read by the link's ReadPortName
// (link/ports/name.h).
using PortName = hart::PortName;
using hart::ReadPortName;

struct Options {
  // The subcommand's row: what it takes and what runs it.
  const Subcommand* command = nullptr;
  std::vector<PortName> ports;
  // How the modem lines behave: as hartmenu-a (the default) or hartmenu-b.
  const LineBehaviour* line = &kBuildALine;
  uint32_t replyTimeoutMs = HartIpOptions{}.replyTimeoutMs;
  // --psk-file, --allow-insecure; and the secure sessions they make, once
  // main has read the key (LoadSecureSessions).
  cli::SecureSessionOptions secure;
  HartIpOptions secureSessions;
  Format format = Format::kTable;
  // The table with every column, however wide the terminal.
  bool wide = false;
  std::string tracePath;
  // scan
  uint8_t firstAddress = 0;
  uint8_t lastAddress = 15;
  bool rangeGiven = false;
  // info, read, watch, cmd
  std::vector<Target> targets;
  // watch
  double intervalS = 1.0;
  uint64_t count = 0;  // 0: until stopped
  // listen
  double seconds = 0;  // 0: until stopped
  // cmd
  uint8_t commandNumber = 0;
  std::vector<uint8_t> requestData;
  // set
  std::vector<FieldWrite> writes;
  bool dryRun = false;
  // watch: the readings the targets burst, heard, in place of readings
  // asked for.
  bool burst = false;
};

// The most data bytes `cmd` sends.
inline constexpr size_t kMaxCommandData = 60;
// The highest command `cmd` sends (254 and 255 are not commands).
inline constexpr unsigned kMaxCommandNumber = 253;

// Reads the data bytes of `cmd`, appending them to `data`: each argument one
// byte (one or two hexadecimal digits, 0x before them allowed) or a run of
// bytes (an even number of digits); at most kMaxCommandData in all. False,
// with the message, when one is not.
bool ParseDataBytes(const std::vector<std::string>& args, std::vector<uint8_t>& data,
                    std::string& error);

// The environment variable that names the ports where no --port does:
// one or more names, separated by blanks.
inline constexpr const char* kPortVariable = "HARTCTL_PORT";

// `portVariable`: the value of kPortVariable (null where it is not set).
cli::ParseResult ParseHartctlOptions(int argc, const char* const* argv, Options& options,
                                     const char* portVariable = nullptr);
// Prints --help, --version or a mistake as every program does; the exit
// status, or nothing when the program is to run.
std::optional<int> AnswerHartctlOptions(const cli::ParseResult& result);
// What AnswerHartctlOptions writes on standard error for a mistake: one
// line, "hartctl: " + the mistake + "; try 'hartctl --help'".
std::string HartctlMistake(const std::string& error);
std::string HartctlUsage();

}  // namespace hart::ctl
