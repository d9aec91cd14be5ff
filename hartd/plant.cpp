/*
 * Turns the text of a TOML plant file into a Plant, or into one message that says where the
 * mistake is. ReadPlantFile loads the text, ReadPlantText parses it, and ReadPlant walks the
 * tables from the top down, handing settings from plant to port to instrument. The small readers
 * return nothing for an absent key and throw a Mistake for a wrong one, which ReadPlantText
 * catches and turns into the message. CheckPlant then looks for ports and instruments named twice.
 * The checks of broker URL, listen address and topic prefix return false instead of throwing,
 * because the command line uses them too.
 */
#include "hartd/plant.h"

#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "hartctl/text.h"
#include "link/hartip/transport.h"
#include "options/option_table.h"
#include "platform/net_address.h"

namespace hart::hartd {
namespace {

// A mistake found in the plant, at a line of its file.
struct Mistake {
  // Counted from 1, as toml++ counts lines.
  int line;
  std::string what;
};

// Lets a reader deep in the tables stop the whole read without passing errors upwards. Mistake
// does not derive from std::exception, so only ReadPlantText's own handler catches it; call the
// readers inside that try. Because this never returns, Timing can end with it and no return
// statement.
[[noreturn]] void Refuse(int line, std::string what) { throw Mistake{line, std::move(what)}; }

// The line where the value starts, or the header of a table.
int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// The article is part of each phrase because callers append it after "not": `qos: 0, 1 or 2, not a
// string`.
const char* TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "a whole number";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Text as a message quotes it: escaped, in quotes, cut.
std::string Quote(std::string_view text) { return cli::Quoted(ctl::EscapeText(text)); }

// The keys a table may hold; any other is refused where it stands.
void AllowOnly(const toml::table& table, std::initializer_list<const char*> keys,
               const std::string& where) {
  for (auto&& [key, node] : table) {
    bool known = false;
    for (const char* k : keys) known = known || key.str() == k;
    if (!known) {
      Refuse(static_cast<int>(key.source().begin.line),
             "unknown key " + Quote(key.str()) + (where.empty() ? "" : " in " + where));
    }
    (void)node;
  }
}

// Absent and empty are different answers: a missing key gives nothing, key = "" gives an empty
// string. Callers that cannot use an empty text must refuse it themselves.
std::optional<std::string> String(const toml::table& table, const char* key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_string()) {
    Refuse(LineOf(*node), std::string(key) + ": a string, not " + TypeName(*node));
  }
  return node->as_string()->get();
}

// Takes only a TOML boolean; 1 or "true" in quotes is refused. An absent key gives nothing, so a
// port can tell false from not said.
std::optional<bool> Flag(const toml::table& table, const char* key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_boolean()) {
    Refuse(LineOf(*node), std::string(key) + ": true or false, not " + TypeName(*node));
  }
  return node->as_boolean()->get();
}

// A name that stands in a topic and the page: not empty, one line.
std::optional<std::string> Name(const toml::table& table, const char* key) {
  std::optional<std::string> name = String(table, key);
  if (!name) return name;
  // The length is in bytes of UTF-8, so a letter such as é counts as two.
  if (name->empty() || name->size() > 64) {
    Refuse(LineOf(*table.get(key)), std::string(key) + ": one to 64 characters");
  }
  for (char c : *name) {
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative,
    // below 0x20, and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      Refuse(LineOf(*table.get(key)), std::string(key) + ": no control characters");
    }
  }
  return name;
}

// Both bounds are allowed values. `what` is the middle of the message: qos = 3 gives "qos: 0, 1 or
// 2, not 3". The comparison is made in 64 bits, before callers narrow the result, so a huge number
// cannot wrap into the range. A value written 5.0 is a floating-point number in TOML and is
// refused.
std::optional<int64_t> Whole(const toml::table& table, const char* key, int64_t low, int64_t high,
                             const std::string& what) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_integer()) {
    Refuse(LineOf(*node), std::string(key) + ": " + what + ", not " + TypeName(*node));
  }
  const int64_t value = node->as_integer()->get();
  if (value < low || value > high) {
    Refuse(LineOf(*node), std::string(key) + ": " + what + ", not " + std::to_string(value));
  }
  return value;
}

