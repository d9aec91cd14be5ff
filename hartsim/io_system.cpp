#include "hartsim/io_system.h"

#include <algorithm>
#include <cstring>

#include "core/encoding.h"
#include "core/frame.h"
#include "core/status_codes.h"

namespace hart::sim {
namespace {

constexpr uint8_t kCard = 0;
constexpr uint8_t kChannel = 0;
// Card and channel of the I/O system itself in its command 84 summary.
constexpr uint8_t kNotOnAChannel = 250;
constexpr uint8_t kProcessAutomationDevice = 1;
// Of command 77's request: card, channel, preambles, then the embedded frame.
constexpr size_t kCommand77Header = 3;
// The longest embedded reply that fits the outer reply beside the card and
// channel (without its check byte).
constexpr size_t kMaxEmbeddedReply = 255 - 2 - 2;

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void PutSummary(std::vector<uint8_t>& out, uint16_t index, uint8_t card, uint8_t channel,
                const InstrumentConfig& k, const std::string& longTag) {
  Put16(out, index);
  out.push_back(card);
  out.push_back(channel);
  Put16(out, k.manufacturerId);
  // The expanded device type of an instrument that names only an 8-bit one:
  // its manufacturer above it, as its long address has it.
  Put16(out, static_cast<uint16_t>(k.manufacturerId << 8 | k.deviceType));
  out.insert(out.end(), k.deviceId, k.deviceId + 3);
  out.push_back(k.universalRevision);
  for (size_t i = 0; i < kLongTagBytes; ++i) {
    out.push_back(i < longTag.size() ? static_cast<uint8_t>(longTag[i]) : 0);
  }
  out.push_back(k.deviceRevision);
  out.push_back(kProcessAutomationDevice);
  Put16(out, k.manufacturerId);  // private label distributor: the manufacturer
}

}  // namespace

InstrumentConfig IoSystem::IdentityConfig() {
  InstrumentConfig k;
  k.manufacturerId = 0x26;
  k.deviceType = 0xE0;
  k.deviceId[0] = 0x49;  // "IO"
  k.deviceId[1] = 0x4F;
  k.deviceId[2] = 0x01;
  k.universalRevision = 7;
  k.deviceRevision = 1;
  k.softwareRevision = 1;
  k.hardwareRevision = 1;
  k.pollingAddress = 0;
  k.tag = "HARTIPIO";
  k.descriptor = "HARTSIM I/O";
  k.message = "SIMULATED HART-IP I/O SYSTEM";
  k.longTag = "HARTSIM I/O SYSTEM";
  k.pvAmplitude = 0;
  k.turnaroundUs = 5'000;
  return k;
}

IoSystem::IoSystem(std::shared_ptr<InstrumentLoop> loop, int spoilCommand)
    : loop_(loop),
      subDevices_(std::move(loop), spoilCommand),
      identityLoop_(std::make_shared<InstrumentLoop>()),
      identity_(identityLoop_) {
  identityLoop_->Add(IdentityConfig());
}

bool IoSystem::Answer(const uint8_t* frame, size_t length, uint64_t nowUs,
                      std::vector<uint8_t>& reply, uint32_t& turnaroundUs) {
  if (!IsWholeRequestFrame(frame, length)) return false;
  const bool longFrame = frame[0] == kLongRequestDelimiter;
  const size_t addressSize = longFrame ? kLongAddressSize : kShortAddressSize;
  const InstrumentConfig& k = Identity().Config();
  // Bits 7 and 6 of the first address byte are the sender's (primary or
  // secondary master) and the burst bit, not the address.
  if (longFrame) {
    if ((frame[1] & 0x3F) != (k.manufacturerId & 0x3F) || frame[2] != k.deviceType ||
        std::memcmp(frame + 3, k.deviceId, 3) != 0) {
      return false;
    }
  } else if ((frame[1] & 0x3F) != k.pollingAddress) {
    return false;
  }
  if (ComputeChecksum(frame, length) != 0) return false;  // a damaged frame is not heard

  const uint8_t command = frame[1 + addressSize];
  const uint8_t* data = frame + 3 + addressSize;
  const size_t dataLength = frame[2 + addressSize];
  turnaroundUs = k.turnaroundUs;
  std::vector<uint8_t> replyData;
  uint8_t rc = kRcSuccess;
  switch (command) {
    case 0:
    case 13:
    case 20:
      // The identity answers these as any instrument does.
      return identity_.Answer(frame, length, nowUs, reply, turnaroundUs);
    case 74:
      rc = ReadCapabilities(replyData);
      break;
    case 84:
      rc = ReadSubDeviceSummary(data, dataLength, replyData);
      break;
    case 77:
      rc = SendToSubDevice(data, dataLength, nowUs, replyData, turnaroundUs);
      break;
    default:
      rc = kRcNotImplemented;
      break;
  }
  reply = ReplyFrame(frame, addressSize, rc, 0, replyData);
  return true;
}

uint8_t IoSystem::ReadCapabilities(std::vector<uint8_t>& data) const {
  data.push_back(1);  // I/O cards
  data.push_back(1);  // channels per card
  data.push_back(kSubDevicesPerChannel);
  Put16(data, static_cast<uint16_t>(1 + loop_->Size()));  // the I/O system itself included
  data.push_back(kDelayedResponseBuffers);
  data.push_back(1);  // master mode on the channels: primary
  data.push_back(0);  // retries towards the sub-devices: none, the loop is direct
  return kRcSuccess;
}

uint8_t IoSystem::ReadSubDeviceSummary(const uint8_t* request, size_t length,
                                       std::vector<uint8_t>& data) const {
  if (length < 2) return kRcTooFewBytes;
  const uint16_t index = static_cast<uint16_t>(request[0] << 8 | request[1]);
  if (index > loop_->Size()) return kRcInvalidSelection;
  if (index == 0) {
    PutSummary(data, 0, kNotOnAChannel, kNotOnAChannel, Identity().Config(),
               Identity().Live().longTag);
    return kRcSuccess;
  }
  // An instrument without a long tag (before revision 6) is named by its tag.
  const Instrument& sub = loop_->At(index - 1);
  std::string tag = sub.Live().longTag;
  if (tag.find_first_not_of('\0') == std::string::npos) {
    tag = sub.Live().tag;
    while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  }
  PutSummary(data, index, kCard, kChannel, sub.Config(), tag);
  return kRcSuccess;
}

uint8_t IoSystem::SendToSubDevice(const uint8_t* request, size_t length, uint64_t nowUs,
                                  std::vector<uint8_t>& data, uint32_t& turnaroundUs) {
  if (length < kCommand77Header + 1) return kRcTooFewBytes;
  const uint8_t* embedded = request + kCommand77Header;
  const size_t embeddedLength = length - kCommand77Header;
  if (embedded[0] != kShortRequestDelimiter && embedded[0] != kLongRequestDelimiter) {
    return kRcInvalidSelection;
  }
  // The embedded request travels without its check byte.
  const size_t byteCountAt = ByteCountOffset(embedded[0]);
  if (byteCountAt >= embeddedLength ||
      embeddedLength < FrameLengthFor(embedded[0], embedded[byteCountAt]) - 1) {
    return kRcTooFewBytes;
  }
  if (request[0] != kCard || request[1] != kChannel) return kRcInvalidSelection;

  const std::vector<uint8_t> asked(request, request + length);
  if (delayedAnswers_ > 0) {
    const auto kept = std::find_if(delayed_.begin(), delayed_.end(),
                                   [&](const Delayed& d) { return d.request == asked; });
    if (kept != delayed_.end()) {
      if (kept->answersLeft > 0) {
        --kept->answersLeft;
        return kRcDelayedResponseRunning;
      }
      data = kept->data;
      delayed_.erase(kept);
      return kRcSuccess;
    }
  }

  // The frame as it goes out on the channel: the embedded request and its
  // check byte.
  std::vector<uint8_t> frame(embedded,
                             embedded + FrameLengthFor(embedded[0], embedded[byteCountAt]) - 1);
  frame.push_back(ComputeChecksum(frame.data(), frame.size()));
  std::vector<uint8_t> reply;
  uint32_t subTurnaroundUs = 0;
  // The I/O system checks what comes back from the channel as any master
  // does: a damaged reply is no reply.
  if (!subDevices_.Answer(frame.data(), frame.size(), nowUs, reply, subTurnaroundUs) ||
      ComputeChecksum(reply.data(), reply.size()) != 0 || reply.size() - 1 > kMaxEmbeddedReply) {
    return kRcDelayedResponseDead;
  }
  data.push_back(kCard);
  data.push_back(kChannel);
  data.insert(data.end(), reply.begin(), reply.end() - 1);  // without its check byte
  if (delayedAnswers_ == 0) {
    turnaroundUs = subTurnaroundUs;
    return kRcSuccess;
  }
  if (delayed_.size() >= kDelayedResponseBuffers) delayed_.pop_front();
  delayed_.push_back(Delayed{asked, data, delayedAnswers_ - 1});
  data.clear();
  return kRcDelayedResponseInitiated;
}

}  // namespace hart::sim
