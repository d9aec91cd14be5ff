/*
 * Turns the command line of `hartsim` into a checked HartsimOptions, including the list of
 * simulated instruments. An option table binds each option to a callback; while the arguments are
 * read, plain settings go straight into the options, while instrument settings are queued as
 * Change functions and --instrument lists are kept as text. Only after reading ends are the
 * combinations checked, the loop built, the queued changes applied to its first instrument and the
 * finished loop checked, in that order. The instrument fields are described once and serve both as
 * options and as keys of --instrument. The callbacks hold references to the caller's objects, so
 * those must outlive the table.
 */
#include "hartsim/options.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "options/option_table.h"
#include "platform/net_address.h"
#include "simulated_instruments/commands.h"
#include "simulated_instruments/instrument_checks.h"

namespace hart::sim {
namespace {

using cli::ParseNumber;

// "D,M,Y" (or "D/M/Y", the form --instrument takes, where commas part the
// keys).
bool ParseDate(const std::string& all, DeviceDate& date) {
  // One slash anywhere makes '/' the separator for the whole text, so the two forms cannot be
  // mixed.
  unsigned long day = 0, month = 0, year = 0;
  const char separator = all.find('/') != std::string::npos ? '/' : ',';
  const size_t first = all.find(separator);
  // Without the test on `first`, npos + 1 would wrap to 0 and the second search would start again
  // at the beginning of the text.
  const size_t second = first == std::string::npos ? first : all.find(separator, first + 1);
  if (second == std::string::npos) return false;
  // For "7,3,1995" the separators are at 1 and 3, which gives the pieces "7", "3" and "1995". The
  // year's upper bound is the base plus 255 because the date stores only the offset from the base,
  // in one byte.
  if (!ParseNumber(all.substr(0, first), 1, 31, day, 10) ||
      !ParseNumber(all.substr(first + 1, second - first - 1), 1, 12, month, 10) ||
      !ParseNumber(all.substr(second + 1), kDateYearBase, kDateYearBase + 255, year, 10)) {
    return false;
  }
  // The date is written only once all three numbers have passed, so a refused text leaves the
  // caller's value as it was.
  date = DeviceDate{static_cast<uint8_t>(day), static_cast<uint8_t>(month),
                    static_cast<uint8_t>(year - kDateYearBase)};
  return true;
}

// Text for a packed-ASCII field: capitals, and only the characters packed
// ASCII carries (0x20 to 0x5F), at most `width` of them.
bool ParseText(const std::string& text, size_t width, std::string& out) {
  // Longer text is refused, not cut. The check comes before `out` is cleared, but a bad character
  // found later leaves `out` partly filled, so callers must use it only on success.
  if (text.size() > width) return false;
  out.clear();
  for (char c : text) {
    // Only a to z are folded, by arithmetic, so the result does not depend on the locale.
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Tested after folding, so lower-case letters pass but characters such as '{' (0x7B) do not.
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x5F).
    if (upper < 0x20 || upper > 0x5F) return false;
    out += upper;
  }
  return true;
}

// "U,D,S,H": universal command, device, software and hardware revisions.
bool ParseRevisions(const std::string& text, uint8_t revisions[4]) {
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text.find(',', start);
    // The first three numbers must be followed by a comma and the fourth must not be, so both
    // "5,1,2" and "5,1,2,3,4" are refused.
    if ((i < 3) != (comma != std::string::npos)) return false;
    unsigned long number = 0;
    // On the last number `comma` is npos, and the huge count that results makes substr run to the
    // end of the text. Numbers are stored as they are read, so after a failure the array may be
    // partly filled.
    if (!ParseNumber(text.substr(start, comma - start), 0, 255, number)) return false;
    revisions[i] = static_cast<uint8_t>(number);
    start = comma + 1;
  }
  return true;
}

}  // namespace