// Accepts both 2 and 2.5, which TOML gives different types.
std::optional<double> Seconds(const toml::table& table, const char* key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const char* what = "a positive number of seconds, at most a day";
  double value = 0;
  if (node->is_integer()) {
    value = static_cast<double>(node->as_integer()->get());
  } else if (node->is_floating_point()) {
    value = node->as_floating_point()->get();
  } else {
    Refuse(LineOf(*node), std::string(key) + ": " + what + ", not " + TypeName(*node));
  }
  // TOML can write inf and nan, so both are ruled out before the range is compared.
  if (!std::isfinite(value) || !(value > 0) || value > kLongestIntervalS) {
    // A stream prints the number briefly, -0.5 as "-0.5", where std::to_string would give
    // "-0.500000".
    std::ostringstream shown;
    shown << value;
    Refuse(LineOf(*node), std::string(key) + ": " + what + ", not " + shown.str());
  }
  return value;
}

// The optional says whether the key is there; the pointer in it leads to a shared behaviour that
// nobody here frees. The spellings are those --timing takes.
std::optional<const LineBehaviour*> Timing(const toml::table& table) {
  const std::optional<std::string> text = String(table, "timing");
  if (!text) return std::nullopt;
  if (*text == "a" || *text == "A") return &kBuildALine;
  if (*text == "b" || *text == "B") return &kBuildBLine;
  Refuse(LineOf(*table.get("timing")),
         "timing: \"a\" (as hartmenu-a) or \"b\" (as hartmenu-b), not " + Quote(*text));
}

// The value is held to its limits in 64 bits before it is narrowed here.
std::optional<uint32_t> ReplyTimeout(const toml::table& table) {
  const std::optional<int64_t> ms =
      Whole(table, "reply_timeout_ms", kMinReplyTimeoutMs, kMaxReplyTimeoutMs,
            "milliseconds, " + std::to_string(kMinReplyTimeoutMs) + " to " +
                std::to_string(kMaxReplyTimeoutMs));
  if (!ms) return std::nullopt;
  return static_cast<uint32_t>(*ms);
}

// What the plant's top level gives every port that does not say otherwise.
struct PortDefaults {
  // Has no default of its own: ReadPlant puts the collector's name here before it reads the site
  // key.
  std::string site;
  double intervalS = kDefaultIntervalS;
  const LineBehaviour* lineBehaviour = &kBuildALine;
  // The same default PlantOfOptions uses for --port without --reply-timeout.
  uint32_t replyTimeoutMs = HartIpOptions{}.replyTimeoutMs;
  std::string pskFile;
  bool allowInsecure = false;
};

// Used at two levels: on the plant's top table, then on each port's table over a copy of the
// result. Only keys that are present replace anything: with interval = 5 at the top and interval =
// 2 in one port, that port gets 2 and the others keep 5.
void ReadDefaults(const toml::table& table, PortDefaults& d) {
  if (auto site = Name(table, "site")) d.site = *site;
  if (auto interval = Seconds(table, "interval")) d.intervalS = *interval;
  if (auto behaviour = Timing(table)) d.lineBehaviour = *behaviour;
  if (auto ms = ReplyTimeout(table)) d.replyTimeoutMs = *ms;
  if (auto file = String(table, "psk_file")) {
    // An empty path must not get through: LoadPortKeys takes an empty pskFile to mean that the
    // environment's key is wanted.
    if (file->empty()) Refuse(LineOf(*table.get("psk_file")), "psk_file: a file's path");
    d.pskFile = *file;
  }
  if (auto allow = Flag(table, "allow_insecure")) d.allowInsecure = *allow;
}

