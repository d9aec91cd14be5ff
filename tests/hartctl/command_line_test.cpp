// Bad input: every kind of mistake on the command line is a usage error
// with a message of one line that says what was wrong and points to
// --help, status 2, before any port is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hartctl/options.h"
#include "tests/hartctl/hartctl_rig.h"

namespace hart::ctl {
namespace {

TEST(CommandLineTest, EveryMistakeIsSaidAndNoPortIsOpened) {
  // The args leave out the program's name, and the message leaves out the leading "hartctl: ".
  struct Case {
    std::vector<std::string> args;
    // Only the start of the message is compared, so a case may stop early, as the one for the bad
    // --timing value does, and leave the rest of the wording free.
    std::string message;
  };
  // Many cases sit just past a limit: address 64 where 63 is the last, 122 hexadecimal digits
  // making 61 bytes where 60 fit, 16777216 where three bytes end at 16777215, a long address
  // starting with 40 where 3f is the highest. In "-jx" the j is accepted and only the x is
  // reported. The literal with the euro sign is split in two because a hexadecimal escape would
  // otherwise swallow the digits 101. Control characters given raw must come back escaped, as
  // \x1b, so that a message cannot drive the terminal.
  const Case cases[] = {
      {{"scan"},
       "name the port with --port: a serial device such as /dev/ttyUSB0, sim for the "
       "simulated loop, or hartip://HOST"},
      {{"--port", "sim"},
       "a COMMAND is needed: scan, info, read, watch, cmd, io, listen, set, ports or audit"},
      {{"--bogus", "--port", "sim", "scan"}, "unknown option \"--bogus\""},
      {{"-x", "--port", "sim", "scan"}, "unknown option \"-x\""},
      {{"-jx", "--port", "sim", "scan"}, "unknown option \"-x\""},
      {{"scan", "-p"}, "option -p needs a value (PORT)"},
      {{"-p", "sim", "-t"}, "option -t needs a value (FILE)"},
      {{"-j", "-c", "-p", "sim", "scan"}, "--json and --csv cannot be used together"},
      {{"-jc", "-psim", "scan"}, "--json and --csv cannot be used together"},
      {{"--port", "sim", "probe"}, "unknown command \"probe\""},
      {{"--port", "sim", "--json", "--csv", "scan"}, "--json and --csv cannot be used together"},
      {{"--port", "sim", "--timing", "c", "scan"}, "bad value for --timing: \"c\""},
      // Targets.
      {{"--port", "sim", "info"}, "info needs a TARGET"},
      {{"--port", "sim", "info", "64"}, "bad target \"64\": a polling address is 0 to 63"},
      {{"--port", "sim", "read",
        "PT\xE2\x82\xAC"
        "101"},
       "bad target \"PT\xE2\x82\xAC"
       "101\": neither a polling address (0-63), a tag (up to 8 characters), a "
       "long tag (up to 32) nor a long address (10 hexadecimal digits): a long tag is written in "
       "the characters of ISO Latin-1"},
      {{"--port", "sim", "read", std::string(33, 'A')},
       "bad target \"" + std::string(33, 'A').substr(0, 40) +
           "\": neither a polling address (0-63), a tag (up to 8 characters), a long tag (up to "
           "32) nor a long address (10 hexadecimal digits): a long tag is one to 32 characters"},
      {{"--port", "sim", "read", "TAG\x1b[2J"},
       "bad target \"TAG\\x1b[2J\": neither a polling address (0-63), a tag (up to 8 "
       "characters), a long tag (up to 32) nor a long address (10 hexadecimal digits): a long "
       "tag holds no control characters"},
      {{"--port", "sim", "read", "long-address=4005010203"},
       "bad target \"long-address=4005010203\": the first byte of a long address is 00 to 3f"},
      {{"--port", "sim", "read", "tag=TOOLONGTAG"},
       "bad target \"tag=TOOLONGTAG\": a tag is one to eight characters"},
      {{"--port", "sim", "read", "0", "1"}, "unexpected argument \"1\" after read"},
      // cmd.
      {{"--port", "sim", "cmd", "0"}, "cmd needs a TARGET and a command number"},
      {{"--port", "sim", "cmd", "0", "254"}, "bad command number \"254\": 0 to 253"},
      {{"--port", "sim", "cmd", "0", "3", "zz"},
       "bad data byte \"zz\": hexadecimal digits, two for each byte"},
      {{"--port", "sim", "cmd", "0", "3", "123"},
       "bad data byte \"123\": hexadecimal digits, two for each byte"},
      {{"--port", "sim", "cmd", "0", "3", std::string(122, 'a')}, "at most 60 data bytes, not 61"},
      // scan.
      {{"--port", "sim", "scan", "--range", "0-64"},
       "bad value for --range: \"0-64\": polling addresses go up to 63"},
      {{"--port", "sim", "scan", "--range", "9-3"},
       "bad value for --range: \"9-3\": FIRST is above LAST"},
      {{"--port", "sim", "scan", "--range", "3"},
       "bad value for --range: \"3\": two polling addresses, FIRST-LAST"},
      {{"--port", "sim", "scan", "0"}, "unexpected argument \"0\" after scan"},
      // watch and listen.
      {{"--port", "sim", "watch"}, "watch needs at least one TARGET"},
      {{"--port", "sim", "watch", "0", "--interval", "0"},
       "bad value for --interval: \"0\": a positive number of seconds, at most a day"},
      {{"--port", "sim", "watch", "0", "--interval", "-1"},
       "bad value for --interval: \"-1\": a positive number of seconds, at most a day"},
      {{"--port", "sim", "watch", "0", "--interval", "nan"},
       "bad value for --interval: \"nan\": a positive number of seconds, at most a day"},
      {{"--port", "sim", "watch", "0", "--count", "0"},
       "bad value for --count: \"0\": a whole number from 1"},
      {{"--port", "sim", "listen", "--seconds", "x"},
       "bad value for --seconds: \"x\": a positive number of seconds"},
      {{"--port", "sim", "read", "0", "--interval", "2"},
       "--interval belongs to watch, not to read"},
      {{"--port", "sim", "watch", "0", "--range", "0-3"}, "--range belongs to scan, not to watch"},
      // Ports.
      {{"--port", "sim", "--port", "sim", "read", "0"},
       "read takes one --port; watch polls several"},
      {{"--port", "hartip://", "scan"}, "bad value for --port: \"hartip://\": "},
      {{"--port", "sim", "io"},
       "io reads an I/O system over HART-IP (hartip://HOST, no channel); sim is not one"},
      {{"--port", "hartip://127.0.0.1/0/1", "io"},
       "io reads an I/O system over HART-IP (hartip://HOST, no channel); hartip://127.0.0.1/0/1 "
       "is not one"},
      {{"--port", "sim", "--reply-timeout", "5", "scan"}, "bad value for --reply-timeout: \"5\""},
      {{"--port", "sim", "ports"}, "ports opens no port; it takes no --port"},
      {{"ports", "0"}, "unexpected argument \"0\" after ports"},
      // set.
      {{"--port", "sim", "set", "0"}, "set needs a TARGET and at least one FIELD=VALUE"},
      {{"--port", "sim", "set", "0", "colour=red"},
       "bad field \"colour=red\": FIELD=VALUE, FIELD one of tag, long_tag, descriptor, message, "
       "date, final_assembly_number, damping_s, upper_range_value, lower_range_value, "
       "range_unit, pv_unit, polling_address"},
      {{"--port", "sim", "set", "0", "tag"}, "bad field \"tag\": FIELD=VALUE, FIELD one of "},
      {{"--port", "sim", "set", "0", "tag=TOOLONGTAG"},
       "bad value for tag: \"TOOLONGTAG\": at most 8 characters"},
      {{"--port", "sim", "set", "0", "tag=a~b"},
       "bad value for tag: \"a~b\": capitals, digits, blanks and the signs of packed ASCII"},
      {{"--port", "sim", "set", "0", "message=" + std::string(33, 'M')},
       "bad value for message: \"" + std::string(33, 'M').substr(0, 40) +
           "\": at most 32 characters"},
      {{"--port", "sim", "set", "0", "long_tag=A\x07"},
       "bad value for long_tag: \"A\\x07\": a long tag holds no control characters"},
      {{"--port", "sim", "set", "0", "date=1995-02-29"},
       "bad value for date: \"1995-02-29\": no day of the calendar"},
      {{"--port", "sim", "set", "0", "date=7.3.1995"},
       "bad value for date: \"7.3.1995\": YYYY-MM-DD from 1900 to 2155, or today"},
      {{"--port", "sim", "set", "0", "date=2156-01-01"},
       "bad value for date: \"2156-01-01\": YYYY-MM-DD from 1900 to 2155, or today"},
      {{"--port", "sim", "set", "0", "final_assembly_number=16777216"},
       "bad value for final_assembly_number: \"16777216\": a whole number from 0 to 16777215"},
      {{"--port", "sim", "set", "0", "damping_s=-1"},
       "bad value for damping_s: \"-1\": a number of seconds, 0 or more"},
      {{"--port", "sim", "set", "0", "upper_range_value=inf"},
       "bad value for upper_range_value: \"inf\": a number"},
      {{"--port", "sim", "set", "0", "pv_unit=furlongs"},
       "bad value for pv_unit: \"furlongs\": a unit code (0-255) or the name of a unit (kPA, "
       "degC)"},
      {{"--port", "sim", "set", "0", "range_unit=Undefined"},
       "bad value for range_unit: \"Undefined\": a unit code (0-255) or the name of a unit"},
      {{"--port", "sim", "set", "0", "polling_address=64"},
       "bad value for polling_address: \"64\": a polling address, 0 to 63"},
      {{"--port", "sim", "set", "0", "tag=A", "tag=B"}, "tag is given twice"},
      {{"--port", "sim", "read", "0", "--dry-run"}, "--dry-run belongs to set, not to read"},
      {{"--port", "sim", "set", "0", "tag=A", "--dry-run=1"}, "option --dry-run takes no value"},
  };
  for (const Case& c : cases) {
    std::string line;
    // The arguments are joined only to label a failure; the program gets them as separate strings,
    // so an argument holding a blank stays whole.
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // A new rig for each case starts the count of opened ports afresh, so the check on it below
    // speaks for this command line alone.
    testing::HartctlRig rig;
    const testing::Outcome o = rig.Run(c.args);
    EXPECT_EQ(o.status, 2);
    // The message names what was wrong (a HART-IP URL's own words may
    // follow), on one line that points to --help.
    EXPECT_EQ(o.err.substr(0, ("hartctl: " + c.message).size()), "hartctl: " + c.message);
    const std::string pointer = "; try 'hartctl --help'\n";
    // The first line break must also be the last character, which proves there is just one line.
    // With no error text at all both sides would be the largest size_t and agree; the comparisons
    // before and after this one catch that case.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    // The smaller of the two sizes keeps the subtraction from wrapping below zero, which would
    // make substr throw on a text shorter than the pointer.
    EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), pointer.size())), pointer);
    // The rig counts the ports opened, so a mistake found only after opening one would fail here
    // even with the right message.
    EXPECT_EQ(rig.opens, 0);
    EXPECT_EQ(o.out, "");
  }
}

