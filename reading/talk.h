// hartctl's exchanges with the instruments on one port: every command goes
// through the link's command exchange, every poll through the search's
// attempts at one address, so a reply is judged as the master judges it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "core/replies.h"
#include "core/status_codes.h"
#include "link/exchange.h"
#include "link/poll.h"
#include "reading/port.h"
#include "reading/target.h"

namespace hart::reading {

// A valid reply: its status bytes and data.
struct Reply {
  uint8_t responseCode = 0;
  uint8_t deviceStatus = 0;
  std::vector<uint8_t> data;
};

// True when `reply` came and its data may be taken: its response code is
// success or a warning (ReplyCarriesData). An error's data are never read.
inline bool CarriesData(const std::optional<Reply>& reply) {
  return reply.has_value() && ReplyCarriesData(reply->responseCode);
}

// True when the instrument answered that it does not have the command:
// Command Not Implemented (64). What the command would give is missing from
// a record, not a failure of it.
inline bool NotImplemented(const std::optional<Reply>& reply) {
  return reply.has_value() && reply->responseCode == kRcNotImplemented;
}

// The commands one instrument answered with Command Not Implemented in this
// run, so that they are not asked again.
class RefusedCommands {
 public:
  bool Has(uint8_t command) const { return refused_[command]; }
  void Add(uint8_t command) { refused_[command] = true; }

 private:
  std::array<bool, 256> refused_{};
};

// An instrument found on the port, and how it can be addressed.
struct Found {
  DeviceIdentity device{};
  IdentityReply identity;
  std::optional<uint8_t> pollingAddress;
};

class PortTalk final : public UnattendedDisplay {
 public:
  // `pollPreambles`: preambles of the command 0 polls.
  PortTalk(OpenPort& port, uint8_t pollPreambles);
  ~PortTalk() override;
  PortTalk(const PortTalk&) = delete;
  PortTalk& operator=(const PortTalk&) = delete;

  // One command to `device`, up to `attempts` attempts (each a probe where
  // nobody may answer, `probe`). Nothing when no valid reply came (or the
  // program is ending).
  std::optional<Reply> Command(const DeviceIdentity& device, uint8_t command,
                               const std::vector<uint8_t>& data = {},
                               int attempts = kExchangeAttempts, bool probe = false);
  // Several commands to `device` in one Direct PDU, where the port is a
  // HART-IP server of one native HART-IP instrument that takes them (no
  // channel of an I/O system), and that instrument is `device`: command 0
  // goes first in the message and its identity must be the device's. The
  // replies in the order asked; nothing where the server takes no Direct
  // PDU (tried once a session) or the device is another: the caller then
  // asks command by command.
  std::optional<std::vector<Reply>> Direct(
      const DeviceIdentity& device,
      const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& commands);

  // Command 0 to a polling address, as the search polls it.
  std::optional<Found> Poll(uint8_t address, PollObserver* observer = nullptr);

  // Finds a target on the port: by polling address, by long address
  // (command 0 in a long frame), by tag or long tag (command 11 or 21 to
  // the broadcast address; where nobody answers that, by polling addresses
  // 0 to 15 and comparing). Nothing, with why, when it is not there; when
  // the port failed before anyone could be asked, why is the port's
  // failure. A tag or long tag found once is remembered for the run.
  std::optional<Found> Find(const Target& target, std::string& whyNot);
  // Forgets where `target` was found (it stopped answering there).
  void Forget(const Target& target);

  // What the transport last said about the way to the instruments ("" when
  // nothing went wrong), for a message.
  const std::string& Problem() const { return problem_; }
  // The last command or poll reached nobody: the way to the instruments failed
  // (connection refused, unknown host, session refused, the device went
  // away), so nothing was said about any instrument.
  bool PortDown() const { return portDown_; }
  // `why` something failed, with the transport's problem where it said one;
  // the port's failure alone where the port failed before anyone could be
  // asked.
  std::string Explain(const std::string& why) const;
  // Why the last Command got nothing, in words: "no valid reply to command
  // N", or that its answer was longer than can be taken; with the
  // transport's problem where it said one.
  std::string WhyNoReply(uint8_t command) const;
  OpenPort& Port() { return port_; }

  // What the transport says about the way to the instruments is kept for
  // the messages; nothing is shown.
  void LinkProblem(const std::string& problem) override { problem_ = problem; }
  // A session that fell back to the clear is said at once, where the port
  // says its warnings: the user allowed it, and must still hear of it.
  void LinkWarning(const std::string& warning) override;

 private:
  std::optional<Found> FindByTag(const Target& target, std::string& whyNot);
  // The port's transport as the exchanges here use it: it notes whether the
  // last transaction reached anybody.
  class Noting;

  OpenPort& port_;
  uint8_t pollPreambles_;
  std::unique_ptr<Noting> carrier_;
  std::string problem_;
  bool tooLong_ = false;
  bool portDown_ = false;
  // Tags (and long tags) found, by their text.
  std::map<std::pair<bool, std::string>, Found> foundByTag_;
  // Targets the server's Direct PDU instrument is not (or that refused
  // command 0 in it): asked command by command from then on.
  std::vector<DeviceIdentity> notDirect_;
};

// The same instrument: manufacturer (without the bits above its six),
// device type and device id.
bool SameDevice(const DeviceIdentity& a, const DeviceIdentity& b);

// Attempts of a find by tag at the broadcast address: an instrument that
// has the tag answers the first; the others never do.
inline constexpr int kFindAttempts = 3;

// Six hexadecimal digits.
std::string DeviceIdText(const DeviceIdentity& device);
// The names of the device status bits that are set.
std::vector<std::string> StatusBitNames(uint8_t deviceStatus);
// A tag as it reads, without the blanks that pad it.
std::string Trimmed(const std::string& text);

}  // namespace hart::reading
