// The plant a collector reads: its ports, the instruments on each and how
// often each is read, the broker it publishes into and its web view. It
// comes from a plant file, written by hand in TOML, or from the command
// line (--port and targets, as hartctl watch takes them).
//
//   collector = "north-1"            # names this collector (host name)
//   site = "north"                   # the ports' site (the collector's name)
//   interval = 10                    # seconds between readings (1)
//   timing = "a"                     # modem line timing, a or b (a)
//   reply_timeout_ms = 3000          # HART-IP answer time-out (3000)
//   psk_file = "/etc/hartmaster/plant.psk"  # secure HART-IP sessions
//                                    # (none: HARTIP_PSK, else in the clear)
//   allow_insecure = false           # a server without them in the clear
//
//   [[port]]
//   port = "hartip://10.0.0.5"       # as hartctl --port names it
//   site = "north"                   # each of the seven keys above but
//   interval = 5                     # collector may be given per port
//   instrument = [
//     { tag = "PT-101", interval = 1 },   # one of address, tag,
//     { address = 1 },                    # long_tag, long_address
//   ]                                     # none: those found at 0-15
//
//   [mqtt]
//   broker = "mqtt://127.0.0.1:1883"     # or mqtts://HOST[:PORT]
//   prefix = "hart"  qos = 1  queue = 10000
//   credentials = "/etc/hartmaster/mqtt.credentials"
//   ca_file = "/etc/ssl/certs/plant-ca.pem"
//
//   [web]
//   listen = "127.0.0.1:8094"        # [ADDR:]PORT, or "off"
//   source = "local"                 # or "broker": the whole plant
//   live_clients = 8
//
// Every mistake is refused with where it is: "plant.toml:12: what".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hartctl/options.h"
#include "link/line/behaviour.h"
#include "link/line/transact.h"

namespace hart::hartd {

// Seconds between two readings of an instrument: as hartctl watch takes them.
inline constexpr double kDefaultIntervalS = 1.0;
inline constexpr double kLongestIntervalS = 86'400;

struct PlantInstrument {
  // target.written is the instrument as the plant names it ("PT-101", "1"):
  // the `target` of its records and the last level of its topic.
  ctl::Target target;
  double intervalS = kDefaultIntervalS;
  int line = 0;  // in the plant file; 0 from the command line
};

struct PlantPort {
  ctl::PortName name;
  std::string site;
  // How its modem line behaves: as hartmenu-a (the default) or hartmenu-b.
  const LineBehaviour* lineBehaviour = &kBuildALine;
  uint32_t replyTimeoutMs = 3000;
  // Secure HART-IP sessions: the key file (""): the key of the
  // environment, if any), whether a server without them may be used in
  // the clear, and the sessions' settings made from the key once the plant
  // is read (LoadPortKeys).
  std::string pskFile;
  bool allowInsecure = false;
  HartIpOptions secureSessions;
  // For the instruments found on the port, when none are listed.
  double intervalS = kDefaultIntervalS;
  // None: the instruments that answer at polling addresses 0 to 15.
  std::vector<PlantInstrument> instruments;
  int line = 0;
};

struct BrokerSettings {
  bool enabled = false;
  std::string url;  // as written, for messages
  std::string host;
  uint16_t port = 1883;
  bool tls = false;
  std::string caFile;           // "": the system's certificate store
  std::string credentialsFile;  // "": no user name
  std::string prefix = "hart";
  int qos = 1;
  size_t queueLimit = 10'000;
};

inline constexpr size_t kMostQueued = 10'000'000;

struct WebSettings {
  bool enabled = true;
  std::string host = "127.0.0.1";
  uint16_t port = 8094;
  enum class Source { kLocal, kBroker };
  Source source = Source::kLocal;
  size_t liveClients = 8;
};

inline constexpr size_t kMostLiveClients = 256;

struct Plant {
  std::string collector;
  std::vector<PlantPort> ports;
  BrokerSettings broker;
  WebSettings web;
};

// Reads the plant file `path` into `plant`. False, with the mistake as
// "FILE:LINE: what" (FILE as given), when it is not a plant file.
bool ReadPlantFile(const std::string& path, Plant& plant, std::string& error);
// The same for the text of a file named `name`.
bool ReadPlantText(std::string_view text, const std::string& name, Plant& plant,
                   std::string& error);

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (1883 and 8883 unless given);
// HOST a name, an IPv4 address or an IPv6 address in brackets. A user or
// password in it is refused: they belong in a credentials file.
bool ParseBrokerUrl(const std::string& url, BrokerSettings& broker, std::string& whyNot);
// [ADDR:]PORT for the web view (ADDR 127.0.0.1 unless given; [::1]:PORT for
// IPv6), or "off".
bool ParseListen(const std::string& text, WebSettings& web, std::string& whyNot);
// A topic prefix: one or more levels, no + or #, not beginning with $ or /.
bool CheckTopicPrefix(const std::string& prefix, std::string& whyNot);

// The machine's host name: the default name of a collector and its site.
std::string HostName();

// Checks what holds across the plant, however it was given: each port once,
// each instrument once on its port. False with the message (FILE:LINE: from
// a plant file, when `file` is not empty).
bool CheckPlant(const Plant& plant, const std::string& file, std::string& error);

}  // namespace hart::hartd
