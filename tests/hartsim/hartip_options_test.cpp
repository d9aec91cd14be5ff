// hartsim's HART-IP options: the endpoint of --hartip, the server's bounds,
// and the options that only go with it or only without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hartsim/options.h"

namespace hart::sim {
namespace {

// Puts a program name in front, as argv[0] is in a real command line, so a case lists its options
// alone. The array ends at the last argument with no null pointer after it, unlike the argv of
// main, so the parser has to stop by the count.
cli::ParseResult Parse(std::vector<const char*> args, HartsimOptions& options) {
  args.insert(args.begin(), "hartsim");
  return ParseHartsimOptions(static_cast<int>(args.size()), args.data(), options);
}

TEST(HartsimHartIpOptionsTest, Endpoints) {
  // For a rejected text, address and port are fillers that are not compared.
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  };
  const Case cases[] = {
      {"5094", true, "127.0.0.1", 5094},
      {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:5094", true, "0.0.0.0", 5094},
      {"localhost:20004", true, "localhost", 20004},
      {"[::1]:0", true, "::1", 0},
      {"[fe80::1%lo]:7", true, "fe80::1%lo", 7},
      {"65535", true, "127.0.0.1", 65535},
      {"65536", false, "", 0},
      {"::1:5094", false, "", 0},  // IPv6 without brackets
      {"[::1]", false, "", 0},     // no port
      {"[::1]5094", false, "", 0},
      {"[10.0.0.1]:5094", false, "", 0},  // brackets are for IPv6
      {":5094", false, "", 0},
      {"host:", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:0x10", false, "", 0},
      {"a b:1", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string address = "127.0.0.1";
    uint16_t port = 1;
    EXPECT_EQ(ParseHartIpEndpoint(c.text, address, port), c.ok);
    // What a rejected text leaves in the two outputs is not pinned down.
    if (!c.ok) continue;
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(port, c.port);
  }
}

TEST(HartsimHartIpOptionsTest, ServerBoundsAndTheLoopsOptions) {
  HartsimOptions options;
  const cli::ParseResult result =
      Parse({"--hartip", "[::1]:5094", "--io-system", "--delayed-responses", "3", "--sessions", "4",
             "--min-inactivity-ms", "500", "--max-inactivity-ms", "9000", "--default-loop",
             "--spoil-reply", "13", "--turnaround-ms", "40"},
            options);
  ASSERT_EQ(result.outcome, cli::ParseOutcome::kRun) << result.error;
  EXPECT_TRUE(options.hartip);
  const HartIpServerOptions& s = options.hartipServer;
  // The brackets only separate the address from the port and are not kept.
  EXPECT_EQ(s.address, "::1");
  EXPECT_EQ(s.port, 5094);
  EXPECT_TRUE(s.ioSystem);
  EXPECT_EQ(s.delayedResponses, 3u);
  EXPECT_EQ(s.maxSessions, 4u);
  EXPECT_EQ(s.minInactivityMs, 500u);
  EXPECT_EQ(s.maxInactivityMs, 9000u);
  EXPECT_EQ(s.spoilCommand, 13);
  ASSERT_EQ(options.instruments.size(), 2u);
  // Milliseconds on the command line, microseconds in the configuration: 40 becomes 40,000.
  EXPECT_EQ(options.instruments[0].turnaroundUs, 40'000u);

  // Without --hartip hartsim stays a line, with the server's defaults
  // untouched.
  ASSERT_EQ(Parse({}, options).outcome, cli::ParseOutcome::kRun);
  // The same object went through both parses, so true here or 4 sessions below would mean that
  // values of the first parse had leaked into the second.
  EXPECT_FALSE(options.hartip);
  EXPECT_EQ(options.hartipServer.maxSessions, 16u);
}

TEST(HartsimHartIpOptionsTest, OptionsThatDoNotGoTogether) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // Rows about a missing partner option supply everything else, so one rule is broken at a time.
  // With --keep-exclusive ahead of --hartip, the conflict can be known only after later arguments
  // are read.
  const Case cases[] = {
      {{"--io-system"}, "option --io-system needs --hartip"},
      {{"--sessions", "3"}, "option --sessions needs --hartip"},
      {{"--hartip", "0", "--device", "/dev/ttyS0"}, "option --device cannot be used with --hartip"},
      {{"--keep-exclusive", "--hartip", "0"},
       "option --keep-exclusive cannot be used with --hartip"},
      {{"--hartip", "0", "--delayed-responses", "2"},
       "option --delayed-responses needs --io-system"},
      {{"--hartip", "0", "--min-inactivity-ms", "5000", "--max-inactivity-ms", "4000"},
       "option --min-inactivity-ms is above --max-inactivity-ms"},
      {{"--hartip", "0", "--sessions", "0"}, "bad value for --sessions: \"0\""},
      {{"--hartip", "::1:80"}, "bad value for --hartip: \"::1:80\""},
      {{"--psk-file", "keys.psk"}, "option --psk-file needs --hartip"},
      {{"--hartip", "0", "--allow-insecure"}, "option --allow-insecure needs --psk-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Fresh for each row, so no earlier row can supply an option.
    HartsimOptions options;
    const cli::ParseResult result = Parse(c.args, options);
    EXPECT_EQ(result.outcome, cli::ParseOutcome::kUsageError);
    // The full text is compared, so rewording a message means changing its row too.
    EXPECT_EQ(result.error, c.error);
  }
}

}  // namespace
}  // namespace hart::sim
