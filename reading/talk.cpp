/*
 * Carries out commands, polls and searches for instruments on one port. Command and Poll send
 * through a Noting wrapper around the port's transport, which records whether anything got
 * through; its verdict goes to portDown_ and shapes the messages of Explain and WhyNoReply. Find
 * turns a target into an instrument, and remembers those found by tag until Forget. Direct
 * bypasses the wrapper and sends several commands in one message, or returns nothing so that the
 * caller asks one by one. The state describes the last exchange, so read it before starting
 * another.
 */
#include "reading/talk.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/hartip_v2.h"
#include "link/hartip/transport.h"
#include "platform/signals.h"

namespace hart::reading {
namespace {

// The largest length a uint8_t can hold.
constexpr uint8_t kReplyRoom = 255;
constexpr uint8_t kFindByTag = 11;
constexpr uint8_t kFindByLongTag = 21;

// A polling observer that shows nothing.
class Unseen final : public PollObserver {
 public:
  void Trying(uint8_t, int) override {}
  void Refused(uint8_t, SearchFault) override {}
};

// Trims both sides, so a tag padded with blanks equals the same tag typed without them. Case still
// counts.
bool SameTag(const std::string& read, const std::string& wanted) {
  return Trimmed(read) == Trimmed(wanted);
}

}  // namespace

// Cuts blanks and zero bytes at the end only; leading and inner blanks stay. A text of nothing but
// padding becomes empty.
std::string Trimmed(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
  return text.substr(0, end);
}

// Drops the first four hexadecimal digits, the manufacturer and device type bytes: 2606123456
// gives 123456.
std::string DeviceIdText(const DeviceIdentity& device) { return LongAddressText(device).substr(4); }

// Names come in the order of kDeviceStatusBits; a status of 0 gives an empty list.
std::vector<std::string> StatusBitNames(uint8_t deviceStatus) {
  std::vector<std::string> names;
  for (const DeviceStatusBit& bit : kDeviceStatusBits) {
    if (deviceStatus & bit.bit) names.emplace_back(bit.key);
  }
  return names;
}

// Passes every call on to the wrapped transport and takes note of Transact and Probe alone. The
// wrapped transport must outlive it.
class PortTalk::Noting final : public Transport {
 public:
  explicit Noting(Transport& inner) : inner_(inner) {}
  // From now on, until Down() is asked.
  void Start() {
    tried_ = false;
    reached_ = false;
  }
  // Something was tried since Start(), and nothing of it reached anybody.
  bool Down() const { return tried_ && !reached_; }
  Received Transact(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override {
    return Note(inner_.Transact(frame, frameLength, watch));
  }
  Received Probe(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override {
    return Note(inner_.Probe(frame, frameLength, watch));
  }
  int ProbeAttempts(int attempts) const override { return inner_.ProbeAttempts(attempts); }
  void ReplyJudged(const FrameVerdict& verdict) override { inner_.ReplyJudged(verdict); }
  ModemLines* Lines() override { return inner_.Lines(); }
  bool Connect(TransactWatch& watch) override { return inner_.Connect(watch); }
  void Close() override { inner_.Close(); }
  uint64_t IdleDueUs() const override { return inner_.IdleDueUs(); }
  void ServiceIdle(TransactWatch& watch) override { inner_.ServiceIdle(watch); }

 private:
  // reached_ stays set once one attempt gets through: two port failures followed by a mere silence
  // still mean that the port is up.
  Received Note(const Received& got) {
    tried_ = true;
    if (!LinkPortFailed(got.link)) reached_ = true;
    return got;
  }
  Transport& inner_;
  bool tried_ = false;
  bool reached_ = false;
};

PortTalk::PortTalk(OpenPort& port, uint8_t pollPreambles)
    : port_(port),
      pollPreambles_(pollPreambles),
      carrier_(std::make_unique<Noting>(port.Carrier())) {}

// Defined here because destroying the unique_ptr needs the complete Noting, which the header only
// declares.
PortTalk::~PortTalk() = default;

// With the port down the problem stands alone, since `why` would blame an instrument nobody asked.
// Otherwise it is added in brackets: "no valid reply to command 3 (problem)".
std::string PortTalk::Explain(const std::string& why) const {
  if (portDown_ && !problem_.empty()) return problem_;
  return problem_.empty() ? why : why + " (" + problem_ + ")";
}

// A reply with an error response code is returned too, so callers check CarriesData before they
// use the data. `data` must fit in 255 bytes, because its size is narrowed to a uint8_t.
std::optional<Reply> PortTalk::Command(const DeviceIdentity& device, uint8_t command,
                                       const std::vector<uint8_t>& data, int attempts, bool probe) {
  const LinkContext link{*carrier_, *this, attempts, probe};
  uint8_t reply[kReplyRoom];
  carrier_->Start();
  const ExchangeResult result = ExchangeCommand(
      link, data.data(), static_cast<uint8_t>(data.size()), reply, sizeof reply, device, command);
  // Both flags are set before the early return, as they explain a missing reply.
  portDown_ = carrier_->Down();
  tooLong_ = result.TooLong();
  if (!result.Replied()) return std::nullopt;
  return Reply{result.ResponseCode(), result.DeviceStatus(),
               std::vector<uint8_t>(reply, reply + result.DataCount())};
}

// The mask ignores the top two bits of the manufacturer byte: 0xA6 and 0x26 both compare as 0x26.
bool SameDevice(const DeviceIdentity& a, const DeviceIdentity& b) {
  return (a.manufacturerId & 0x3F) == (b.manufacturerId & 0x3F) && a.deviceType == b.deviceType &&
         std::equal(a.deviceId, a.deviceId + 3, b.deviceId);
}

// Leaves portDown_ and tooLong_ as the last Command or Poll set them, so PortDown and WhyNoReply
// say nothing about this exchange.
std::optional<std::vector<Reply>> PortTalk::Direct(
    const DeviceIdentity& device,
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& commands) {
  HartIpTransport* server = port_.Carrier().HartIp();
  // Only the server's own instrument: not through a channel of an I/O
  // system, where the carrier is command 77 around the client.
  if (server == nullptr || static_cast<Transport*>(server) != &port_.Carrier() ||
      !server->DirectPduMayWork() || Ending()) {
    return std::nullopt;
  }
  for (const DeviceIdentity& other : notDirect_) {
    if (SameDevice(other, device)) return std::nullopt;
  }
  hartip::DirectPdu request;
  // Commands 3 and 9 go out as 0, 3, 9. Entry 0 of the answer proves who replied, and the loop
  // over the replies starts at 1 to leave it out.
  request.commands.push_back({0, 0, {}});
  for (const auto& [number, data] : commands) request.commands.push_back({number, 0, data});
  std::string why;
  const std::optional<hartip::DirectPdu> answer = server->ExchangeDirect(request, *this, why);
  if (!answer) return std::nullopt;
  const hartip::DirectCommand& identity = answer->commands[0];
  // The length is checked before the identity is decoded from the raw bytes. A failure here is
  // remembered, so this device is not tried this way again.
  if (!ReplyCarriesData(identity.responseCode) || identity.data.size() < kCommand0DataLength ||
      !SameDevice(IdentityFromCommand0(identity.data.data()), device)) {
    notDirect_.push_back(device);
    return std::nullopt;
  }
  std::vector<Reply> replies;
  for (size_t i = 1; i < answer->commands.size(); ++i) {
    // The message has one device status, which every reply gets.
    replies.push_back(
        Reply{answer->commands[i].responseCode, answer->deviceStatus, answer->commands[i].data});
  }
  return replies;
}

// Only Command sets tooLong_, so ask right after a Command, not after a Poll.
std::string PortTalk::WhyNoReply(uint8_t command) const {
  return Explain(tooLong_ ? "the answer to command " + std::to_string(command) +
                                " was longer than can be taken"
                          : "no valid reply to command " + std::to_string(command));
}

std::optional<Found> PortTalk::Poll(uint8_t address, PollObserver* observer) {
  Unseen unseen;
  carrier_->Start();
  const PollResult polled = PollAddress(*carrier_, *this, pollPreambles_, address,
                                        observer != nullptr ? *observer : unseen);
  portDown_ = carrier_->Down();
  if (!polled.found) return std::nullopt;
  Found found;
  // An answer whose identity cannot be decoded counts as nothing found.
  if (!DecodeIdentity(polled.reply.data() + polled.dataOffset, polled.dataLength, found.identity)) {
    return std::nullopt;
  }
  found.device = found.identity.identity;
  found.pollingAddress = address;
  return found;
}

std::optional<Found> PortTalk::Find(const Target& target, std::string& whyNot) {
  switch (target.kind) {
    case Target::Kind::kAddress: {
      std::optional<Found> found = Poll(target.address);
      if (!found) {
        whyNot =
            Explain("no instrument answered at polling address " + std::to_string(target.address));
      }
      return found;
    }
    case Target::Kind::kLongAddress: {
      // Command 0 in a long frame: the address is all it needs; the
      // preambles are the most an instrument may ask for until it says.
      DeviceIdentity device{};
      device.manufacturerId = target.longAddress[0];
      device.deviceType = target.longAddress[1];
      std::copy(target.longAddress + 2, target.longAddress + 5, device.deviceId);
      const std::optional<Reply> reply = Command(device, 0);
      Found found;
      if (!CarriesData(reply) ||
          !DecodeIdentity(reply->data.data(), reply->data.size(), found.identity)) {
        whyNot = Explain("no instrument answered at that long address");
        return std::nullopt;
      }
      // Taken from the reply, not from the target, so that later commands use what the instrument
      // said of itself. pollingAddress stays empty on this path.
      found.device = found.identity.identity;
      return found;
    }
    case Target::Kind::kTag:
    case Target::Kind::kLongTag: {
      // The flag in the key keeps a tag and a long tag with the same text apart. Only successes
      // are stored, so a failed search is made afresh next time.
      const auto key = std::make_pair(target.kind == Target::Kind::kLongTag, target.text);
      if (const auto known = foundByTag_.find(key); known != foundByTag_.end()) {
        return known->second;
      }
      std::optional<Found> found = FindByTag(target, whyNot);
      if (found) foundByTag_[key] = *found;
      return found;
    }
  }
  return std::nullopt;
}

// The key must be built as in Find, or the entry would stay.
void PortTalk::Forget(const Target& target) {
  foundByTag_.erase(std::make_pair(target.kind == Target::Kind::kLongTag, target.text));
}

std::optional<Found> PortTalk::FindByTag(const Target& target, std::string& whyNot) {
  const bool longTag = target.kind == Target::Kind::kLongTag;
  std::vector<uint8_t> request;
  // A long tag is filled up with zero bytes, a short one with blanks before it is packed. Either
  // is cut if it is too long.
  if (longTag) {
    request.assign(target.text.begin(), target.text.end());
    request.resize(kLongTagBytes, 0);
  } else {
    std::string padded = target.text;
    padded.resize(kTagChars, ' ');
    request.resize(kTagBytes);
    PackAscii(padded.data(), kTagChars, request.data());
  }
  // The broadcast address: a long address of all zeros.
  const DeviceIdentity broadcast{};
  // Sent as a probe, because silence is an ordinary outcome here.
  const std::optional<Reply> reply =
      Command(broadcast, longTag ? kFindByLongTag : kFindByTag, request, kFindAttempts, true);
  Found found;
  if (CarriesData(reply) &&
      DecodeIdentity(reply->data.data(), reply->data.size(), found.identity)) {
    found.device = found.identity.identity;
    return found;
  }
  // When the program is ending, whyNot is left untouched.
  if (Ending()) return std::nullopt;
  const std::string notFound =
      std::string("no instrument has the ") + (longTag ? "long tag" : "tag");
  // Nobody could be asked: there is no loop to look through.
  if (portDown_) {
    whyNot = Explain(notFound);
    return std::nullopt;
  }
  // Older instruments do not answer a find: ask each one its tag.
  for (uint8_t address = 0; address <= kMaxPollingAddressRevision5 && !Ending(); ++address) {
    std::optional<Found> candidate = Poll(address);
    // Tested before the candidate, as a dead port also yields none and would fail at every further
    // address.
    if (portDown_) break;
    if (!candidate) continue;
    if (longTag) {
      // Long tags came with revision 6, so older instruments are not asked command 20.
      if (candidate->identity.universalRevision < 6) continue;
      const std::optional<Reply> read = Command(candidate->device, 20);
      std::string tag;
      if (CarriesData(read) && DecodeCommand20(read->data.data(), read->data.size(), tag) &&
          tag == target.text)
        return candidate;
    } else {
      const std::optional<Reply> read = Command(candidate->device, 13);
      TagDescriptorDate names;
      if (CarriesData(read) && DecodeCommand13(read->data.data(), read->data.size(), names) &&
          SameTag(names.tag, target.text))
        return candidate;
    }
  }
  // Reached after the last address, a port failure or the program's ending. Had several
  // instruments shared the tag, the lowest address would have been returned above.
  whyNot = Explain(notFound);
  return std::nullopt;
}

// Handed to the port at once, whereas LinkProblem only stores its text for a later message.
void PortTalk::LinkWarning(const std::string& warning) { port_.Warn(warning); }

}  // namespace hart::reading
