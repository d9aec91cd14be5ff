/*
 * Turns the command line of the simulator into a HartsimOptions, and holds the help text. Settings
 * of the program itself, such as the device path or the trace file, are stored as soon as they are
 * read. Instrument settings are checked at once by the small parsers at the top, but kept as a
 * list of functions. When the whole line has been read, the instruments are built and the list is
 * run on the first of them. The first bad argument ends the parse with false and a message in
 * `error`.
 */
#include "sim/hartsim_options.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace hart::sim {
namespace {

// A bad value is quoted in the error message, but no more of it than this.
constexpr size_t kQuotedChars = 40;

// Used for text typed by the user. A text of 41 characters or more is cut to 40, and the dots go
// after the closing quote, so they cannot be taken for part of the value.
std::string Quoted(const std::string& text) {
  if (text.size() <= kQuotedChars) return "\"" + text + "\"";
  return "\"" + text.substr(0, kQuotedChars) + "\"...";
}

// Nothing but digits of the base: no sign, no blanks, nothing after them.
bool OnlyDigits(const char* text, int base) {
  // An empty text is refused here, so "" and a bare "0x", which ParseNumber has already shortened
  // by its prefix, do not count as numbers.
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    // The ctype functions are undefined for negative values other than EOF, which a plain char
    // above 0x7F can be.
    const unsigned char c = static_cast<unsigned char>(*text);
    if (base == 16 ? std::isxdigit(c) == 0 : std::isdigit(c) == 0) return false;
  }
  return true;
}

// Decimal, or hexadecimal after 0x when no base is given (a leading zero is
// not octal: "010" is ten).
bool ParseNumber(const char* text, unsigned long low, unsigned long high, unsigned long& value,
                 int base = 0) {
  if (text == nullptr) return false;
  if (base == 0) {
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoul gets the digits without their prefix, because OnlyDigits would refuse the x. "0x1F"
    // goes on as "1F" in base 16 and gives 31.
    if (hex) text += 2;
    base = hex ? 16 : 10;
  }
  // strtoul alone would skip leading blanks and accept a sign, turning "-1" into a huge positive
  // number. This check has to come before it.
  if (!OnlyDigits(text, base)) return false;
  // strtoul reports overflow through errno and never clears it, so a value left by an earlier call
  // would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, base);
  // Both limits are inclusive, and `value` is written only on success. Callers rely on the range
  // check when they narrow the result to a byte.
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// A finite decimal number such as -12.5 or 1e3: no blanks, no "inf" or
// "nan", no hexadecimal.
bool ParseFloat(const char* text, float& value) {
  if (text == nullptr) return false;
  // Steps over one minus sign so that the next test sees the first real character: "-12.5" is
  // tested at its 1. A leading plus, a blank, "inf" and "nan" all fail there.
  const char* digits = *text == '-' ? text + 1 : text;
  if (std::isdigit(static_cast<unsigned char>(*digits)) == 0 && *digits != '.') return false;
  // strtof would also read hexadecimal floats such as "0x1p3"; the x and p are not in this set.
  if (std::strspn(digits, "0123456789.eE+-") != std::strlen(digits)) return false;
  errno = 0;
  char* end = nullptr;
  const float parsed = std::strtof(text, &end);
  // The character set still lets through texts that are not numbers. For "." nothing is converted
  // and end equals text; "1-2" stops at the minus, so *end is not the terminator. "1e50" is too
  // large for a float and sets errno.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

// Takes day, month and year separated by commas, in plain decimal. Each field is checked by
// itself, so 31,2 with a valid year passes although February has no such day. `date` is left alone
// on failure.
bool ParseDate(const char* text, DeviceDate& date) {
  unsigned long day = 0, month = 0, year = 0;
  const std::string all = text;
  const size_t first = all.find(',');
  // Without a first comma, `second` becomes npos too, and one test covers both missing commas. A
  // third comma ends up in the year field, where ParseNumber refuses it.
  const size_t second = first == std::string::npos ? first : all.find(',', first + 1);
  if (second == std::string::npos) return false;
  if (!ParseNumber(all.substr(0, first).c_str(), 1, 31, day, 10) ||
      !ParseNumber(all.substr(first + 1, second - first - 1).c_str(), 1, 12, month, 10) ||
      !ParseNumber(all.substr(second + 1).c_str(), kDateYearBase, kDateYearBase + 255, year, 10)) {
    return false;
  }
  // The year is kept as an offset from kDateYearBase. The upper limit of base plus 255 above is
  // what makes it fit into one byte.
  date = DeviceDate{static_cast<uint8_t>(day), static_cast<uint8_t>(month),
                    static_cast<uint8_t>(year - kDateYearBase)};
  return true;
}

// Text for a packed-ASCII field: capitals, and only the characters packed
// ASCII carries (0x20 to 0x5F), at most `width` of them.
bool ParseText(const std::string& text, size_t width, std::string& out) {
  // The length is checked but the text is not padded; PutPacked adds the blanks when a reply is
  // built. An empty text is accepted and gives an empty field.
  if (text.size() > width) return false;
  out.clear();
  for (char c : text) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Runs after the change to capitals, so "a" passes as "A" while "{" (0x7B) is refused. Bytes
    // above 0x7F fail whether char is signed or not: they are either negative or larger than 0x5F.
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
    // The first three numbers must be followed by a comma and the fourth must not. "5,1,1" fails
    // at the third number, "5,1,1,1,1" at the fourth.
    if ((i < 3) != (comma != std::string::npos)) return false;
    unsigned long number = 0;
    // For the last number `comma` is npos, and substr then takes all that is left. No base is
    // given, so hexadecimal such as 0x05 works here, unlike in a date.
    if (!ParseNumber(text.substr(start, comma - start).c_str(), 0, 255, number)) return false;
    revisions[i] = static_cast<uint8_t>(number);
    start = comma + 1;
  }
  return true;
}

}  // namespace