PlantInstrument ReadInstrument(const toml::node& node, double portIntervalS) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    Refuse(LineOf(node),
           "instrument: a table such as { tag = \"PT-101\" }, not " + std::string(TypeName(node)));
  }
  AllowOnly(*table, {"address", "tag", "long_tag", "long_address", "interval"}, "an instrument");
  PlantInstrument instrument;
  instrument.line = LineOf(node);
  // One name, read as hartctl reads a target written with its kind.
  const char* named = nullptr;
  std::string text;
  std::string written;
  // Keys are tried in this order, not the file's, so { tag = "A", address = 5 } is refused as
  // named "by both address and tag", at the line of tag.
  for (const char* key : {"address", "tag", "long_tag", "long_address"}) {
    const toml::node* value = table->get(key);
    if (value == nullptr) continue;
    if (named != nullptr) {
      Refuse(LineOf(*value),
             "an instrument is named by one of address, tag, long_tag and "
             "long_address, not by both " +
                 std::string(named) + " and " + key);
    }
    named = key;
    if (std::strcmp(key, "address") == 0) {
      // The dereference is sound because the key was just found: Whole either returns a value or
      // throws. The same holds for String below.
      const int64_t address =
          *Whole(*table, key, 0, kMaxPollingAddress, "a polling address 0 to 63");
      written = std::to_string(address);
      text = "address=" + written;
    } else {
      written = *String(*table, key);
      // Adds the prefix hartctl's targets use, long_tag = "X" becoming "long-tag=X". The prefix
      // fixes the kind, so tag = "5" stays a tag and is not read as polling address 5.
      text = std::string(std::strcmp(key, "tag") == 0        ? "tag="
                         : std::strcmp(key, "long_tag") == 0 ? "long-tag="
                                                             : "long-address=") +
             written;
    }
    std::string why;
    if (!ctl::ParseTarget(text, instrument.target, why)) {
      Refuse(LineOf(*value), std::string(key) + " " + Quote(written) + ": " + why);
    }
    // Keeps the user's own value, without the prefix added above for parsing.
    instrument.target.written = written;
  }
  if (named == nullptr) {
    Refuse(instrument.line,
           "an instrument is named by address, tag, long_tag or long_address: none is given");
  }
  // The end of the chain: the instrument's interval, else the port's, which already holds the
  // plant's or the built-in default.
  instrument.intervalS = Seconds(*table, "interval").value_or(portIntervalS);
  return instrument;
}

PlantPort ReadPort(const toml::table& table, const PortDefaults& plantDefaults) {
  AllowOnly(table,
            {"port", "site", "interval", "timing", "reply_timeout_ms", "psk_file", "allow_insecure",
             "instrument"},
            "[[port]]");
  PlantPort port;
  port.line = LineOf(table);
  const std::optional<std::string> name = String(table, "port");
  if (!name) {
    Refuse(port.line,
           "[[port]] needs port = \"...\": a serial device, sim, or hartip://HOST[:PORT]");
  }
  std::string why;
  // An empty name does not reach ReadPortName, so `why` is still empty and the message falls back
  // to its own words.
  if (name->empty() || !ReadPortName(*name, port.name, why)) {
    Refuse(LineOf(*table.get("port")),
           "port " + Quote(*name) + ": " + (why.empty() ? "a port needs a name" : why));
  }
  // A copy, so what one port says does not carry over to the next.
  PortDefaults d = plantDefaults;
  ReadDefaults(table, d);
  port.site = d.site;
  port.intervalS = d.intervalS;
  port.lineBehaviour = d.lineBehaviour;
  port.replyTimeoutMs = d.replyTimeoutMs;
  port.pskFile = d.pskFile;
  port.allowInsecure = d.allowInsecure;
  // Both TOML spellings, [[port.instrument]] and an inline array, arrive as an array. With no such
  // key the port's list stays empty.
  if (const toml::node* list = table.get("instrument")) {
    const toml::array* instruments = list->as_array();
    if (instruments == nullptr) {
      Refuse(LineOf(*list),
             "instrument: an array of instruments ([[port.instrument]] or "
             "instrument = [ {...}, ... ]), not " +
                 std::string(TypeName(*list)));
    }
    // Needs port.intervalS to be settled already, since instruments without an interval inherit
    // it.
    for (const toml::node& node : *instruments) {
      port.instruments.push_back(ReadInstrument(node, port.intervalS));
    }
  }
  return port;
}

