#include "tagprobe/tagprobe.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/frame.h"
#include "core/line_observer.h"
#include "core/response_codes.h"
#include "core/status_codes.h"

namespace hart {
namespace {

constexpr uint8_t kTagCommand = 13;
// Pauses while the request goes out: its wire time and a little more.
constexpr uint32_t kCommand0SendMs = 102;
constexpr uint32_t kCommand13SendMs = 138;
constexpr uint32_t kPollMs = 10;
// One character at 1200 baud, 11 bits.
constexpr double kCharacterMs = 9.16;
// What the polls for the rest of a frame allow beyond its characters' line
// time: the adapter's latency in handing over what it has received.
constexpr int kDeliveryPolls = 5;

char CodeToChar(uint8_t code) { return static_cast<char>(code < 0x20 ? code + 0x40 : code); }

}  // namespace

uint8_t ReplyPollCount(uint8_t minimumLength) {
  const double polls = (minimumLength * 9.16 + 300) / 10;
  return static_cast<uint8_t>(static_cast<int>(polls));
}

int TagProbe::Run(const std::string& portName, const std::string& shownName) {
  console_.Print("Opening " + shownName + "\n");
  bool tagRead = false;
  if (!OpenComPort(portName)) {
    console_.Print("Could not open com port!\n");
    const std::string why = port_.WhyNot();
    if (!why.empty()) console_.PrintError("tagprobe: " + why + "\n");
  } else if (!IdentifyDevice(0)) {
    console_.Print("Connection failed! No device response.\n");
  } else {
    console_.Print("Connected to a device with Mfr Id: " + std::to_string(manufacturerId_) +
                   " and Dev Id: " + std::to_string(deviceType_) + "\n");
    console_.Print("Reading tag name...\n");
    tagRead = QueryTag();
    if (tagRead) {
      console_.Print(std::string("The tag name of the device is ") + tag_ + ".\n");
    } else {
      console_.Print("Failed to read tag name of the device!\n");
    }
  }
  console_.Print("Press return to exit!\n");
  console_.ReadCharacter();
  ClosePort();
  // A tag that did not reach the output was not read for whoever reads it.
  if (const std::string lost = console_.Failure(); !lost.empty()) {
    console_.PrintError("tagprobe: " + lost + "\n");
    return kProbeExitFailed;
  }
  return tagRead ? kProbeExitTagRead : kProbeExitFailed;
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

void TagProbe::SendRequest(size_t length, uint32_t pauseMs, uint8_t minimumLength) {
  // What is still queued is the rest of an earlier reply (or noise); left
  // there it would be read as the start of this one.
  port_.PurgeInput();
  if (!port_.PacedByTheLine()) {
    // A message network: no modem to key, nothing to pace; the answer is
    // queued when the request returns.
    port_.Write(request_, length);
    ReceiveReply(minimumLength);
    return;
  }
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
  ReceiveReply(minimumLength);
}

bool TagProbe::IdentifyDevice(uint8_t pollingAddress) {
  const size_t length = BuildShortRequest(request_, sizeof request_, kProbeRequestPreambles,
                                          pollingAddress, 0, nullptr, 0);
  SendRequest(length, kCommand0SendMs, kCommand0ReplyMinimum);
  const uint8_t address = ShortAddress(pollingAddress);
  if (JudgeReply(kShortReplyDelimiter, &address, kShortAddressSize, 0, kCommand0ReplyMinimum) !=
      ReplyKind::kAnswer) {
    return false;
  }
  const uint8_t* frame = reply_ + frameStart_;
  manufacturerId_ = frame[7];
  deviceType_ = frame[8];
  deviceId_[0] = frame[15];
  deviceId_[1] = frame[16];
  deviceId_[2] = frame[17];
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
  // No limit on busy answers: an instrument that stays busy keeps being
  // asked until the user interrupts.
  for (;;) {
    SendRequest(length, kCommand13SendMs, kCommand13ReplyMinimum);
    const ReplyKind verdict = JudgeReply(kLongReplyDelimiter, address, kLongAddressSize,
                                         kTagCommand, kCommand13ReplyMinimum);
    if (verdict == ReplyKind::kAnswer) break;
    if (verdict == ReplyKind::kRejected) return false;
    console_.Print("Device Busy detected!\n");
  }
  // Six packed bytes, two groups of three, make the eight tag characters.
  for (size_t group = 0; group < 2; ++group) {
    const uint8_t* b = reply_ + frameStart_ + 10 + group * 3;
    char* c = tag_ + group * 4;
    c[0] = CodeToChar(static_cast<uint8_t>(b[0] >> 2));
    c[1] = CodeToChar(static_cast<uint8_t>(((b[0] << 4) & 0x3F) | (b[1] >> 4)));
    c[2] = CodeToChar(static_cast<uint8_t>(((b[1] << 2) & 0x3F) | (b[2] >> 6)));
    c[3] = CodeToChar(static_cast<uint8_t>(b[2] & 0x3F));
  }
  tag_[8] = '\0';
  return true;
}

void TagProbe::Feed(uint8_t byte, uint8_t lineErrors) {
  switch (state_) {
    case RxState::kHunt:
      if (byte == kPreamble) state_ = RxState::kAfterPreamble;
      break;
    case RxState::kAfterPreamble:
      if (byte == kPreamble) break;
      if ((byte & 0x3F) == kShortReplyDelimiter) {
        reply_[0] = byte;
        replyErrors_[0] = lineErrors;
        replyLength_ = 1;
        state_ = RxState::kBody;
      } else {
        state_ = RxState::kHunt;
      }
      break;
    case RxState::kBody:
      // Beyond the buffer bytes are dropped and the length stays put.
      if (replyLength_ < kProbeReplyLengthLimit) {
        replyErrors_[replyLength_] = lineErrors;
        reply_[replyLength_++] = byte;
      }
      break;
  }
}

bool TagProbe::ByteCountStored() const { return replyLength_ > ByteCountOffset(reply_[0]); }

uint8_t TagProbe::WantedLength(uint8_t minimumLength) const {
  // A reply longer than the minimum (later protocol revisions append data)
  // is read to its check byte once its byte count is in.
  if (!ByteCountStored()) return minimumLength;
  const size_t frameLength = FrameLengthFor(reply_[0], reply_[ByteCountOffset(reply_[0])]);
  return static_cast<uint8_t>(
      std::clamp<size_t>(frameLength, minimumLength, kProbeReplyLengthLimit));
}

bool TagProbe::ReceiveReply(uint8_t minimumLength) {
  // The polls are sized for the shortest reply; the one arriving may be
  // longer (more preambles, a later revision's data). Once its byte count
  // is in, the polls left cover the rest of that frame at the line's speed.
  int polls = ReplyPollCount(minimumLength);
  bool budgetForFrame = false;
  replyLength_ = 0;
  state_ = RxState::kHunt;
  uint8_t buffer[256];
  uint8_t errors[256];
  while (replyLength_ < WantedLength(minimumLength) && polls > 0) {
    size_t queued = port_.QueuedBytes();
    if (queued > 255) queued = 255;
    const size_t delivered = port_.Read(buffer, errors, queued);
    for (size_t i = 0; i < delivered && i < sizeof buffer; ++i) Feed(buffer[i], errors[i]);
    // On a message network the whole answer was queued with the request:
    // there is nothing more to wait for.
    if (!port_.PacedByTheLine()) break;
    --polls;
    if (!budgetForFrame && ByteCountStored()) {
      budgetForFrame = true;
      const int rest = WantedLength(minimumLength) - replyLength_;
      const int restPolls = static_cast<int>(std::ceil(rest * kCharacterMs / kPollMs));
      polls = std::max(polls, restPolls + kDeliveryPolls);
    }
    sleeper_.SleepMs(kPollMs);
  }
  return replyLength_ >= minimumLength;
}

ReplyKind TagProbe::JudgeReply(uint8_t delimiter, const uint8_t* address, size_t addressSize,
                               uint8_t command, uint8_t minimumLength) {
  frameStart_ = 0;
  // What the trace is told: why the first frame stored failed, unless a
  // later one is taken.
  FrameVerdict verdict{false, replyLength_ == 0 ? "no reply delimiter after a preamble" : ""};
  bool firstJudged = false;
  auto judged = [this, &verdict](ReplyKind kind) {
    port_.ReplyJudged(verdict);
    return kind;
  };
  size_t at = 0;
  while (at < replyLength_) {
    ResponseFrame frame;
    const ReplyCheck check = reply_[at] == delimiter
                                 ? CheckReply(reply_, replyErrors_, replyLength_, at, address,
                                              addressSize, command, kProbeReplyCapacity, &frame)
                                 : ReplyCheck::kNotFound;
    if (!firstJudged) {
      verdict = reply_[at] == delimiter
                    ? VerdictOf(check)
                    : FrameVerdict{false, "a reply delimiter of the other frame type"};
      firstJudged = true;
    }
    if (check == ReplyCheck::kOk &&
        KindOf(frame.responseCode) == ResponseKind::kCommunicationError) {
      // The instrument reports a communication error in the request it
      // heard: whatever the reply carries, it is no answer to the command.
      if (at == 0) verdict = FrameVerdict{false, "the instrument reports a communication error"};
    } else if (check == ReplyCheck::kOk && frame.dataLength > 0 &&
               !ReplyCarriesData(frame.responseCode)) {
      // An error (busy among them) with data: the command was not carried
      // out, so its data are no identity and no tag.
      if (at == 0) {
        verdict = FrameVerdict{false, "the instrument reports error " +
                                          std::to_string(frame.responseCode) +
                                          ": the command was not carried out"};
      }
    } else if (check == ReplyCheck::kOk) {
      if (frame.frameLength >= minimumLength) {
        frameStart_ = at;
        verdict = FrameVerdict{true, ""};
        return judged(ReplyKind::kAnswer);
      }
      // Busy: the whole of what was stored is the one short frame.
      if (at == 0 && replyLength_ == kBusyReplyLength && frame.dataLength == 0 &&
          frame.responseCode == kBusyResponseCode) {
        verdict = FrameVerdict{true, "busy"};
        return judged(ReplyKind::kBusy);
      }
      if (at == 0) verdict = FrameVerdict{false, "shorter than the reply this command gives"};
    }
    // What the receive stored may begin with a fragment (of a reply cut
    // short, or noise that looked like a delimiter); a whole reply may follow
    // it, announced by its preambles.
    const long next = FindReply(reply_ + at + 1, replyLength_ - at - 1, delimiter);
    if (next < 0) break;
    at += 1 + static_cast<size_t>(next);
  }
  return judged(ReplyKind::kRejected);
}

}  // namespace hart
