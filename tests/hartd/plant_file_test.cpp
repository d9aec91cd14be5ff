// The plant file: what a good one gives, and every kind of mistake refused
// with its line and what is wrong, as hartd says it at start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "hartd/options.h"
#include "hartd/plant.h"
#include "tests/support/temp_dir.h"

namespace hart::hartd {
namespace {

// One text sets keys at plant, port and instrument level, so the checks below show which level
// wins as well as how each value is parsed. The first port leans on the plant's values, the second
// overrides them, and the third gives nothing but its name.
TEST(PlantFile, AGoodFileGivesPortsInstrumentsBrokerAndWeb) {
  const char* text = R"(# the north works
collector = "north-1"
site = "north"
interval = 10
reply_timeout_ms = 2000

[[port]]
port = "hartip://10.0.0.5/0/3"
instrument = [
  { tag = "PT-101", interval = 1 },
  { address = 1 },
]

[[port]]
port = "/dev/ttyUSB0"
site = "south"
timing = "b"
interval = 2.5

  [[port.instrument]]
  long_tag = "Reactor inlet pressure"

  [[port.instrument]]
  long_address = "2605010203"

[[port]]
port = "sim"

[mqtt]
broker = "mqtts://broker.plant:8884"
prefix = "plant/hart"
qos = 2
queue = 500
credentials = "/etc/hartmaster/mqtt.credentials"
ca_file = "/etc/hartmaster/ca.pem"

[web]
listen = "[::1]:0"
source = "broker"
live_clients = 3
)";
  Plant plant;
  std::string error;
  // A fatal check, as is the one on the number of ports: the references and indexes below would
  // reach past the end of an empty or short list if reading had failed.
  ASSERT_TRUE(ReadPlantText(text, "plant.toml", plant, error)) << error;
  EXPECT_EQ(plant.collector, "north-1");
  ASSERT_EQ(plant.ports.size(), 3u);

  const PlantPort& net = plant.ports[0];
  EXPECT_EQ(net.name.kind, ctl::PortName::Kind::kHartIp);
  // The path /0/3 after the host is what sets this. Both numbers are needed: the table of mistakes
  // below has a name ending in /0 alone, and that is refused.
  EXPECT_TRUE(net.name.hartIp.subDevices);
  EXPECT_EQ(net.site, "north");
  // The port has no time-out of its own, so the plant's 2000 comes down to it, as the site "north"
  // does.
  EXPECT_EQ(net.replyTimeoutMs, 2000u);
  // Compared by address, not by content: a port points at one of the shared timing constants.
  // Without a timing key it is build A's; the next port's timing = "b" selects the other.
  EXPECT_EQ(net.lineBehaviour, &kBuildALine);
  ASSERT_EQ(net.instruments.size(), 2u);
  EXPECT_EQ(net.instruments[0].target.kind, ctl::Target::Kind::kTag);
  EXPECT_EQ(net.instruments[0].target.text, "PT-101");
  // The name as the file gives it is kept beside the parsed form. For a tag the two are equal
  // here; for the address below, the number 1 is also kept as the text "1".
  EXPECT_EQ(net.instruments[0].target.written, "PT-101");
  // The nearest interval wins: the instrument's own, then its port's, then the plant's. This one
  // has its own 1, although the plant says 10.
  EXPECT_EQ(net.instruments[0].intervalS, 1.0);
  EXPECT_EQ(net.instruments[0].line, 10);
  EXPECT_EQ(net.instruments[1].target.kind, ctl::Target::Kind::kAddress);
  EXPECT_EQ(net.instruments[1].target.address, 1);
  EXPECT_EQ(net.instruments[1].target.written, "1");
  EXPECT_EQ(net.instruments[1].intervalS, 10.0);  // the plant's

  const PlantPort& line = plant.ports[1];
  EXPECT_EQ(line.name.kind, ctl::PortName::Kind::kSerial);
  EXPECT_EQ(line.site, "south");
  EXPECT_EQ(line.lineBehaviour, &kBuildBLine);
  // These two come from [[port.instrument]] tables, where the first port used an inline array.
  // Both spellings must fill the same list, in file order.
  ASSERT_EQ(line.instruments.size(), 2u);
  EXPECT_EQ(line.instruments[0].target.kind, ctl::Target::Kind::kLongTag);
  EXPECT_EQ(line.instruments[0].intervalS, 2.5);  // the port's
  EXPECT_EQ(line.instruments[1].target.kind, ctl::Target::Kind::kLongAddress);
  // The ten hex digits become bytes with the first pair in front: "26" of "2605010203" is byte 0.
  EXPECT_EQ(line.instruments[1].target.longAddress[0], 0x26);

