#include "master/options.h"

#include <algorithm>

#include "hart_version.h"

namespace hart {

namespace {

// Takes the value of `name` given as "--name VALUE" or "--name=VALUE". True
// when `arg` is that option; `value` is then what followed ("" when
// nothing did).
bool OptionValue(const std::string& arg, const std::string& name, int argc, const char* const* argv,
                 int& i, std::string& value) {
  if (arg == name) {
    value = i + 1 < argc && argv[i + 1] != nullptr ? argv[++i] : "";
    return true;
  }
  if (arg.rfind(name + "=", 0) != 0) return false;
  value = arg.substr(name.size() + 1);
  return true;
}

}  // namespace

ParsedOptions ParseOptions(int argc, const char* const* argv) {
  ParsedOptions parsed;
  auto fail = [&parsed](std::string why) {
    parsed.action = OptionsAction::kUsageError;
    parsed.error = std::move(why);
    return parsed;
  };
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    std::string value;
    if (OptionValue(arg, "--port", argc, argv, i, value)) {
      if (value.empty()) return fail("--port needs a device path");
      if (parsed.options.portPaths.size() == kMaxComPorts) {
        return fail("at most four ports (COM1 to COM4) can be named with --port");
      }
      parsed.options.portPaths.push_back(value);
    } else if (OptionValue(arg, "--trace", argc, argv, i, value)) {
      if (value.empty()) return fail("--trace needs a file name");
      parsed.options.tracePath = value;
    } else if (arg == "--simulate") {
      parsed.options.simulate = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      return fail("unknown option: " + arg);
    }
  }
  if (help) {
    parsed.action = OptionsAction::kShowHelp;
  } else if (version) {
    parsed.action = OptionsAction::kShowVersion;
  } else if (parsed.options.simulate && !parsed.options.portPaths.empty()) {
    return fail("--simulate and --port cannot be used together");
  }
  return parsed;
}

std::string UsageText(const MasterBuild& build) {
  const std::string name = build.name;
  return "Usage: " + name + " [--port PATH]... [--simulate] [--trace FILE]\n" +
         "The interactive HART master: finds the instruments on a 4-20 mA loop through a\n"
         "HART modem on a serial port, reads, configures and calibrates them.\n"
         "\n"
         "  --port PATH   use the serial device PATH as the next COM port (COM1, COM2 ...);\n"
         "                up to four times. Without it the serial ports found on this\n"
         "                machine are offered, at most four.\n"
         "  --simulate    COM1 is a built-in simulated loop of instruments (no modem needed)\n"
         "  --trace FILE  write every frame sent and received to FILE, a pcapng capture\n"
         "                that Wireshark and tshark decode as HART-IP (FILE is replaced)\n"
         "  --help        show this text\n"
         "  --version     show the version\n";
}

std::string VersionText(const MasterBuild& build) {
  return std::string(build.name) + " " + kVersion + "\n";
}

std::vector<std::string> DevicesToOffer(const MasterOptions& options,
                                        const std::vector<std::string>& reported) {
  const std::vector<std::string>& from = options.portPaths.empty() ? reported : options.portPaths;
  const size_t count = std::min(from.size(), static_cast<size_t>(kMaxComPorts));
  return std::vector<std::string>(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace hart