bool ParseHartIpEndpoint(const std::string& text, std::string& address, uint16_t& port) {
  // A number alone is the port; anything else names the address too.
  const bool portOnly = text.find(':') == std::string::npos && (text.empty() || text[0] != '[');
  // Parsing goes into a local first; `address` and `port` are written only after every check, so a
  // refused text changes neither.
  HostPort endpoint;
  std::string why;
  // A lone port such as "5094" is handed on as ":5094", so one parser handles both forms.
  if (!ParseHostPort(portOnly ? ":" + text : text, 0, endpoint, why)) return false;
  // An empty host is accepted only when the port stood alone; ":5094" typed by the user is
  // refused, and so is an address without a port.
  if (!endpoint.hasPort || (!portOnly && endpoint.host.empty())) return false;
  // With a port alone `address` is left untouched, so the value the caller already had in it stays
  // in force.
  if (!endpoint.host.empty()) address = endpoint.host;
  port = endpoint.port;
  return true;
}

namespace {

// A change to the instrument that the instrument options describe; they
// apply after the loop is chosen, whatever their order.
using Change = std::function<void(InstrumentConfig&)>;

// What the command line chose beyond the options' own values, for the
// checks made once all of them are read.
struct Chosen {
  bool defaultLoop = false;
  // Kept as text because the defaults of an instrument depend on its place in the list; BuildLoop
  // reads them later.
  std::vector<std::string> instrumentLists;  // the values of --instrument, in order
  std::string hartipOnly;                    // the first option that means nothing without --hartip
  std::string lineOnly;                      // the first option that means nothing with it
};

// The HART-IP server's options.
void HartIpOptions(cli::OptionTable& table, HartsimOptions& options, Chosen& chosen) {
  HartIpServerOptions& server = options.hartipServer;
  // This helper is a local, so the callbacks below copy it; they run during Parse, after this
  // function has returned. What it refers to, `chosen`, belongs to the caller and is still there.
  auto hartipOnly = [&chosen](const char* name) {
    // Only the first name is kept, so the message in CheckCombination names the option that came
    // first on the command line.
    if (chosen.hartipOnly.empty()) chosen.hartipOnly = name;
  };
  table.Section("HART-IP:");
  table.Value("--hartip", "[ADDR:]PORT",
              "serve the loop over HART-IP (version 1; 2 with --psk-file),\n"
              "on TCP and UDP at once, in place of a line: on 127.0.0.1\n"
              "unless ADDR"
              " is given ([::1]:PORT for IPv6), port 0 for a free\n"
              "one; prints hartip://ADDR:PORT as its first line",
              [&options, &server](const std::string& value) {
                options.hartip = true;
                // A port alone leaves server.address at its default.
                return ParseHartIpEndpoint(value, server.address, server.port);
              });
  table.Flag("--io-system",
             "an I/O system at polling address 0 in front of the loop,\n"
             "which is reached through command 77 on card 0, channel 0",
             [&server, hartipOnly] {
               server.ioSystem = true;
               hartipOnly("--io-system");
             });
  table.Number("--delayed-responses", "N",
               "through the I/O system, answer command 77 N times with\n"
               "delayed response initiated (33), then running (34),\n"
               "before the reply (0 to 100)",
               0, 100, [&server, hartipOnly](unsigned long n) {
                 // The range 0 to 100 is enforced by the table, so the cast loses nothing. That
                 // --io-system is also given can be checked only at the end, since it may come
                 // later.
                 server.delayedResponses = static_cast<uint32_t>(n);
                 hartipOnly("--delayed-responses");
               });
  table.Number("--sessions", "N",
               "sessions open at once, TCP and UDP together (1 to 1024;\n"
               "16 by default); more are refused with status 15",
               1, 1024, [&server, hartipOnly](unsigned long n) {
                 server.maxSessions = n;
                 hartipOnly("--sessions");
               });
  table.Number("--min-inactivity-ms", "N",
               "the shortest inactivity timer a session may ask for\n"
               "(100 to 86400000; 1000 by default): one below it is\n"
               "raised to it (status 8)",
               100, 86'400'000, [&server, hartipOnly](unsigned long n) {
                 // Whether this exceeds the longest timer is left to CheckCombination, because the
                 // two options may come in either order.
                 server.minInactivityMs = static_cast<uint32_t>(n);
                 hartipOnly("--min-inactivity-ms");
               });
  table.Number("--max-inactivity-ms", "N", "the longest one (100 to 86400000; 600000 by default)",
               100, 86'400'000, [&server, hartipOnly](unsigned long n) {
                 server.maxInactivityMs = static_cast<uint32_t>(n);
                 hartipOnly("--max-inactivity-ms");
               });
  table.Value("--psk-file", "FILE",
              "serve version 2 too: secure sessions (TLS, DTLS) with the\n"
              "pre-shared key in FILE, one IDENTITY:HEXKEY line that only\n"
              "its owner may read; version 1 is then refused (status 14)",
              [&options, hartipOnly](const std::string& file) {
                // Only the path is stored here; the file is not opened while the command line is
                // read.
                options.pskFile = file;
                hartipOnly("--psk-file");
                return true;
              });
  // This option has two conditions, both checked later: --hartip through hartipOnly, and
  // --psk-file through the flag itself.
  table.Flag("--allow-insecure", "with --psk-file, let version 1 sessions in as well",
             [&server, hartipOnly] {
               server.allowInsecure = true;
               hartipOnly("--allow-insecure");
             });
}

// One setting of an instrument: an option of its own (--tag TEXT) and a key
// of --instrument (tag=TEXT), read the same way by both.
struct InstrumentField {
  std::string option;  // "--tag"
  std::string key;     // "tag"; empty where the value holds commas
  std::string valueName;
  std::string help;
  // Checks the value and, on success, sets `change` to a function that stores it. It touches no
  // instrument, so an option can be read before the loop exists; after false, `change` must not be
  // used.
  std::function<bool(const std::string& value, Change& change)> parse;
};

// Builds the list of fields that HartsimOptionTable turns into options and InstrumentFromList
// searches by key. A field added here therefore appears in both, and the order here is the order
// of the options in the help. The keys are also written out in the help of --instrument, which has
// to be kept in step by hand.
std::vector<InstrumentField> InstrumentFields() {
  std::vector<InstrumentField> fields;
  // One with a number in [low, high].
  auto number = [&fields](std::string option, std::string key, std::string help, unsigned long low,
                          unsigned long high,
                          std::function<void(InstrumentConfig&, unsigned long)> set) {
    // The parser outlives this call, so the limits and `set` are moved or copied into it; only the
    // helper itself may hold `fields` by reference.
    fields.push_back({std::move(option), std::move(key), "N", std::move(help),
                      [low, high, set = std::move(set)](const std::string& value, Change& change) {
                        unsigned long n = 0;
                        if (!ParseNumber(value, low, high, n)) return false;
                        // The change takes its own copies of `set` and `n`, as it runs after the
                        // parser has returned and the same parser may be called again.
                        change = [set, n](InstrumentConfig& k) { set(k, n); };
                        return true;
                      }});
  };
  // The pointer to member picks the string to fill, so a single parser body serves tag, descriptor
  // and message. What is stored is the folded text: --tag pump gives "PUMP".
  auto text = [&fields](std::string option, std::string key, std::string help, size_t width,
                        std::string InstrumentConfig::*field) {
    fields.push_back({std::move(option), std::move(key), "TEXT", std::move(help),
                      [width, field](const std::string& value, Change& change) {
                        std::string upper;
                        if (!ParseText(value, width, upper)) return false;
                        change = [field, upper](InstrumentConfig& k) { k.*field = upper; };
                        return true;
                      }});
  };
  auto real = [&fields](std::string option, std::string key, std::string help,
                        float InstrumentConfig::*field) {
    fields.push_back({std::move(option), std::move(key), "VALUE", std::move(help),
                      [field](const std::string& value, Change& change) {
                        float parsed = 0;
                        if (!cli::ParseFloat(value, parsed)) return false;
                        change = [field, parsed](InstrumentConfig& k) { k.*field = parsed; };
                        return true;
                      }});
  };

  text("--tag", "tag", "tag (up to 8 characters; letters become capitals)", kTagChars,
       &InstrumentConfig::tag);
  text("--descriptor", "descriptor", "descriptor (up to 16 characters)", kDescriptorChars,
       &InstrumentConfig::descriptor);
  text("--message", "message", "message (up to 32 characters)", kMessageChars,
       &InstrumentConfig::message);
  fields.push_back({"--date", "date", "D,M,Y", "date, for example 7,3,1995",
                    [](const std::string& value, Change& change) {
                      DeviceDate date{};
                      if (!ParseDate(value, date)) return false;
                      change = [date](InstrumentConfig& k) { k.date = date; };
                      return true;
                    }});
  // The upper limit, 0xFFFFFF or 16777215, is the largest number that fits in three bytes.
  number("--final-assembly", "final-assembly", "final assembly number (0 to 16777215)", 0, 0xFFFFFF,
         [](InstrumentConfig& k, unsigned long n) {
           k.finalAssemblyNumber = static_cast<uint32_t>(n);
         });
  // The limit here does not look at the revision, which another option may still set; only the
  // finished instrument holds both values.
  number("--address", "address", "polling address (0 to 15; up to 63 from revision 6)", 0,
         kMaxPollingAddress,
         [](InstrumentConfig& k, unsigned long n) { k.pollingAddress = static_cast<uint8_t>(n); });
  number("--manufacturer", "manufacturer", "manufacturer code (0 to 255; 0x.. for hex)", 0, 255,
         [](InstrumentConfig& k, unsigned long n) { k.manufacturerId = static_cast<uint8_t>(n); });
  number("--device-type", "device-type", "device type code (0 to 255)", 0, 255,
         [](InstrumentConfig& k, unsigned long n) { k.deviceType = static_cast<uint8_t>(n); });
  fields.push_back({"--device-id", "device-id", "HEX",
                    "device identification number, six hex digits",
                    [](const std::string& value, Change& change) {
                      unsigned long id = 0;
                      // Exactly six characters are required, so leading zeros must be written:
                      // 010203 is accepted, 10203 is not.
                      if (value.size() != 6 || !cli::ParseNumber(value, 0, 0xFFFFFF, id, 16)) {
                        return false;
                      }
                      change = [id](InstrumentConfig& k) {
                        // The highest byte goes first: 010203 becomes 0x01, 0x02, 0x03.
                        k.deviceId[0] = static_cast<uint8_t>(id >> 16);
                        k.deviceId[1] = static_cast<uint8_t>(id >> 8);
                        k.deviceId[2] = static_cast<uint8_t>(id);
                      };
                      return true;
                    }});
  // The option and its key have different names here. --revisions sets the same member, and as
  // changes run in command-line order, the later of the two wins.
  number(
      "--universal-revision", "revision",
      "HART universal command revision, 5, 6 or 7: the\n"
      "layout of the command 0 and command 15 replies",
      kOldestUniversalRevision, kNewestUniversalRevision,
      [](InstrumentConfig& k, unsigned long n) { k.universalRevision = static_cast<uint8_t>(n); });
  // Its value holds commas, at which an --instrument list is cut, so it has no key there; the list
  // can set the universal revision alone, through `revision`.
  fields.push_back({"--revisions", "", "U,D,S,H",
                    "universal (5 to 7), device, software, hardware revisions",
                    [](const std::string& value, Change& change) {
                      uint8_t r[4] = {};
                      // ParseRevisions lets all four numbers run from 0 to 255; the tighter range
                      // of the first one is applied here.
                      if (!ParseRevisions(value, r) || r[0] < kOldestUniversalRevision ||
                          r[0] > kNewestUniversalRevision) {
                        return false;
                      }
                      // The array `r` ends with this call, so the change carries its own copy of
                      // the four bytes.
                      change = [r = std::to_array(r)](InstrumentConfig& k) {
                        k.universalRevision = r[0];
                        k.deviceRevision = r[1];
                        k.softwareRevision = r[2];
                        k.hardwareRevision = r[3];
                      };
                      return true;
                    }});
  number("--flags", "flags", "flags byte of the command 0 reply (0x02: needs EE burn)", 0, 255,
         [](InstrumentConfig& k, unsigned long n) { k.flags = static_cast<uint8_t>(n); });
  number(
      "--preambles", "preambles", "preambles the instrument asks for in requests", 2, 255,
      [](InstrumentConfig& k, unsigned long n) { k.preamblesRequired = static_cast<uint8_t>(n); });
  number("--reply-preambles", "reply-preambles", "preambles before each reply (2 to 20)", 2, 20,
         [](InstrumentConfig& k, unsigned long n) { k.replyPreambles = static_cast<uint8_t>(n); });
  number("--turnaround-ms", "turnaround", "pause between a request and its reply", 0, 10'000,
         [](InstrumentConfig& k, unsigned long n) {
           // Given in milliseconds and kept in microseconds: 50 becomes 50000. The upper limit of
           // 10000 gives 10000000, well within 32 bits.
           k.turnaroundUs = static_cast<uint32_t>(n * 1000);
         });
  number(
      "--variables", "variables", "dynamic variables in command 3 replies (1 to 4)", 1, 4,
      [](InstrumentConfig& k, unsigned long n) { k.dynamicVariables = static_cast<uint8_t>(n); });
  real("--pv", "pv", "base of the primary variable", &InstrumentConfig::pvBase);
  real("--pv-amplitude", "pv-amplitude", "swing of the primary variable (0 keeps it still)",
       &InstrumentConfig::pvAmplitude);
  number("--busy", "busy", "answer the first N reads of the tag (command 13) busy", 0, 1'000'000,
         [](InstrumentConfig& k, unsigned long n) {
           // The count means nothing without the command it applies to, so both are set together;
           // 13 is the command named in the help.
           k.busyAnswers = static_cast<uint32_t>(n);
           k.busyCommand = 13;
         });
  fields.push_back({"--long-tag", "long-tag", "TEXT",
                    "long tag (up to 32 characters of ISO Latin-1;\n"
                    "revision 6 on)",
                    [](const std::string& value, Change& change) {
                      std::string latin1;
                      // The length is measured after conversion, so a letter such as é, two bytes
                      // in UTF-8, counts as one. Unlike the packed-ASCII fields, the long tag
                      // keeps its lower-case letters.
                      if (!Utf8ToLatin1(value, latin1) || latin1.size() > kLongTagBytes) {
                        return false;
                      }
                      for (char c : latin1) {
                        // Where char is signed, a Latin-1 letter such as 0xE9 would be negative
                        // and fail the test below; as an unsigned byte it passes. What is refused
                        // is the two control ranges and 0x7F.
                        const auto b = static_cast<uint8_t>(c);
                        if (b < 0x20 || (b >= 0x7F && b <= 0x9F)) return false;
                      }
                      change = [latin1](InstrumentConfig& k) { k.longTag = latin1; };
                      return true;
                    }});
  fields.push_back(
      {"--refuse-command", "refuse", "N[/N...]",
       "answer command N (0 to 255; several parted by /)\n"
       "with Command Not Implemented (64), as an instrument\n"
       "without it does",
       [](const std::string& value, Change& change) {
         std::vector<uint8_t> commands;
         // Cuts the value at slashes, which unlike commas can also stand inside an --instrument
         // list. For "1/35" the first pass reads "1" and moves start to 2; the second finds no
         // slash, reads "35" and ends the loop.
         for (size_t start = 0;;) {
           const size_t slash = value.find('/', start);
           unsigned long n = 0;
           if (!ParseNumber(value.substr(start, slash == std::string::npos ? slash : slash - start),
                            0, 255, n)) {
             return false;
           }
           commands.push_back(static_cast<uint8_t>(n));
           if (slash == std::string::npos) break;
           start = slash + 1;
         }
         // Replaces the whole list of refused commands, so a later change does not add to an
         // earlier one: several commands must be given in one value.
         change = [commands](InstrumentConfig& k) { k.refusedCommands = commands; };
         return true;
       }});
  number("--burst-command", "burst-command",
         "burst mode on: the reply to command N (1, 2, 3, 9\n"
         "or 48) sent unasked at the burst period",
         1, 48, [](InstrumentConfig& k, unsigned long n) {
           // Choosing the command is also what turns burst mode on; --burst-period-ms alone sets
           // the period and leaves the mode as it was.
           k.burstMode = true;
           k.burstCommand = static_cast<uint8_t>(n);
         });
  number("--burst-period-ms", "burst-period", "the burst period (500 to 3600000, default 1000)",
         kShortestBurstPeriodMs, kLongestBurstPeriodMs,
         [](InstrumentConfig& k, unsigned long n) { k.burstPeriodMs = static_cast<uint32_t>(n); });
  return fields;
}

// Builds the table whose callbacks fill the three arguments, all held by reference: they must
// outlive the returned table. Nothing is written to them until the table is parsed, so the help
// can be produced with throwaway objects.
cli::OptionTable HartsimOptionTable(HartsimOptions& options, std::vector<Change>& changes,
                                    Chosen& chosen) {
  cli::OptionTable table(
      "hartsim",
      "Simulated HART field instruments on a serial line or over HART-IP.\n"
      "\n"
      "By default a pseudo-terminal is opened and the path of its far end is printed\n"
      "as the first line of output; connect a HART master to that path. With --hartip\n"
      "the loop is served over HART-IP instead, and its URL is the first line.\n");
  table.Synopsis("[options]").Epilogue("Ends on SIGINT or SIGTERM.\n");
  table.Section("Line:");
  table.Value("--device", "PATH", "serve an existing serial device (1200 baud, 8O1)",
              [&options, &chosen](const std::string& path) {
                options.devicePath = path;
                // Noted so that CheckCombination can refuse it next to --hartip. --trace below
                // makes no such note and goes with either kind of loop.
                if (chosen.lineOnly.empty()) chosen.lineOnly = "--device";
                return true;
              });
  table.Value("--trace", "FILE",
              "write every request heard and reply sent to FILE, a\n"
              "pcapng capture for Wireshark (FILE is replaced)",
              [&options](const std::string& file) {
                options.tracePath = file;
                return true;
              });
  table.Flag("--default-loop",
             "two instruments, at polling addresses 0 and 1; the\n"
             "instrument options below then change the first one",
             [&chosen] { chosen.defaultLoop = true; });
  table
      .Value("--instrument", "KEY=VALUE,...",
             "one instrument of the loop, in place of\n"
             "the single one; up to 15, one option each. Keys:\n"
             "address, tag, descriptor, message, date (D/M/Y),\n"
             "final-assembly, manufacturer, device-type, device-id,\n"
             "revision (universal), flags, preambles,\n"
             "reply-preambles, turnaround (ms), variables, pv,\n"
             "pv-amplitude, busy, long-tag, refuse (commands),\n"
             "burst-command, burst-period (ms);\n"
             "each value as its option below takes it. Unset, the\n"
             "polling address is the instrument's place in the list\n"
             "(from 0) and the device id 010203 plus that place; the\n"
             "instrument options then change the first instrument",
             [&chosen](const std::string& list) {
               // The text is accepted unread; mistakes in it are reported by InstrumentFromList,
               // which can name the key or part at fault.
               chosen.instrumentLists.push_back(list);
               return true;
             })
      .Repeatable();

  table.Section("Instrument:");
  for (const InstrumentField& field : InstrumentFields()) {
    // Only the parser is copied into the callback, since the vector of fields is gone once this
    // loop ends.
    table.Value(field.option, field.valueName, field.help,
                [&changes, parse = field.parse](const std::string& value) {
                  Change change;
                  // A change is queued only if its value was good. The queue keeps command-line
                  // order, which decides which of two changes to the same member wins.
                  if (!parse(value, change)) return false;
                  changes.push_back(std::move(change));
                  return true;
                });
  }
  // This setting has no key in --instrument, and queued changes reach only the first instrument,
  // so the others cannot be write-protected from the command line.
  table.Flag("--write-protect", "refuse every write with response code 7", [&changes] {
    changes.push_back([](InstrumentConfig& k) { k.writeProtected = true; });
  });

  table.Section("Faults on the line, for testing masters:");
  table.Number("--spoil-reply", "N",
               "damage every reply to command N on its way out: one bit\n"
               "of its first data byte flipped, the check byte as it\n"
               "was (13: the tag arrives with a wrong first letter)",
               0, 255, [&options](unsigned long command) {
                 // Held as a signed int because 0 is a valid command; -1, the default, stands for
                 // none.
                 options.spoilCommand = static_cast<int>(command);
               });
  table.Flag("--keep-exclusive",
             "leave the exclusive-use mark a client sets on the\n"
             "pseudo-terminal; by default it is cleared between\n"
             "replies, so a client killed before it could clear it\n"
             "does not lock out the next one",
             [&options, &chosen] {
               options.keepExclusive = true;
               if (chosen.lineOnly.empty()) chosen.lineOnly = "--keep-exclusive";
             });

  HartIpOptions(table, options, chosen);
  return table;
}

// The number is also written out in the help of --instrument and in the message of
// CheckCombination; change all three together.
constexpr size_t kMostInstruments = 15;
// The name of the single instrument when the command line builds no loop.
constexpr const char* kSingleTag = "HARTSIM";

cli::ParseResult Refused(std::string error) {
  return cli::ParseResult{cli::ParseOutcome::kUsageError, std::move(error)};
}

// The instrument of one --instrument list, the one at `place` (from 0) of
// them: "" when the list is one, otherwise what is wrong with it.
std::string InstrumentFromList(const std::string& list, size_t place, InstrumentConfig& k) {
  // The defaults go in first so that the keys read below can override them. At place 2 the polling
  // address starts as 2 and the last byte of the device id is raised by 2, so 010203 becomes
  // 010205.
  k = InstrumentConfig{};
  k.tag = kSingleTag;
  k.pollingAddress = static_cast<uint8_t>(place);
  k.deviceId[2] = static_cast<uint8_t>(k.deviceId[2] + place);
  const std::vector<InstrumentField> fields = InstrumentFields();
  std::vector<std::string> given;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    // The last part has no comma after it, and npos as the count takes the rest of the text. A
    // trailing comma leaves an empty last part, which is refused below because it has no '='.
    const std::string part = list.substr(start, comma == std::string::npos ? comma : comma - start);
    const size_t equals = part.find('=');
    // Only the first '=' divides the part, so a value may hold more of them: message=A=B gives
    // "A=B". Refusing one at position 0 rules out an empty key, which would otherwise match the
    // entry of --revisions.
    if (equals == std::string::npos || equals == 0) {
      return "bad part of --instrument: " + cli::Quoted(part);
    }
    const std::string key = part.substr(0, equals);
    const std::string value = part.substr(equals + 1);
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&key](const InstrumentField& f) { return f.key == key; });
    if (key.empty() || field == fields.end()) {
      return "unknown key " + cli::Quoted(key) + " in --instrument";
    }
    // Within one list a repeated key is a mistake; it does not override the earlier value.
    if (std::find(given.begin(), given.end(), key) != given.end()) {
      return "key " + key + " given twice in one --instrument";
    }
    given.push_back(key);
    Change change;
    if (!field->parse(value, change)) {
      return "bad value for " + key + " in --instrument: " + cli::Quoted(value);
    }
    // Applied at once, unlike the changes from separate options. After an error `k` may be half
    // filled, and BuildLoop then drops it.
    change(k);
    if (comma == std::string::npos) return "";
    start = comma + 1;
  }
}