// The pieces join into one string literal, which the caller must not free. The limits named in the
// text are repeated by hand from the checks in ParseHartsimOptions, so change both together.
const char* HartsimUsage() {
  return "Usage: hartsim [options]\n"
         "Simulated HART field instruments on a serial line.\n"
         "\n"
         "By default a pseudo-terminal is opened and the path of its far end is printed\n"
         "as the first line of output; connect a HART master to that path.\n"
         "\n"
         "Line:\n"
         "  --device PATH         serve an existing serial device (1200 baud, 8O1)\n"
         "  --trace FILE          write every request heard and reply sent to FILE, a\n"
         "                        pcapng capture for Wireshark (FILE is replaced)\n"
         "  --default-loop        two instruments, at polling addresses 0 and 1; the\n"
         "                        instrument options below then change the first one\n"
         "\n"
         "Instrument:\n"
         "  --tag TEXT            tag (up to 8 characters; letters become capitals)\n"
         "  --descriptor TEXT     descriptor (up to 16 characters)\n"
         "  --message TEXT        message (up to 32 characters)\n"
         "  --date D,M,Y          date, for example 7,3,1995\n"
         "  --final-assembly N    final assembly number (0 to 16777215)\n"
         "  --address N           polling address (0 to 15)\n"
         "  --manufacturer N      manufacturer code (0 to 255; 0x.. for hex)\n"
         "  --device-type N       device type code (0 to 255)\n"
         "  --device-id HEX       device identification number, six hex digits\n"
         "  --universal-revision N  HART universal command revision, 5, 6 or 7: the\n"
         "                        layout of the command 0 and command 15 replies\n"
         "  --revisions U,D,S,H   universal (5 to 7), device, software, hardware revisions\n"
         "  --flags N             flags byte of the command 0 reply (0x02: needs EE burn)\n"
         "  --preambles N         preambles the instrument asks for in requests\n"
         "  --reply-preambles N   preambles before each reply (2 to 20)\n"
         "  --turnaround-ms N     pause between a request and its reply\n"
         "  --variables N         dynamic variables in command 3 replies (1 to 4)\n"
         "  --pv VALUE            base of the primary variable\n"
         "  --pv-amplitude VALUE  swing of the primary variable (0 keeps it still)\n"
         "  --write-protect       refuse every write with response code 7\n"
         "  --busy N              answer the first N reads of the tag (command 13) busy\n"
         "\n"
         "Faults on the line, for testing masters:\n"
         "  --spoil-reply N       damage every reply to command N on its way out: one bit\n"
         "                        of its first data byte flipped, the check byte as it\n"
         "                        was (13: the tag arrives with a wrong first letter)\n"
         "  --keep-exclusive      leave the exclusive-use mark a client sets on the\n"
         "                        pseudo-terminal; by default it is cleared between\n"
         "                        replies, so a client killed before it could clear it\n"
         "                        does not lock out the next one\n"
         "\n"
         "  --help                this text\n"
         "  --version             the version\n"
         "\n"
         "Ends on SIGINT or SIGTERM.\n";
}

