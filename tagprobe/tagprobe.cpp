#include "tagprobe/tagprobe.h"

#include <algorithm>
#include <string>

#include "core/frame.h"

namespace hart {
namespace {

constexpr uint8_t kTagCommand = 13;
// Pauses while the request goes out: its wire time and a little more.
constexpr uint32_t kCommand0SendMs = 102;
constexpr uint32_t kCommand13SendMs = 138;
constexpr uint32_t kPollMs = 10;

char CodeToChar(uint8_t code) { return static_cast<char>(code < 0x20 ? code + 0x40 : code); }

// A reply is taken on its length alone.
ReplyVerdict LengthVerdict(uint8_t length, uint8_t minimumLength) {
  if (length == 0) return {false, "no reply delimiter after a preamble"};
  const bool enough = length >= minimumLength;
  return {enough, std::string(enough ? "on its length, " : "") + std::to_string(length) +
                      " bytes from the delimiter, " + std::to_string(minimumLength) + " needed"};
}

}  // namespace

uint8_t ReplyPollCount(uint8_t minimumLength) {
  const double polls = (minimumLength * 9.16 + 300) / 10;
  return static_cast<uint8_t>(static_cast<int>(polls));
}

int TagProbe::Run(const std::string& portName, const std::string& shownName) {
  console_.Print("Opening " + shownName + "\n");
  if (!OpenComPort(portName)) {
    console_.Print("Could not open com port!\n");
  } else if (!IdentifyDevice(0)) {
    console_.Print("Connection failed! No device response.\n");
  } else {
    console_.Print("Connected to a device with Mfr Id: " + std::to_string(manufacturerId_) +
                   " and Dev Id: " + std::to_string(deviceType_) + "\n");
    console_.Print("Reading tag name...\n");
    if (QueryTag()) {
      console_.Print(std::string("The tag name of the device is ") + tag_ + ".\n");
    } else {
      console_.Print("Failed to read tag name of the device!\n");
    }
  }
  console_.Print("Press return to exit!\n");
  console_.ReadCharacter();
  ClosePort();
  return 0;
}

bool TagProbe::OpenComPort(const std::string& portName) {
  if (!port_.Open(portName)) return false;
  open_ = true;
  port_.Purge();
  if (!port_.SetLine()) {
    port_.Close();
    open_ = false;
    return false;
  }
  // Modem receiving: RTS off, DTR on.
  port_.SetRts(false);
  port_.SetDtr(true);
  sleeper_.SleepMs(10);
  return true;
}

void TagProbe::ClosePort() {
  if (!open_) return;
  port_.Close();
  open_ = false;
}

bool TagProbe::SendRequest(size_t length, uint32_t pauseMs, uint8_t minimumLength) {
  // The modem transmits while RTS is on; DTR is held opposite to it.
  port_.SetRts(true);
  port_.SetDtr(false);
  sleeper_.SleepMs(2);
  port_.QueuedBytes();
  port_.Write(request_, length);
  sleeper_.SleepMs(pauseMs);
  port_.QueuedBytes();
  port_.SetRts(false);
  port_.SetDtr(true);
  return ReceiveReply(minimumLength);
}

bool TagProbe::IdentifyDevice(uint8_t pollingAddress) {
  const size_t length = BuildShortRequest(request_, sizeof request_, kProbeRequestPreambles,
                                          pollingAddress, 0, nullptr, 0);
  if (!SendRequest(length, kCommand0SendMs, kCommand0ReplyMinimum)) return false;
  manufacturerId_ = reply_[7];
  deviceType_ = reply_[8];
  deviceId_[0] = reply_[15];
  deviceId_[1] = reply_[16];
  deviceId_[2] = reply_[17];
  return true;
}

bool TagProbe::QueryTag() {
  DeviceIdentity identity{};
  identity.manufacturerId = manufacturerId_;
  identity.deviceType = deviceType_;
  std::copy(deviceId_, deviceId_ + 3, identity.deviceId);
  uint8_t address[kLongAddressSize];
  LongAddress(identity, address);
  const size_t length = BuildLongRequest(request_, sizeof request_, kProbeRequestPreambles, address,
                                         kTagCommand, nullptr, 0);
  for (;;) {
    if (SendRequest(length, kCommand13SendMs, kCommand13ReplyMinimum)) break;
    if (replyLength_ != kBusyReplyLength || reply_[8] != kBusyResponseCode) return false;
    console_.Print("Device Busy detected!\n");
  }
  // Six packed bytes, two groups of three, make the eight tag characters.
  for (size_t group = 0; group < 2; ++group) {
    const uint8_t* b = reply_ + 10 + group * 3;
    char* c = tag_ + group * 4;
    c[0] = CodeToChar(static_cast<uint8_t>(b[0] >> 2));
    c[1] = CodeToChar(static_cast<uint8_t>(((b[0] << 4) & 0x3F) | (b[1] >> 4)));
    c[2] = CodeToChar(static_cast<uint8_t>(((b[1] << 2) & 0x3F) | (b[2] >> 6)));
    c[3] = CodeToChar(static_cast<uint8_t>(b[2] & 0x3F));
  }
  tag_[8] = '\0';
  return true;
}

void TagProbe::Feed(uint8_t byte) {
  switch (state_) {
    case RxState::kHunt:
      if (byte == kPreamble) state_ = RxState::kPreamble;
      break;
    case RxState::kPreamble:
      if (byte == kPreamble) break;
      if ((byte & 0x3F) == kShortReplyDelimiter) {
        reply_[0] = byte;
        replyLength_ = 1;
        state_ = RxState::kBody;
      } else {
        state_ = RxState::kHunt;
      }
      break;
    case RxState::kBody:
      // Beyond the buffer bytes are dropped and the length stays put.
      if (replyLength_ < kProbeReplyLengthLimit) reply_[replyLength_++] = byte;
      break;
  }
}

bool TagProbe::ReceiveReply(uint8_t minimumLength) {
  uint8_t polls = ReplyPollCount(minimumLength);
  replyLength_ = 0;
  state_ = RxState::kHunt;
  uint8_t buffer[256];
  while (replyLength_ < minimumLength && polls != 0) {
    size_t queued = port_.QueuedBytes();
    if (queued > 255) queued = 255;
    const size_t delivered = port_.Read(buffer, queued);
    for (size_t i = 0; i < delivered && i < sizeof buffer; ++i) Feed(buffer[i]);
    --polls;
    sleeper_.SleepMs(kPollMs);
  }
  port_.ReplyJudged(LengthVerdict(replyLength_, minimumLength));
  return replyLength_ >= minimumLength;
}

}  // namespace hart