// HARTCTL_PORT names the port where no --port does: one, or several
// separated by blanks; a --port given wins; its names are checked as
// --port's are.
TEST(CommandLineTest, ThePortFromTheEnvironment) {
  // A case fills either the ports or the mistake; a filled mistake means that parsing must fail,
  // and the ports are then not looked at.
  struct Case {
    const char* variable;
    std::vector<std::string> args;
    std::vector<std::string> ports;  // the ports taken
    std::string mistake;             // or the mistake
  };
  // Spaces, tabs and line breaks all separate names, and those around a name are dropped. A
  // variable of blanks alone counts as no port given. The same name twice is still two ports, so
  // "sim sim" is refused for read with the number 2. The mistake names HARTCTL_PORT and not
  // --port, so the user knows where the bad name came from.
  const Case cases[] = {
      {"sim", {"scan"}, {"sim"}, ""},
      {"  sim\n", {"scan"}, {"sim"}, ""},
      {"sim", {"--port", "/dev/ttyUSB0", "scan"}, {"/dev/ttyUSB0"}, ""},
      {"hartip://a/0/1 hartip://a/0/2\thartip://b",
       {"watch", "0"},
       {"hartip://a/0/1", "hartip://a/0/2", "hartip://b"},
       ""},
      {"", {"scan"}, {}, "name the port with --port: "},
      {" ", {"scan"}, {}, "name the port with --port: "},
      {"sim sim",
       {"read", "0"},
       {},
       "read takes one --port; HARTCTL_PORT names 2; watch polls several"},
      {"hartip://", {"scan"}, {}, "bad value for HARTCTL_PORT: \"hartip://\": "},
      // A command that opens no port does not look.
      {"hartip://", {"ports"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("HARTCTL_PORT=") + c.variable);
    // The parser expects the program's name first, as main gets it. The pointers added after it
    // borrow from the strings of the case, which outlive the call.
    std::vector<const char*> argv{"hartctl"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    Options options;
    // The variable's text is handed in as an argument, so the test neither reads nor changes the
    // environment of its own process.
    const cli::ParseResult result =
        ParseHartctlOptions(static_cast<int>(argv.size()), argv.data(), options, c.variable);
    if (!c.mistake.empty()) {
      EXPECT_EQ(result.outcome, cli::ParseOutcome::kUsageError);
      // This is a comparison of the start only, which lets the reason that follows a bad HART-IP
      // URL be worded freely.
      EXPECT_EQ(result.error.substr(0, c.mistake.size()), c.mistake);
      continue;
    }
    // The parse must have succeeded before the options are worth reading, so this stops the test
    // and prints the parser's own reason.
    ASSERT_EQ(result.outcome, cli::ParseOutcome::kRun) << result.error;
    std::vector<std::string> taken;
    // Order counts in the comparison below: ports must be taken in the order in which they were
    // named.
    for (const PortName& port : options.ports) taken.push_back(port.name);
    EXPECT_EQ(taken, c.ports);
  }
}

// The short options are the long ones, alone, together or with their
// value attached.
TEST(CommandLineTest, ShortOptions) {
  // The four forms must give the same options. In "-jt/tmp/t.pcapng" the j takes no value, so
  // reading goes on to t, which takes all the rest as its value; "-jpsim" works likewise with p.
  // The third form also puts an option after the command.
  const std::vector<std::vector<std::string>> forms = {
      {"-p", "sim", "-j", "-t", "/tmp/t.pcapng", "scan"},
      {"-psim", "-jt/tmp/t.pcapng", "scan"},
      {"-jpsim", "scan", "-t", "/tmp/t.pcapng"},
      {"--port=sim", "--json", "--trace", "/tmp/t.pcapng", "scan"},
  };
  for (const auto& form : forms) {
    std::string line;
    for (const std::string& a : form) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<const char*> argv{"hartctl"};
    for (const std::string& a : form) argv.push_back(a.c_str());
    Options options;
    // The environment's text is left out here, so the port can only come from the form itself.
    const cli::ParseResult result =
        ParseHartctlOptions(static_cast<int>(argv.size()), argv.data(), options);
    ASSERT_EQ(result.outcome, cli::ParseOutcome::kRun) << result.error;
    // The size is asserted, not just expected, because the next line reads the first port and must
    // not do so in an empty list.
    ASSERT_EQ(options.ports.size(), 1u);
    EXPECT_EQ(options.ports[0].name, "sim");
    EXPECT_EQ(options.format, Format::kJson);
    EXPECT_EQ(options.tracePath, "/tmp/t.pcapng");
  }
  // Help wins although neither a port nor a command is given, which would otherwise be a usage
  // error. The count of 3 passed below must match the entries here, the program's name included.
  std::vector<const char*> argv{"hartctl", "-c", "-h"};
  Options options;
  EXPECT_EQ(ParseHartctlOptions(3, argv.data(), options).outcome, cli::ParseOutcome::kShowHelp);
}

// How each kind of target reads.
TEST(CommandLineTest, TargetsReadAsTheKindTheyAre) {
  struct Case {
    const char* text;
    Target::Kind kind;
    const char* value;  // the tag, or the address in decimal
  };
  // A bare text is sorted by its form: a number up to 63 is an address, ten hexadecimal digits are
  // a long address, and what fits a tag is a tag, put in capitals. A prefix such as tag= overrides
  // this, so "tag=12" is not address 12 and "long-tag=PT-101" is not a tag. "Kühler 7" has only
  // eight characters but reads as a long tag, and its UTF-8 pair C3 BC becomes the single Latin-1
  // byte FC.
  const Case cases[] = {
      {"0", Target::Kind::kAddress, "0"},
      {"63", Target::Kind::kAddress, "63"},
      {"address=7", Target::Kind::kAddress, "7"},
      {"pt-101", Target::Kind::kTag, "PT-101"},
      {"tag=12", Target::Kind::kTag, "12"},
      {"A\"B,C", Target::Kind::kTag, "A\"B,C"},
      {"K\xC3\xBChler 7", Target::Kind::kLongTag, "K\xFChler 7"},
      {"Reactor outlet temperature", Target::Kind::kLongTag, "Reactor outlet temperature"},
      {"long-tag=PT-101", Target::Kind::kLongTag, "PT-101"},
      {"2605010203", Target::Kind::kLongAddress, ""},
      {"long-address=3F0501AABB", Target::Kind::kLongAddress, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Target target;
    std::string why;
    // On failure the parser leaves its reason in the last argument, which is printed here; the
    // checks after it need a target that was read.
    ASSERT_TRUE(ParseTarget(c.text, target, why)) << why;
    EXPECT_EQ(target.kind, c.kind);
    if (c.kind == Target::Kind::kAddress) {
      // The address is held as a number, so it is turned into decimal text to compare with the
      // table.
      EXPECT_EQ(std::to_string(target.address), c.value);
    } else if (c.kind != Target::Kind::kLongAddress) {
      // This compares the converted text, capitals and Latin-1 included, with any prefix removed.
      // Long addresses are left out, as the table checks only their kind.
      EXPECT_EQ(target.text, c.value);
    }
  }
  Target target;
  std::string why;
  ASSERT_TRUE(ParseTarget("3F0501AABB", target, why));
  // The digits fill the five bytes from left to right, two to a byte: 3F goes to byte 0 and BB to
  // byte 4. Checking both ends would show a reversed order. 3F is also the highest first byte
  // accepted.
  EXPECT_EQ(target.longAddress[0], 0x3F);
  EXPECT_EQ(target.longAddress[4], 0xBB);
}

}  // namespace
}  // namespace hart::ctl
