// The option table every program's command line is parsed with: the forms
// it takes, its messages, and the usage it makes.

#include "options/option_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hart::cli {
namespace {

// A program with a flag, a value, a checked number, a repeatable value and
// one positional argument; what the handlers were given is kept in order.
struct Probe {
  // Handlers push here before they give their verdict, so it shows which ones ran and in what
  // order, including the one that refused its value. Declared ahead of the table, it is destroyed
  // after the handlers that point to it.
  std::vector<std::string> taken;
  // The handlers added in the constructor keep this Probe's address, so a Probe must stay where it
  // was built.
  OptionTable table{"probe", "Probes.\n"};

  // The order of these calls is the order of the rows in the usage, so moving one changes the text
  // that UsageIsMadeFromTheTable expects. --help and --version aren't registered here; the table
  // adds both.
  Probe() {
    table.Flag("--quiet", "say less", [this] { taken.push_back("quiet"); });
    // The newline in the help is deliberate: the usage fills help as running text, so it comes out
    // as "write a trace to FILE".
    table.Value("--trace", "FILE", "write a trace\nto FILE", [this](const std::string& v) {
      taken.push_back("trace=" + v);
      return true;
    });
    // Both bounds are allowed values: 0x0f is taken as 15, while 16 is refused before the handler
    // runs. The handler gets the parsed number, so the record is decimal whichever way it was
    // typed.
    table.Number("--address", "N", "polling address (0 to 15)", 0, 15,
                 [this](unsigned long n) { taken.push_back("address=" + std::to_string(n)); });
    // Repeatable() applies to the option just added and shows in the usage as "..." after its
    // brackets. --address isn't marked, yet the "number both ways" case gives it twice and both
    // values arrive.
    table
        .Value("--port", "PATH", "a port",
               [this](const std::string& v) {
                 taken.push_back("port=" + v);
                 return true;
               })
        .Repeatable();
    table.Positional("DEVICE", "the device", [this](const std::string& v) {
      // Recorded before the verdict, so a refused "bad" still leaves "device=bad" behind.
      taken.push_back("device=" + v);
      return v != "bad";
    });
  }

  // Puts the program's name at index 0, as main() gets it, so the arguments start at 1. The
  // pointers borrow from args, which lives until the return; the handlers keep copies. No null
  // pointer ends the array, so the count passed is its only bound.
  ParseResult Parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"probe"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return table.Parse(static_cast<int>(argv.size()), argv.data());
  }
};