  // No instrument listed: those found at polling addresses 0 to 15.
  EXPECT_EQ(plant.ports[2].name.kind, ctl::PortName::Kind::kSimulated);
  EXPECT_TRUE(plant.ports[2].instruments.empty());

  EXPECT_TRUE(plant.broker.enabled);
  // Comes from the mqtts scheme; no separate key in [mqtt] asks for it.
  EXPECT_TRUE(plant.broker.tls);
  EXPECT_EQ(plant.broker.host, "broker.plant");
  EXPECT_EQ(plant.broker.port, 8884);
  EXPECT_EQ(plant.broker.prefix, "plant/hart");
  EXPECT_EQ(plant.broker.qos, 2);
  EXPECT_EQ(plant.broker.queueLimit, 500u);
  // The test creates neither this file nor the CA file, so reading the text has to keep the paths
  // without needing the files to be there.
  EXPECT_EQ(plant.broker.credentialsFile, "/etc/hartmaster/mqtt.credentials");
  EXPECT_EQ(plant.broker.caFile, "/etc/hartmaster/ca.pem");
  // The brackets of "[::1]:0" only part the IPv6 address from the port number and are not kept in
  // the host. Port 0 is accepted as a value, not taken for a missing one.
  EXPECT_EQ(plant.web.host, "::1");
  EXPECT_EQ(plant.web.port, 0);
  // Accepted because this plant has a broker in [mqtt]; the same line without one is among the
  // mistakes below.
  EXPECT_EQ(plant.web.source, WebSettings::Source::kBroker);
  EXPECT_EQ(plant.web.liveClients, 3u);
}

TEST(PlantFile, TheSmallestFileIsOnePortWithTheDefaults) {
  Plant plant;
  std::string error;
  ASSERT_TRUE(ReadPlantText("[[port]]\nport = \"sim\"\n", "p.toml", plant, error)) << error;
  // Both collector and site fall back to this machine's name, so the expected value is asked for
  // at run time and the test holds on any host.
  EXPECT_EQ(plant.collector, HostName());
  ASSERT_EQ(plant.ports.size(), 1u);
  EXPECT_EQ(plant.ports[0].site, HostName());
  EXPECT_EQ(plant.ports[0].intervalS, 1.0);
  EXPECT_EQ(plant.ports[0].replyTimeoutMs, 3000u);
  // The two optional tables differ when left out: no [mqtt] means no broker, while no [web] still
  // gives a web view, on the loopback address.
  EXPECT_FALSE(plant.broker.enabled);
  EXPECT_TRUE(plant.web.enabled);
  EXPECT_EQ(plant.web.host, "127.0.0.1");
  EXPECT_EQ(plant.web.port, 8094);
}

// Table-driven: each case is a whole plant text with one mistake, and the message it must give. A
// new rule for the plant file needs only a new row.
TEST(PlantFile, EveryMistakeIsRefusedWithItsLine) {
  const std::string port = "[[port]]\nport = \"sim\"\n";
  const struct {
    const char* name;
    std::string text;
    // The whole message, or only its start when it ends in a space. A bad value is reported at its
    // key's line, a missing key or a duplicate at the line of its table or entry, and a file
    // without ports has no line to name.
    std::string error;
  } cases[] = {
      {"syntax", "[[port]\nport = \"sim\"\n", "plant.toml:1: "},
      {"unknown key at the top", "intervall = 3\n" + port,
       "plant.toml:1: unknown key \"intervall\""},
      {"unknown key in a port", port + "speed = 1200\n",
       "plant.toml:3: unknown key \"speed\" in [[port]]"},
      {"unknown key in an instrument", port + "instrument = [ { tag = \"A\", colour = 1 } ]\n",
       "plant.toml:3: unknown key \"colour\" in an instrument"},
      {"unknown key in [mqtt]", port + "[mqtt]\nbroker = \"mqtt://b\"\npassword = \"x\"\n",
       "plant.toml:5: unknown key \"password\" in [mqtt]"},
      {"interval of the wrong type", "interval = \"10\"\n" + port,
       "plant.toml:1: interval: a positive number of seconds, at most a day, not a string"},
      {"interval out of range", port + "interval = 0\n",
       "plant.toml:3: interval: a positive number of seconds, at most a day, not 0"},
      {"interval longer than a day", port + "instrument = [ { address = 0, interval = 90000 } ]\n",
       "plant.toml:3: interval: a positive number of seconds, at most a day, not 90000"},
      {"timing", port + "timing = \"c\"\n",
       "plant.toml:3: timing: \"a\" (as hartmenu-a) or \"b\" (as hartmenu-b), not \"c\""},
      {"reply time-out", port + "reply_timeout_ms = 50\n",
       "plant.toml:3: reply_timeout_ms: milliseconds, 100 to 60000, not 50"},
      {"a port with no name", "[[port]]\nsite = \"x\"\n",
       "plant.toml:1: [[port]] needs port = \"...\": a serial device, sim, or "
       "hartip://HOST[:PORT]"},
      {"a HART-IP name that does not parse", "[[port]]\nport = \"hartip://10.0.0.5/0\"\n",
       "plant.toml:2: port \"hartip://10.0.0.5/0\": "},
      {"port as a string", "port = \"sim\"\n",
       "plant.toml:1: port: [[port]] tables, one for each port, not a string"},
      {"no port", "site = \"north\"\n",
       "plant.toml: no port: name each with a [[port]] table and port = \"...\""},
      {"an instrument with no name", port + "instrument = [ { interval = 2 } ]\n",
       "plant.toml:3: an instrument is named by address, tag, long_tag or long_address: none "
       "is given"},
      {"an instrument with two names", port + "instrument = [ { address = 1, tag = \"A\" } ]\n",
       "plant.toml:3: an instrument is named by one of address, tag, long_tag and "
       "long_address, not by both address and tag"},
      {"address out of range", port + "instrument = [ { address = 64 } ]\n",
       "plant.toml:3: address: a polling address 0 to 63, not 64"},
      {"address of the wrong type", port + "instrument = [ { address = \"1\" } ]\n",
       "plant.toml:3: address: a polling address 0 to 63, not a string"},
      {"a tag too long", port + "instrument = [ { tag = \"PT-101-EXTRA\" } ]\n",
       "plant.toml:3: tag \"PT-101-EXTRA\": a tag is one to eight characters"},
      {"a long address", port + "instrument = [ { long_address = \"ff01020304\" } ]\n",
       "plant.toml:3: long_address \"ff01020304\": the first byte of a long address is 00 to "
       "3f"},
      {"the same instrument twice",
       port + "[[port.instrument]]\ntag = \"PT-101\"\n" + "[[port.instrument]]\ntag = \"pt-101\"\n",
       "plant.toml:5: the instrument at tag \"PT-101\" is on port \"sim\" twice (line 3)"},
      {"the same port twice", port + port,
       "plant.toml:3: port \"sim\" is in the plant twice (line 1)"},
      {"a broker address", port + "[mqtt]\nbroker = \"http://broker\"\n",
       "plant.toml:4: broker \"http://broker\": mqtt://HOST[:PORT] or mqtts://HOST[:PORT] "
       "(TLS)"},
      {"a password in the broker address", port + "[mqtt]\nbroker = \"mqtt://u:p@broker\"\n",
       "plant.toml:4: broker \"mqtt://u:p@broker\": no user or password in the address: they "
       "go in a credentials file"},
      {"[mqtt] without a broker", port + "[mqtt]\nqos = 1\n",
       "plant.toml:3: [mqtt] needs broker = \"mqtt://HOST[:PORT]\""},
      {"qos", port + "[mqtt]\nbroker = \"mqtt://b\"\nqos = 3\n",
       "plant.toml:5: qos: 0, 1 or 2, not 3"},
      {"queue", port + "[mqtt]\nbroker = \"mqtt://b\"\nqueue = 0\n",
       "plant.toml:5: queue: readings held while the broker is away, 1 to 10000000, not 0"},
      {"prefix", port + "[mqtt]\nbroker = \"mqtt://b\"\nprefix = \"hart/#\"\n",
       "plant.toml:5: prefix \"hart/#\": no +, # or control characters"},
      {"listen", port + "[web]\nlisten = \"localhost:99999\"\n",
       "plant.toml:4: listen \"localhost:99999\": [ADDR:]PORT (the port number must be 0 "
       "to 65535: 99999)"},
      {"the broker view without a broker", port + "[web]\nsource = \"broker\"\n",
       "plant.toml:4: source = \"broker\" needs a broker in [mqtt]"},
      {"a site name with a line end", "site = \"a\\nb\"\n" + port,
       "plant.toml:1: site: no control characters"},
      {"allow_insecure not a flag", "allow_insecure = 1\n" + port,
       "plant.toml:1: allow_insecure: true or false, not a whole number"},
      {"an empty key file", port + "psk_file = \"\"\n", "plant.toml:3: psk_file: a file's path"},
  };
  // Plant and error are made anew for each case, so nothing left by one refusal can make the next
  // one pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plant plant;
    std::string error;
    // Not a fatal check: the remaining cases still run after a failure, and the trace names the
    // one that failed.
    EXPECT_FALSE(ReadPlantText(c.text, "plant.toml", plant, error));
    // A case that names only the start of the message: the rest is the
    // parser's or the port name's own words.
    if (c.error.back() == ' ') {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
      // The start alone is not enough: something must follow it to say what is wrong.
      EXPECT_GT(error.size(), c.error.size());
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(PlantFile, AFileThatCannotBeReadSaysSo) {
  test::TempDir dir("hartd_plant");
  ASSERT_TRUE(dir.Made());
  Plant plant;
  std::string error;
  // The system's own reason ends the message, after the path that was tried.
  EXPECT_FALSE(ReadPlantFile(dir.File("missing.toml"), plant, error));
  EXPECT_EQ(error, "cannot read the plant file " + dir.File("missing.toml") +
                       ": No such file or directory");
  // A directory exists and so gets past the check for a missing file; it is refused for its type,
  // with a different message.
  EXPECT_FALSE(ReadPlantFile(dir.Path(), plant, error));
  EXPECT_EQ(error, "cannot read the plant file " + dir.Path() + ": not a regular file");
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before it is read on the next line.
  std::ofstream(dir.File("good.toml")) << "[[port]]\nport = \"sim\"\n";
  EXPECT_TRUE(ReadPlantFile(dir.File("good.toml"), plant, error)) << error;
}

// Each HART-IP port's key file (the plant's, or its own) becomes the
// settings of its secure sessions; a key file others may read is refused.
TEST(PlantFile, KeyFilesGiveTheHartIpPortsTheirSecureSessions) {
  test::TempDir dir("hartd_plant");
  ASSERT_TRUE(dir.Made());
  const std::string key = dir.File("plant.psk");
  std::ofstream(key) << "plant:00112233445566778899aabbccddeeff\n";
  // The mode is set explicitly because a new file's mode depends on the umask, and a key file that
  // others can read is refused, as the end of this test shows.
  chmod(key.c_str(), 0600);
  // In TOML a key belongs to the table header above it, so psk_file has to come before the first
  // [[port]] to be the plant's. allow_insecure stands under the first port and holds for that one
  // alone.
  const std::string text = "psk_file = \"" + key +
                           "\"\n"
                           "[[port]]\nport = \"hartip://10.0.0.5\"\nallow_insecure = true\n"
                           "[[port]]\nport = \"hartip+udp://10.0.0.6\"\n"
                           "[[port]]\nport = \"sim\"\n";
  Plant plant;
  std::string error;
  ASSERT_TRUE(ReadPlantText(text, "plant.toml", plant, error)) << error;
  // A second step after reading the text: it opens the key files that the plant names and fills in
  // secureSessions for its ports.
  ASSERT_TRUE(LoadPortKeys(plant, error)) << error;
  ASSERT_EQ(plant.ports.size(), 3u);
  EXPECT_NE(plant.ports[0].secureSessions.tls, nullptr);
  EXPECT_TRUE(plant.ports[0].secureSessions.allowInsecure);
  EXPECT_NE(plant.ports[1].secureSessions.dtls, nullptr);
  EXPECT_FALSE(plant.ports[1].secureSessions.allowInsecure);
  // One key file, one set of settings for every port that names it.
  EXPECT_EQ(plant.ports[0].secureSessions.tls, plant.ports[1].secureSessions.tls);
  // The plant's key file reaches HART-IP ports only; the simulated port gets no settings from it.
  EXPECT_EQ(plant.ports[2].secureSessions.tls, nullptr);

  chmod(key.c_str(), 0644);
  // The same text still reads well with the file's mode now 0644, since only LoadPortKeys looks at
  // the key file. The refusal must therefore come from the next call.
  ASSERT_TRUE(ReadPlantText(text, "plant.toml", plant, error)) << error;
  EXPECT_FALSE(LoadPortKeys(plant, error));
  EXPECT_NE(error.find("readable by others (mode 0644)"), std::string::npos) << error;
}

}  // namespace
}  // namespace hart::hartd