void ReadBroker(const toml::table& table, BrokerSettings& broker) {
  AllowOnly(table, {"broker", "prefix", "qos", "queue", "credentials", "ca_file"}, "[mqtt]");
  // A URL that parses is what sets broker.enabled, which the check at the end of this function and
  // ReadWeb both depend on.
  if (auto url = String(table, "broker")) {
    std::string why;
    if (!ParseBrokerUrl(*url, broker, why)) {
      Refuse(LineOf(*table.get("broker")), "broker " + Quote(*url) + ": " + why);
    }
  }
  if (auto prefix = String(table, "prefix")) {
    std::string why;
    if (!CheckTopicPrefix(*prefix, why)) {
      Refuse(LineOf(*table.get("prefix")), "prefix " + Quote(*prefix) + ": " + why);
    }
    broker.prefix = *prefix;
  }
  if (auto qos = Whole(table, "qos", 0, 2, "0, 1 or 2")) broker.qos = static_cast<int>(*qos);
  if (auto queue =
          Whole(table, "queue", 1, kMostQueued,
                "readings held while the broker is away, 1 to " + std::to_string(kMostQueued))) {
    broker.queueLimit = static_cast<size_t>(*queue);
  }
  if (auto file = String(table, "credentials")) broker.credentialsFile = *file;
  if (auto file = String(table, "ca_file")) broker.caFile = *file;
  // An empty [mqtt] table is allowed and leaves the broker off; one with other keys but no broker
  // is refused. The command line's --mqtt does not help such a file, because overrides are applied
  // only after it has been read.
  if (!broker.enabled && table.size() > 0) {
    Refuse(LineOf(table), "[mqtt] needs broker = \"mqtt://HOST[:PORT]\"");
  }
}

// Needs the broker settings already read, since source = "broker" is accepted only when a broker
// is enabled.
void ReadWeb(const toml::table& table, WebSettings& web, const BrokerSettings& broker) {
  AllowOnly(table, {"listen", "source", "live_clients"}, "[web]");
  if (auto listen = String(table, "listen")) {
    std::string why;
    if (!ParseListen(*listen, web, why)) {
      Refuse(LineOf(*table.get("listen")), "listen " + Quote(*listen) + ": " + why);
    }
  }
  if (auto source = String(table, "source")) {
    const int line = LineOf(*table.get("source"));
    if (*source == "local") {
      web.source = WebSettings::Source::kLocal;
    } else if (*source == "broker") {
      if (!broker.enabled) Refuse(line, "source = \"broker\" needs a broker in [mqtt]");
      web.source = WebSettings::Source::kBroker;
    } else {
      Refuse(line,
             "source: \"local\" (this collector's instruments) or \"broker\" (the whole "
             "plant), not " +
                 Quote(*source));
    }
  }
  if (auto clients = Whole(table, "live_clients", 1, kMostLiveClients,
                           "live views at once, 1 to " + std::to_string(kMostLiveClients))) {
    web.liveClients = static_cast<size_t>(*clients);
  }
}

// The order matters: the collector's name comes before the defaults because it is the fallback
// site, the defaults before the ports that copy them, and [mqtt] before [web]. `plant` comes in
// with the host name as collector, which stays when the key is absent.
void ReadPlant(const toml::table& root, Plant& plant) {
  AllowOnly(root,
            {"collector", "site", "interval", "timing", "reply_timeout_ms", "psk_file",
             "allow_insecure", "port", "mqtt", "web"},
            "");
  if (auto collector = Name(root, "collector")) plant.collector = *collector;
  PortDefaults defaults;
  defaults.site = plant.collector;
  ReadDefaults(root, defaults);
  if (const toml::node* ports = root.get("port")) {
    const toml::array* list = ports->as_array();
    // Checking every element here is what lets the loop below dereference as_table() without a
    // test.
    if (list == nullptr || !list->is_array_of_tables()) {
      Refuse(LineOf(*ports),
             "port: [[port]] tables, one for each port, not " + std::string(TypeName(*ports)));
    }
    for (const toml::node& port : *list)
      plant.ports.push_back(ReadPort(*port.as_table(), defaults));
  }
  if (const toml::node* mqtt = root.get("mqtt")) {
    if (!mqtt->is_table())
      Refuse(LineOf(*mqtt), "mqtt: a table, [mqtt], not " + std::string(TypeName(*mqtt)));
    ReadBroker(*mqtt->as_table(), plant.broker);
  }
  if (const toml::node* web = root.get("web")) {
    if (!web->is_table())
      Refuse(LineOf(*web), "web: a table, [web], not " + std::string(TypeName(*web)));
    ReadWeb(*web->as_table(), plant.web, plant.broker);
  }
}