TEST(OptionTableTest, FormsAndMessages) {
  // Two dashes and 41 x make 43 characters. The message keeps the first 40, the dashes and 38 x,
  // and puts "..." after the closing quote.
  const std::string long41 = "--" + std::string(41, 'x');
  const struct {
    const char* name;
    std::vector<std::string> args;
    // --help ends the parse on the spot, so a mistake after it goes unseen. --version doesn't: a
    // --help after it still wins.
    ParseOutcome outcome;
    // The bare message, without the program's name or the usage, which MistakeText adds. It is
    // empty for each outcome except kUsageError.
    std::string error;
    // Handlers run while the arguments are being read, not after all have been checked. What came
    // before a mistake has therefore taken effect: "a", "b" leaves "device=a" although the parse
    // fails.
    std::vector<std::string> taken;
  } cases[] = {
      {"nothing", {}, ParseOutcome::kRun, "", {}},
      {"value as the next argument",
       {"--trace", "t.pcapng"},
       ParseOutcome::kRun,
       "",
       {"trace=t.pcapng"}},
      {"value after =", {"--trace=t.pcapng"}, ParseOutcome::kRun, "", {"trace=t.pcapng"}},
      {"= inside the value", {"--trace=a=b"}, ParseOutcome::kRun, "", {"trace=a=b"}},
      {"next argument taken whatever it is",
       {"--trace", "--quiet"},
       ParseOutcome::kRun,
       "",
       {"trace=--quiet"}},
      {"flag", {"--quiet"}, ParseOutcome::kRun, "", {"quiet"}},
      {"number both ways",
       {"--address", "3", "--address=0x0f"},
       ParseOutcome::kRun,
       "",
       {"address=3", "address=15"}},
      {"repeated, in order",
       {"--port", "b", "--port=a"},
       ParseOutcome::kRun,
       "",
       {"port=b", "port=a"}},
      {"positional",
       {"/dev/ttyUSB0", "--quiet"},
       ParseOutcome::kRun,
       "",
       {"device=/dev/ttyUSB0", "quiet"}},
      {"after -- an argument is positional",
       {"--", "--quiet"},
       ParseOutcome::kRun,
       "",
       {"device=--quiet"}},
      {"a lone - is positional", {"-"}, ParseOutcome::kRun, "", {"device=-"}},
      {"missing value",
       {"--trace"},
       ParseOutcome::kUsageError,
       "option --trace needs a value (FILE)",
       {}},
      {"empty value",
       {"--trace="},
       ParseOutcome::kUsageError,
       "option --trace needs a value (FILE)",
       {}},
      {"empty next argument",
       {"--trace", ""},
       ParseOutcome::kUsageError,
       "option --trace needs a value (FILE)",
       {}},
      {"number out of range",
       {"--address=16"},
       ParseOutcome::kUsageError,
       "bad value for --address: \"16\"",
       {}},
      {"number with a sign",
       {"--address", "+1"},
       ParseOutcome::kUsageError,
       "bad value for --address: \"+1\"",
       {}},
      {"positional refused",
       {"bad"},
       ParseOutcome::kUsageError,
       "bad value for DEVICE: \"bad\"",
       {"device=bad"}},
      {"unknown option", {"--bogus"}, ParseOutcome::kUsageError, "unknown option \"--bogus\"", {}},
      {"unknown option with a value",
       {"--bogus=1"},
       ParseOutcome::kUsageError,
       "unknown option \"--bogus\"",
       {}},
      {"unknown short option", {"-x"}, ParseOutcome::kUsageError, "unknown option \"-x\"", {}},
      {"a long name is cut",
       {long41},
       ParseOutcome::kUsageError,
       "unknown option \"" + long41.substr(0, 40) + "\"...",
       {}},
      {"flag with a value",
       {"--quiet=yes"},
       ParseOutcome::kUsageError,
       "option --quiet takes no value",
       {}},
      {"second positional",
       {"a", "b"},
       ParseOutcome::kUsageError,
       "unexpected argument \"b\"",
       {"device=a"}},
      {"the first mistake ends the parse",
       {"--bogus", "--quiet"},
       ParseOutcome::kUsageError,
       "unknown option \"--bogus\"",
       {}},
      {"help", {"--help"}, ParseOutcome::kShowHelp, "", {}},
      {"-h", {"-h"}, ParseOutcome::kShowHelp, "", {}},
      {"help before a mistake", {"--help", "--bogus"}, ParseOutcome::kShowHelp, "", {}},
      {"help after a mistake",
       {"--bogus", "--help"},
       ParseOutcome::kUsageError,
       "unknown option \"--bogus\"",
       {}},
      {"help wins over version", {"--version", "--help"}, ParseOutcome::kShowHelp, "", {}},
      {"version", {"--quiet", "--version"}, ParseOutcome::kShowVersion, "", {"quiet"}},
      {"version takes no value",
       {"--version=2"},
       ParseOutcome::kUsageError,
       "option --version takes no value",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Probe for each row, because both the record and the filled DEVICE place would carry
    // over into the next one.
    Probe probe;
    const ParseResult result = probe.Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(probe.taken, c.taken);
  }
}

TEST(OptionTableTest, UsageIsMadeFromTheTable) {
  Probe probe;
  probe.table.Epilogue("Exit status: 0.\n");
  // The widest name, "--trace FILE", has 12 characters; with two blanks before and two after, help
  // starts at column 16. The usage line leaves out --help and --version, though both get a row.
  EXPECT_EQ(probe.table.Usage(),
            "Usage: probe [--quiet] [--trace FILE] [--address N] [--port PATH]... [DEVICE]\n"
            "Probes.\n"
            "\n"
            "  --quiet       say less\n"
            "  --trace FILE  write a trace to FILE\n"
            "  --address N   polling address (0 to 15)\n"
            "  --port PATH   a port\n"
            "  DEVICE        the device\n"
            "  --help        show this text\n"
            "  --version     show the version\n"
            "\n"
            "Exit status: 0.\n");
  // rfind from position 0 can match only at the very start, so this checks the prefix and leaves
  // the version itself open.
  EXPECT_EQ(probe.table.VersionText().rfind("probe ", 0), 0u);
}

TEST(OptionTableTest, SectionsAndAWideName) {
  OptionTable table("sim", "Simulates.\n");
  // Replaces the list of options that the usage line would otherwise be made from.
  table.Synopsis("[options]");
  // A heading covers the options added after it, up to the next Section call, so the order of
  // calls decides the grouping.
  table.Section("Line:");
  table.Flag("--a", "first", [] {});
  table.Section("Instrument:");
  // This name takes 22 characters with its N and doesn't widen the column. Its help follows after
  // two blanks, out of line with the rest.
  table.Number("--universal-revision", "N", "wider than the column", 5, 7, [](unsigned long) {});
  // At 20 characters this is the name that sets the column: 2 + 20 + 2 puts help at 24.
  table.Value("--pv-amplitude", "VALUE", "as wide as it may be",
              [](const std::string&) { return true; });
  EXPECT_EQ(table.Usage(),
            "Usage: sim [options]\n"
            "Simulates.\n"
            "\n"
            "Line:\n"
            "  --a                   first\n"
            "\n"
            "Instrument:\n"
            "  --universal-revision N  wider than the column\n"
            "  --pv-amplitude VALUE  as wide as it may be\n"
            "\n"
            "  --help                show this text\n"
            "  --version             show the version\n");
}

// Every line fits 79 columns: the usage line goes on under its first
// option, help is filled as running text under its column (a line that
// begins with blanks begins an indented paragraph), and the summary and
// the epilogue keep their lines, wrapping only one that is too long.
TEST(OptionTableTest, EveryLineFitsSeventyNineColumns) {
  OptionTable table("wrapper", "A summary line as it stands.\n  an indented table row\n");
  for (const char* name : {"--alpha", "--bravo", "--charlie", "--delta", "--echo"}) {
    // "--charlie VALUE" is the widest at 15 characters, so help starts at column 19. On the usage
    // line the first three options reach 64 columns; " [--delta VALUE]" would make it 80, so it
    // moves to the next line, under column 15 where "[--alpha" began.
    table.Value(name, "VALUE", "short", [](const std::string&) { return true; });
  }
  // The first two lines are joined and filled again. The third begins with blanks, so it starts
  // its own paragraph, and its continuation keeps those two blanks, landing at column 21.
  table.Flag("--long",
             "a help text that runs on far past the seventy-nine columns of the\n"
             "usage, broken where its author liked\n"
             "  - an indented point that is long enough to need a second line too",
             [] {});
  // The two literals join into a single line. Up to "so it" it has 75 characters and " wraps"
  // would make 81, so the break falls there.
  table.Epilogue(
      "An epilogue line that is much too long for the columns of a terminal, so it wraps "
      "at a blank.\n");
  EXPECT_EQ(table.Usage(),
            "Usage: wrapper [--alpha VALUE] [--bravo VALUE] [--charlie VALUE]\n"
            "               [--delta VALUE] [--echo VALUE] [--long]\n"
            "A summary line as it stands.\n"
            "  an indented table row\n"
            "\n"
            "  --alpha VALUE    short\n"
            "  --bravo VALUE    short\n"
            "  --charlie VALUE  short\n"
            "  --delta VALUE    short\n"
            "  --echo VALUE     short\n"
            "  --long           a help text that runs on far past the seventy-nine columns\n"
            "                   of the usage, broken where its author liked\n"
            "                     - an indented point that is long enough to need a second\n"
            "                     line too\n"
            "  --help           show this text\n"
            "  --version        show the version\n"
            "\n"
            "An epilogue line that is much too long for the columns of a terminal, so it\n"
            "wraps at a blank.\n");
}

// Short names, where a table gives them: alone, together, with the value
// attached or next; the usage shows them beside the long names; a mistake
// may be said on one line.
TEST(OptionTableTest, ShortNamesAndOneLineMistakes) {
  // Like Probe, but with short names on two of its options and one-line mistakes. The handlers
  // again hold the object's address.
  struct Shorts {
    std::vector<std::string> taken;
    OptionTable table{"probe", "Probes.\n"};
    Shorts() {
      table.Flag("--quiet", "say less", [this] { taken.push_back("quiet"); }).Short('q');
      table
          .Value("--port", "PATH", "a port",
                 [this](const std::string& v) {
                   taken.push_back("port=" + v);
                   return v != "bad";
                 })
          .Short('p');
      // Its first letter gives it nothing: -w stays unknown, since a short name exists only where
      // Short() sets it.
      table.Flag("--wide", "no short name", [this] { taken.push_back("wide"); });
      // Changes what MistakeText makes, not the error in a ParseResult: the rows below expect no
      // hint in theirs.
      table.OneLineMistakes();
    }
    ParseResult Parse(std::vector<std::string> args) {
      std::vector<const char*> argv{"probe"};
      for (const std::string& a : args) argv.push_back(a.c_str());
      return table.Parse(static_cast<int>(argv.size()), argv.data());
    }
  };
  // Letters in a cluster are read from left to right until one needs a value, which takes the rest
  // of the argument: "-qpa" runs quiet, then gives port "a". With nothing left, as in "-qp", the
  // next argument is the value, even if it looks like an option. A mistake names the letter, not
  // the cluster: "-qx" reports "-x". -h works without being registered.
  const struct {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string error;
    std::vector<std::string> taken;
  } cases[] = {
      {{"-q", "-p", "a"}, ParseOutcome::kRun, "", {"quiet", "port=a"}},
      {{"-pa"}, ParseOutcome::kRun, "", {"port=a"}},
      {{"-qpa"}, ParseOutcome::kRun, "", {"quiet", "port=a"}},
      {{"-qp", "a", "--port=b"}, ParseOutcome::kRun, "", {"quiet", "port=a", "port=b"}},
      {{"-p", "-q"}, ParseOutcome::kRun, "", {"port=-q"}},
      {{"-p"}, ParseOutcome::kUsageError, "option -p needs a value (PATH)", {}},
      {{"-pbad"}, ParseOutcome::kUsageError, "bad value for -p: \"bad\"", {"port=bad"}},
      {{"-qx"}, ParseOutcome::kUsageError, "unknown option \"-x\"", {"quiet"}},
      {{"-w"}, ParseOutcome::kUsageError, "unknown option \"-w\"", {}},
      {{"-qh"}, ParseOutcome::kShowHelp, "", {"quiet"}},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the joined arguments identify a failing one.
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Shorts probe;
    const ParseResult result = probe.Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(probe.taken, c.taken);
  }
  Shorts probe;
  // Once a table has a short name, each option row keeps four columns for it, blank where there is
  // none, and -h appears beside --help. Probe's usage shows neither. The usage line names the long
  // forms alone.
  EXPECT_EQ(probe.table.Usage(),
            "Usage: probe [--quiet] [--port PATH] [--wide]\n"
            "Probes.\n"
            "\n"
            "  -q, --quiet      say less\n"
            "  -p, --port PATH  a port\n"
            "      --wide       no short name\n"
            "  -h, --help       show this text\n"
            "      --version    show the version\n");
  // Takes the bare message, as ParseResult carries it, and adds the program's name, the hint and
  // the newline.
  EXPECT_EQ(probe.table.MistakeText("unknown option \"--bogus\""),
            "probe: unknown option \"--bogus\"; try 'probe --help'\n");
  // Without OneLineMistakes, the usage follows the mistake.
  Probe plain;
  EXPECT_EQ(plain.table.MistakeText("x"), "probe: x\n" + plain.table.Usage());
}

TEST(OptionTableTest, NumbersAreDigitsAndNothingElse) {
  // Each in [0, 31].
  const struct {
    const char* text;
    // Base 0 means decimal, or hexadecimal after 0x; base 16 needs no prefix. So "1f" is 31 in
    // base 16 and refused in base 0.
    int base;
    bool ok;
    unsigned long value;
  } cases[] = {
      {"0", 0, true, 0},     {"31", 0, true, 31},
      {"010", 0, true, 10},  // not octal
      {"0x1F", 0, true, 31}, {"0X1f", 0, true, 31},
      {"1f", 16, true, 31},  {"", 0, false, 0},
      {"0x", 0, false, 0},   {" 5", 0, false, 0},
      {"5 ", 0, false, 0},   {"+5", 0, false, 0},
      {"-1", 0, false, 0},   {"5x", 0, false, 0},
      {"0x-1", 0, false, 0}, {"1f", 0, false, 0},
      {"32", 0, false, 0},   {"99999999999999999999", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Lies outside the range and matches no row, so a refused text that still wrote to value would
    // show.
    unsigned long value = 12345;
    // Both limits are included: 31 passes and 32 doesn't. The twenty nines exceed 64 bits and must
    // be refused, not wrapped or clamped into a number.
    EXPECT_EQ(ParseNumber(c.text, 0, 31, value, c.base), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345);
  }
}

// Infinity, NaN, hexadecimal floats and leading blanks are forms strtof would take, so the
// refusals show that ParseFloat is stricter. "1e39" is well formed but above the largest float,
// about 3.4e38, and is refused rather than turned into infinity.
TEST(OptionTableTest, FloatsAreFiniteDecimals) {
  const struct {
    const char* text;
    bool ok;
    // The accepted values are exact in binary, so plain equality will do. Where ok is false this
    // field is ignored.
    float value;
  } cases[] = {
      {"-12.5", true, -12.5f}, {"1e2", true, 100.0f}, {".5", true, 0.5f},  {"", false, 0},
      {"-", false, 0},         {"inf", false, 0},     {"nan", false, 0},   {"1e39", false, 0},
      {" 1.5", false, 0},      {"1.5 ", false, 0},    {"0x1p3", false, 0}, {"abc", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row yields 7, so this tells an untouched value from one set to zero on failure.
    float value = 7.0f;
    EXPECT_EQ(ParseFloat(c.text, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 7.0f);
  }
}

}  // namespace
}  // namespace hart::cli