// The loop the command line builds: --default-loop, the --instrument
// lists, or one instrument; "" or what is wrong.
std::string BuildLoop(const Chosen& chosen, std::vector<InstrumentConfig>& loop) {
  loop.clear();
  // CheckCombination has already refused --default-loop together with --instrument, so no lists
  // are passed over here.
  if (chosen.defaultLoop) {
    loop = DefaultLoop();
    return "";
  }
  if (chosen.instrumentLists.empty()) {
    InstrumentConfig single;
    single.tag = kSingleTag;
    loop.push_back(single);
    return "";
  }
  for (const std::string& list : chosen.instrumentLists) {
    InstrumentConfig k;
    // The size of the loop so far is the place of the next instrument: 0 for the first list, 1 for
    // the second. The first mistake ends the work and leaves `loop` incomplete.
    if (std::string why = InstrumentFromList(list, loop.size(), k); !why.empty()) return why;
    loop.push_back(k);
  }
  return "";
}

// The options that were each well formed but do not go together.
cli::ParseResult CheckCombination(const HartsimOptions& options, const Chosen& chosen) {
  if (chosen.defaultLoop && !chosen.instrumentLists.empty()) {
    return Refused("option --default-loop cannot be used with --instrument");
  }
  if (chosen.instrumentLists.size() > kMostInstruments) {
    return Refused("more than 15 instruments (--instrument)");
  }
  // Tested before --allow-insecure, so that option without --hartip is told about --hartip first,
  // even if --psk-file is missing too.
  if (!options.hartip && !chosen.hartipOnly.empty()) {
    return Refused("option " + chosen.hartipOnly + " needs --hartip");
  }
  if (options.hartipServer.allowInsecure && options.pskFile.empty()) {
    return Refused("option --allow-insecure needs --psk-file");
  }
  if (options.hartip && !chosen.lineOnly.empty()) {
    return Refused("option " + chosen.lineOnly + " cannot be used with --hartip");
  }
  // A count of 0 asks for no delay, so it passes without --io-system.
  if (options.hartipServer.delayedResponses > 0 && !options.hartipServer.ioSystem) {
    return Refused("option --delayed-responses needs --io-system");
  }
  // Defaults take part as well: --max-inactivity-ms 500 alone is refused, because the shortest
  // timer is still 1000. Equal values pass.
  if (options.hartipServer.minInactivityMs > options.hartipServer.maxInactivityMs) {
    return Refused("option --min-inactivity-ms is above --max-inactivity-ms");
  }
  // The caller takes this as its own result and goes on only for kRun, so a default-built
  // ParseResult has to mean kRun.
  return {};
}

}  // namespace

