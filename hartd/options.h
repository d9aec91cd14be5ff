// The command line of hartd:
//
//   hartd [OPTIONS] --plant FILE
//   hartd [OPTIONS] --port PORT... [TARGET...]
//
// The plant comes from a plant file, or from --port and targets as hartctl
// watch takes them (no target: the instruments found at polling addresses
// 0 to 15). The broker and web options replace what the plant file says.
// Every mistake is a usage error (status 2) that says what was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hartctl/options.h"
#include "hartd/plant.h"
#include "options/option_table.h"

namespace hart::hartd {

struct HartdOptions {
  std::string plantPath;
  bool check = false;  // --check: read the plant file, say what it holds, end
  std::vector<std::string> ports;
  std::vector<std::string> targets;
  std::optional<std::string> timing;
  uint32_t replyTimeoutMs = 0;       // 0: not given
  cli::SecureSessionOptions secure;  // --psk-file, --allow-insecure
  std::optional<std::string> interval;
  std::optional<std::string> site;
  std::optional<std::string> collector;
  std::optional<std::string> mqtt;
  std::optional<std::string> credentials;
  std::optional<std::string> caFile;
  std::optional<std::string> prefix;
  std::optional<unsigned long> qos;
  std::optional<unsigned long> queue;
  std::optional<std::string> http;
  std::string tracePath;
  bool quiet = false;
};

cli::ParseResult ParseHartdOptions(int argc, const char* const* argv, HartdOptions& options);
// Prints --help, --version or a mistake as every program does; the exit
// status, or nothing when the program is to run.
std::optional<int> AnswerHartdOptions(const cli::ParseResult& result);
// A mistake found after the parse, said as the table says one (status 2).
int HartdUsageError(const std::string& error);

// The plant the options describe: the plant file (`plantPath`, a mistake
// in it said as FILE:LINE: what) or --port and the targets, with the
// options that replace what the file says. False with the message.
bool PlantOfOptions(const HartdOptions& options, Plant& plant, std::string& error);
// The options that replace what a plant file says, applied to `plant`
// (again at every reload).
bool ApplyOverrides(const HartdOptions& options, Plant& plant, std::string& error);
// The secure sessions of the plant's HART-IP ports: each port's key file,
// or the environment's key (HARTIP_PSK, HARTIP_PSK_FILE, read at the first
// call and taken out of the environment), made into its sessions'
// settings. False with why when a key cannot be used.
bool LoadPortKeys(Plant& plant, std::string& error);

}  // namespace hart::hartd