bool ParseHartsimOptions(int argc, const char* const* argv, HartsimOptions& options,
                         std::string& error) {
  // Starts from the defaults, so nothing survives from an earlier use of the same object. After a
  // failure, options read before the bad one may already be stored here.
  options = HartsimOptions{};
  bool defaultLoop = false;
  // Instrument options apply after the loop is chosen, whatever their order.
  std::vector<std::function<void(InstrumentConfig&)>> changes;

  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      // Parsing goes on after --help and --version, so a bad argument later on the line still
      // makes the call fail.
      options.help = true;
      continue;
    }
    if (name == "--version") {
      options.version = true;
      continue;
    }
    if (name == "--default-loop") {
      defaultLoop = true;
      continue;
    }
    if (name == "--write-protect") {
      changes.push_back([](InstrumentConfig& k) { k.writeProtected = true; });
      continue;
    }
    if (name == "--keep-exclusive") {
      options.keepExclusive = true;
      continue;
    }
    // An option that takes a value must be listed here as well as have a branch below. A name
    // listed without its own branch would end up in the last else and be treated as --busy.
    static const char* const kWithValue[] = {
        "--device",        "--tag",          "--descriptor",
        "--message",       "--date",         "--final-assembly",
        "--address",       "--manufacturer", "--device-type",
        "--device-id",     "--preambles",    "--reply-preambles",
        "--turnaround-ms", "--variables",    "--pv",
        "--pv-amplitude",  "--busy",         "--revisions",
        "--flags",         "--spoil-reply",  "--universal-revision",
        "--trace"};
    bool known = false;
    for (const char* option : kWithValue) known = known || name == option;
    if (!known) {
      error = "unknown option " + Quoted(name);
      return false;
    }
    if (i + 1 >= argc) {
      error = "option " + name + " needs a value";
      return false;
    }
    // The next argument is taken as the value whatever it looks like. That lets "--pv -5" work,
    // but "--tag --help" sets the tag to "--HELP".
    const std::string value = argv[++i];
    if (name == "--device") {
      options.devicePath = value;
      continue;
    }
    if (name == "--trace") {
      if (value.empty()) {
        error = "option --trace needs a file name";
        return false;
      }
      options.tracePath = value;
      continue;
    }
    if (name == "--spoil-reply") {
      unsigned long command = 0;
      if (!ParseNumber(value.c_str(), 0, 255, command)) {
        error = "bad value for " + name + ": " + Quoted(value);
        return false;
      }
      options.spoilCommand = static_cast<int>(command);
      continue;
    }
    unsigned long number = 0;
    float real = 0;
    DeviceDate date{};
    bool ok = true;
    std::function<void(InstrumentConfig&)> apply;
    std::string text;
    uint8_t revisions[4] = {};
    if (name == "--tag") {
      ok = ParseText(value, kTagChars, text);
      apply = [text](InstrumentConfig& k) { k.tag = text; };
    } else if (name == "--descriptor") {
      ok = ParseText(value, kDescriptorChars, text);
      apply = [text](InstrumentConfig& k) { k.descriptor = text; };
    } else if (name == "--message") {
      ok = ParseText(value, kMessageChars, text);
      apply = [text](InstrumentConfig& k) { k.message = text; };
    } else if (name == "--revisions") {
      // The universal revision has a narrower range than the 0 to 255 ParseRevisions allows. It is
      // tested after the parse has succeeded, when the array is filled.
      ok = ParseRevisions(value, revisions) && revisions[0] >= kOldestUniversalRevision &&
           revisions[0] <= kNewestUniversalRevision;
      // The functions run after this loop pass has ended, so they capture copies; a reference to a
      // local here would dangle.
      apply = [r = std::to_array(revisions)](InstrumentConfig& k) {
        k.universalRevision = r[0];
        k.deviceRevision = r[1];
        k.softwareRevision = r[2];
        k.hardwareRevision = r[3];
      };
    } else if (name == "--universal-revision") {
      ok = ParseNumber(value.c_str(), kOldestUniversalRevision, kNewestUniversalRevision, number);
      apply = [number](InstrumentConfig& k) { k.universalRevision = static_cast<uint8_t>(number); };
    } else if (name == "--flags") {
      ok = ParseNumber(value.c_str(), 0, 255, number);
      apply = [number](InstrumentConfig& k) { k.flags = static_cast<uint8_t>(number); };
    } else if (name == "--date") {
      ok = ParseDate(value.c_str(), date);
      apply = [date](InstrumentConfig& k) { k.date = date; };
    } else if (name == "--final-assembly") {
      ok = ParseNumber(value.c_str(), 0, 0xFFFFFF, number);
      apply = [number](InstrumentConfig& k) {
        k.finalAssemblyNumber = static_cast<uint32_t>(number);
      };
    } else if (name == "--address") {
      ok = ParseNumber(value.c_str(), 0, 15, number);
      apply = [number](InstrumentConfig& k) { k.pollingAddress = static_cast<uint8_t>(number); };
    } else if (name == "--manufacturer") {
      ok = ParseNumber(value.c_str(), 0, 255, number);
      apply = [number](InstrumentConfig& k) { k.manufacturerId = static_cast<uint8_t>(number); };
    } else if (name == "--device-type") {
      ok = ParseNumber(value.c_str(), 0, 255, number);
      apply = [number](InstrumentConfig& k) { k.deviceType = static_cast<uint8_t>(number); };
    } else if (name == "--device-id") {
      // The length test keeps leading zeros compulsory: "00012A" is accepted, "12A" is not. With
      // base 16 given, a 0x prefix is refused.
      ok = value.size() == 6 && ParseNumber(value.c_str(), 0, 0xFFFFFF, number, 16);
      apply = [number](InstrumentConfig& k) {
        // Most significant byte first, the order in which ReadIdentity sends them: 12AB34 becomes
        // 0x12, 0xAB, 0x34.
        k.deviceId[0] = static_cast<uint8_t>(number >> 16);
        k.deviceId[1] = static_cast<uint8_t>(number >> 8);
        k.deviceId[2] = static_cast<uint8_t>(number);
      };
    } else if (name == "--preambles") {
      ok = ParseNumber(value.c_str(), 2, 255, number);
      apply = [number](InstrumentConfig& k) { k.preamblesRequired = static_cast<uint8_t>(number); };
    } else if (name == "--reply-preambles") {
      ok = ParseNumber(value.c_str(), 2, 20, number);
      apply = [number](InstrumentConfig& k) { k.replyPreambles = static_cast<uint8_t>(number); };
    } else if (name == "--turnaround-ms") {
      ok = ParseNumber(value.c_str(), 0, 10'000, number);
      apply = [number](InstrumentConfig& k) {
        // At the limit of 10000 ms this is 10,000,000 microseconds, well within 32 bits.
        k.turnaroundUs = static_cast<uint32_t>(number * 1000);
      };
    } else if (name == "--variables") {
      ok = ParseNumber(value.c_str(), 1, 4, number);
      apply = [number](InstrumentConfig& k) { k.dynamicVariables = static_cast<uint8_t>(number); };
    } else if (name == "--pv") {
      ok = ParseFloat(value.c_str(), real);
      apply = [real](InstrumentConfig& k) { k.pvBase = real; };
    } else if (name == "--pv-amplitude") {
      ok = ParseFloat(value.c_str(), real);
      apply = [real](InstrumentConfig& k) { k.pvAmplitude = real; };
    } else {  // --busy
      ok = ParseNumber(value.c_str(), 0, 1'000'000, number);
      apply = [number](InstrumentConfig& k) {
        k.busyAnswers = static_cast<uint32_t>(number);
        // Command 13 is the one that reads tag, descriptor and date; the count and the command are
        // set together.
        k.busyCommand = 13;
      };
    }
    // One check serves all the instrument options above. `apply` may hold a half-parsed value at
    // this point, but it is dropped by the return.
    if (!ok) {
      error = "bad value for " + name + ": " + Quoted(value);
      return false;
    }
    changes.push_back(apply);
  }

  if (defaultLoop) {
    options.instruments = DefaultLoop();
  } else {
    InstrumentConfig single;
    // A default that --tag can still replace, because the changes run afterwards.
    single.tag = "HARTSIM";
    options.instruments.push_back(single);
  }
  // Changes run in command-line order, so the later of two settings for one field wins:
  // "--universal-revision 5 --revisions 7,1,1,1" ends with 7. front() needs at least one
  // instrument, so DefaultLoop must not return an empty list.
  for (auto& change : changes) change(options.instruments.front());
  return true;
}

}  // namespace hart::sim