cli::ParseResult ParseHartsimOptions(int argc, const char* const* argv, HartsimOptions& options) {
  // Starts from the defaults, so nothing from an earlier use of the object carries over.
  options = HartsimOptions{};
  Chosen chosen;
  std::vector<Change> changes;
  cli::ParseResult result = HartsimOptionTable(options, changes, chosen).Parse(argc, argv);
  // Skipped when parsing already ended in --help, --version or a mistake, so that outcome is not
  // replaced by a complaint about combinations.
  if (result.outcome == cli::ParseOutcome::kRun) result = CheckCombination(options, chosen);
  // The HART-IP server has its own copy of this setting. It is made here, after parsing, because
  // the option writes only the outer one.
  options.hartipServer.spoilCommand = options.spoilCommand;
  if (result.outcome != cli::ParseOutcome::kRun) return result;
  if (std::string why = BuildLoop(chosen, options.instruments); !why.empty()) {
    return Refused(std::move(why));
  }
  // Runs after the loop is built, in command-line order, and on the first instrument alone: --tag
  // B with --instrument tag=A gives B, wherever --tag stands. front() needs a loop that is not
  // empty.
  for (const Change& change : changes) change(options.instruments.front());
  // Each option was well formed; the loop they make must be one to serve.
  if (std::string problem = LoopProblem(options.instruments); !problem.empty()) {
    return Refused(std::move(problem));
  }
  return result;
}

std::optional<int> AnswerHartsimOptions(const cli::ParseResult& result) {
  // The table that did the parsing no longer exists, so a new one is built. These objects only
  // give its callbacks something to refer to; nothing is parsed into them.
  HartsimOptions unused;
  std::vector<Change> changes;
  Chosen chosen;
  return HartsimOptionTable(unused, changes, chosen).Answered(result);
}

std::string HartsimUsage() {
  HartsimOptions unused;
  std::vector<Change> changes;
  Chosen chosen;
  return HartsimOptionTable(unused, changes, chosen).Usage();
}

}  // namespace hart::sim