// False for an empty text, so ParseListen passes "" on to the host and port reader instead of
// treating it as a number.
bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// HOST[:PORT] with HOST a name, an IPv4 address or [IPv6], by the rules
// every program reads a host by (platform/net_address.h).
bool SplitHostPort(std::string_view text, std::string& host, std::optional<uint16_t>& port,
                   std::string& whyNot) {
  HostPort read;
  if (!ParseHostPort(std::string(text), 0, read, whyNot)) return false;
  if (read.host.empty()) {
    whyNot = "no host";
    return false;
  }
  host = read.host;
  // Nothing in `port` means none was written, while a written 0 stays 0. The callers differ on it:
  // ParseBrokerUrl refuses 0, ParseListen takes it as a request for a free port.
  port.reset();
  if (read.hasPort) port = read.port;
  return true;
}

}  // namespace

bool ParseBrokerUrl(const std::string& url, BrokerSettings& broker, std::string& whyNot) {
  std::string_view rest = url;
  bool tls = false;
  if (rest.substr(0, 7) == "mqtt://") {
    rest.remove_prefix(7);
  } else if (rest.substr(0, 8) == "mqtts://") {
    rest.remove_prefix(8);
    tls = true;
  } else {
    whyNot = "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)";
    return false;
  }
  // Looks at the whole rest, so an @ anywhere is refused. The URL is stored as written and quoted
  // in messages, where a password would show.
  if (rest.find('@') != std::string_view::npos) {
    whyNot = "no user or password in the address: they go in a credentials file";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string host;
  std::optional<uint16_t> port;
  if (!SplitHostPort(rest, host, port, whyNot)) return false;
  if (port && *port == 0) {
    whyNot = "a broker's port is 1 to 65535";
    return false;
  }
  broker.enabled = true;
  broker.url = url;
  broker.host = host;
  broker.tls = tls;
  // 8883 and 1883 are the registered ports for MQTT with and without TLS.
  broker.port = port.value_or(tls ? 8883 : 1883);
  return true;
}

// "off" clears only the enabled flag and leaves host and port as they were. On failure `web` is
// not touched.
bool ParseListen(const std::string& text, WebSettings& web, std::string& whyNot) {
  if (text == "off") {
    web.enabled = false;
    return true;
  }
  // Without an address the view listens on the loopback interface, reachable only from the same
  // machine.
  std::string host = "127.0.0.1";
  std::optional<uint16_t> port;
  if (IsDigits(text)) {
    unsigned long number = 0;
    if (!cli::ParseNumber(text, 0, 65535, number, 10)) {
      whyNot = "a port is a number 0 to 65535";
      return false;
    }
    port = static_cast<uint16_t>(number);
  } else if (!SplitHostPort(text, host, port, whyNot)) {
    whyNot = "[ADDR:]PORT (" + whyNot + ")";
    return false;
  }
  // Reached by an address without a port, such as "localhost"; no default port is filled in for
  // it.
  if (!port) {
    whyNot = "[ADDR:]PORT: the port is missing (0 for a free one)";
    return false;
  }
  // Also turns the view back on when the plant file said off and --http gives an address.
  web.enabled = true;
  web.host = host;
  web.port = *port;
  return true;
}

bool CheckTopicPrefix(const std::string& prefix, std::string& whyNot) {
  // Must come first: front() and back() below are undefined on an empty string.
  if (prefix.empty() || prefix.size() > 128) {
    whyNot = "one to 128 characters";
    return false;
  }
  // A topic beginning with $ is reserved for the broker's own use in MQTT, and a slash at either
  // end would make an empty level. "site/hart" passes, "/hart" and "hart/" do not.
  if (prefix.front() == '$' || prefix.front() == '/' || prefix.back() == '/') {
    whyNot = "topic levels that do not begin with $ and no / at either end";
    return false;
  }
  if (prefix.find("//") != std::string::npos) {
    whyNot = "no empty topic level";
    return false;
  }
  for (char c : prefix) {
    // MQTT keeps + and # for subscription filters, so a topic that holds one cannot be published
    // to. The cast keeps the bytes of non-ASCII letters from counting as control characters.
    if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      whyNot = "no +, # or control characters";
      return false;
    }
  }
  return true;
}

std::string HostName() {
  // Zero-filled and offered one byte short, so the text ends in a null even if gethostname cuts a
  // long name without adding one.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "hartd";
  std::string text(name);
  // The short name: the domain adds nothing inside one plant.
  const size_t dot = text.find('.');
  // pump7.example becomes pump7. A name that begins with a dot is kept whole, as cutting it there
  // would leave nothing.
  if (dot != std::string::npos && dot > 0) text.resize(dot);
  return text;
}

