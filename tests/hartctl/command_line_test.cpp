// Bad input: every kind of mistake on the command line is a usage error
// with a message that says what was wrong, status 2, before any port is
// opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hartctl/options.h"
#include "tests/hartctl/hartctl_rig.h"

namespace hart::ctl {
namespace {

// Each case runs a whole command line through its own rig and looks at the exit status, the error
// text, the count of opened ports and the normal output.
TEST(CommandLineTest, EveryMistakeIsSaidAndNoPortIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Several cases sit right on a limit: 64 is one above the last polling address, 254 one above
  // the last command, 33 letters one above a long tag, and 122 hexadecimal digits are 61 bytes
  // where 60 are allowed. The euro sign is valid UTF-8 but has no place in Latin-1. Its literal is
  // split because the digits 101 would otherwise be read as part of the last hex escape. The
  // escape character in TAG\x1b[2J must come back as the visible text \x1b, so that it can't act
  // on the terminal.
  const Case cases[] = {
      {{"scan"},
       "name the port with --port: a serial device such as /dev/ttyUSB0, sim for the "
       "simulated loop, or hartip://HOST"},
      {{"--port", "sim"}, "a COMMAND is needed: scan, info, read, watch, cmd, io or listen"},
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
      {{"--port", "hartip://127.0.0.1", "listen"},
       "listen hears a modem line (a serial port or sim); hartip://127.0.0.1 is a HART-IP "
       "server"},
      {{"--port", "sim", "--reply-timeout", "5", "scan"}, "bad value for --reply-timeout: \"5\""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // A new rig for each case keeps the count of opened ports from carrying over.
    testing::HartctlRig rig;
    const testing::Outcome o = rig.Run(c.args);
    EXPECT_EQ(o.status, 2);
    // The message names what was wrong; a HART-IP URL's own words follow.
    EXPECT_EQ(o.err.substr(0, ("hartctl: " + c.message).size()), "hartctl: " + c.message);
    // The simulated loop counts as a port too, so the mistake has to be found before even sim is
    // opened.
    EXPECT_EQ(rig.opens, 0);
    // Nothing may reach the normal output, where a program reading JSON or CSV would take it for
    // data.
    EXPECT_EQ(o.out, "");
  }
}

// How each kind of target reads.
TEST(CommandLineTest, TargetsReadAsTheKindTheyAre) {
  struct Case {
    const char* text;
    Target::Kind kind;
    // Long addresses leave it empty, since the loop doesn't compare them.
    const char* value;  // the tag, or the address in decimal
  };
  // Without a prefix the form decides: a number from 0 to 63 is an address and ten hexadecimal
  // digits are a long address, though both could be tags. A prefix overrides this, so tag=12 is a
  // tag and long-tag=PT-101 a long tag. A tag is put in upper case, pt-101 becoming PT-101, while
  // a long tag keeps its case. The name with the umlaut has 8 characters but still reads as a long
  // tag, and its two UTF-8 bytes C3 BC become the single byte FC.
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
    // On a failure the parser's own reason is printed, and the checks below don't run on a target
    // that was never filled in.
    ASSERT_TRUE(ParseTarget(c.text, target, why)) << why;
    EXPECT_EQ(target.kind, c.kind);
    // The kind tells which field of the target holds the value: the number for an address, the
    // text for both sorts of tag.
    if (c.kind == Target::Kind::kAddress) {
      EXPECT_EQ(std::to_string(target.address), c.value);
    } else if (c.kind != Target::Kind::kLongAddress) {
      // The text is compared after conversion, in the Latin-1 bytes that a device would hold.
      EXPECT_EQ(target.text, c.value);
    }
  }
  Target target;
  std::string why;
  // The digits are taken in pairs, 3F 05 01 AA BB, in the order typed. 3F is the highest first
  // byte allowed, and it is stored without any of the upper address bits added.
  ASSERT_TRUE(ParseTarget("3F0501AABB", target, why));
  EXPECT_EQ(target.longAddress[0], 0x3F);
  EXPECT_EQ(target.longAddress[4], 0xBB);
}

}  // namespace
}  // namespace hart::ctl