// Stops at the first name found twice. It runs for plants from a file and from the command line;
// an empty `file` stands for the latter and leaves the place out of the message.
bool CheckPlant(const Plant& plant, const std::string& file, std::string& error) {
  auto at = [&file](int line) {
    if (file.empty()) return std::string();
    return file + ":" + std::to_string(line > 0 ? line : 1) + ": ";
  };
  std::map<std::string, const PlantPort*> ports;
  for (const PlantPort& port : plant.ports) {
    // emplace does not replace an entry, so on a clash `seen` still leads to the earlier port,
    // whose line the message adds. The map's pointers lead into `plant`, which does not change
    // while this runs.
    const auto [seen, fresh] = ports.emplace(port.name.name, &port);
    if (!fresh) {
      error = at(port.line) + "port " + Quote(port.name.name) + " is in the plant twice" +
              (seen->second->line > 0 ? " (line " + std::to_string(seen->second->line) + ")" : "");
      return false;
    }
    // One instrument per name and kind: the same tag twice on one loop is
    // one instrument read twice.
    std::map<std::string, const PlantInstrument*> instruments;
    for (const PlantInstrument& instrument : port.instruments) {
      const ctl::Target& t = instrument.target;
      std::string key;
      // The key carries the kind as well as the value, so address 5 and tag "5" do not clash. It
      // is also the wording of the message. The map is made anew for each port, so the same
      // address on two ports is no duplicate.
      switch (t.kind) {
        case ctl::Target::Kind::kAddress:
          key = "address " + std::to_string(t.address);
          break;
        case ctl::Target::Kind::kTag:
          key = "tag " + Quote(t.text);
          break;
        case ctl::Target::Kind::kLongTag:
          key = "long tag " + Quote(ctl::EscapeText(t.text));
          break;
        case ctl::Target::Kind::kLongAddress:
          key = "long address " + ctl::Hex(t.longAddress, sizeof t.longAddress);
          break;
      }
      const auto [first, isNew] = instruments.emplace(key, &instrument);
      if (!isNew) {
        error =
            at(instrument.line) + "the instrument at " + key + " is on port " +
            Quote(port.name.name) + " twice" +
            (first->second->line > 0 ? " (line " + std::to_string(first->second->line) + ")" : "");
        return false;
      }
    }
  }
  return true;
}

// Clears `plant` before reading, so its old contents are gone even on failure. To keep a running
// plant when a reload is refused, read into another object.
bool ReadPlantText(std::string_view text, const std::string& name, Plant& plant,
                   std::string& error) {
  plant = Plant{};
  plant.collector = HostName();
  try {
    // `root` ends with this block; the readers copy strings out of it, so nothing in `plant`
    // points back into the parsed text.
    const toml::table root = toml::parse(text, name);
    ReadPlant(root, plant);
  } catch (const toml::parse_error& e) {
    error =
        name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  } catch (const Mistake& m) {
    error = name + ":" + std::to_string(m.line) + ": " + m.what;
    return false;
  }
  // Has no line number because there is no place in the file to point at.
  if (plant.ports.empty()) {
    error = name + ": no port: name each with a [[port]] table and port = \"...\"";
    return false;
  }
  return CheckPlant(plant, name, error);
}

bool ReadPlantFile(const std::string& path, Plant& plant, std::string& error) {
  struct stat about {};
  // Asked before opening because opening a named pipe for reading would wait for a writer. stat
  // follows symbolic links, so a link to a regular file is accepted.
  if (stat(path.c_str(), &about) != 0) {
    error = "cannot read the plant file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(about.st_mode)) {
    error = "cannot read the plant file " + path + ": not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the plant file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  // An empty file leaves the text empty and ends as "no port" in ReadPlantText.
  text << in.rdbuf();
  // A plant file is a page of text: anything larger is not one.
  constexpr size_t kLargestPlantFileBytes = 16 << 20;
  // The limit is 16 << 20 = 16777216 bytes; a file of exactly that size still passes.
  if (text.str().size() > kLargestPlantFileBytes) {
    error = path + ": larger than 16 MiB: not a plant file";
    return false;
  }
  // The temporary string lives until the call returns, which is as long as ReadPlantText needs its
  // view of it.
  return ReadPlantText(text.str(), path, plant, error);
}

}  // namespace hart::hartd
