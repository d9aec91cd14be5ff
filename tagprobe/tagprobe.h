// The console tag reader: finds the instrument at polling address 0 with
// command 0, prints its manufacturer and device type codes, reads its tag
// with command 13 (again and again while the instrument answers busy) and
// prints it.
//
// Every reply is judged as a HART reply before a byte of it is used: the
// reply delimiter of the frame type asked for, the whole frame as its byte
// count gives it, the address and command echoed, the check byte, and no
// character of the frame received with a line error. A reply that fails
// counts as no reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tagprobe/probe_port.h"

namespace hart {

inline constexpr size_t kProbeRequestPreambles = 5;
inline constexpr size_t kProbeReplyCapacity = 256;
// The reply length is a byte; storing stops once it reaches this, and the
// length stays there.
inline constexpr uint8_t kProbeReplyLengthLimit = 255;
inline constexpr uint8_t kCommand0ReplyMinimum = 19;
inline constexpr uint8_t kCommand13ReplyMinimum = 32;
// A busy answer to command 13: delimiter, five address bytes, command, byte
// count, response code 32, status, check byte.
inline constexpr uint8_t kBusyReplyLength = 11;
inline constexpr uint8_t kBusyResponseCode = 32;

// Exit status: the tag was read, or it was not (for whatever reason).
inline constexpr int kProbeExitTagRead = 0;
inline constexpr int kProbeExitFailed = 1;

// What a stored reply is worth.
enum class ReplyKind {
  kAnswer,    // a good reply frame, at least the minimum length
  kBusy,      // a good frame of exactly 11 bytes: response code 32, no data
  kRejected,  // anything else
};

// Number of 10 ms polls ReceiveReply makes for a reply of `minimumLength`
// bytes: (L x 9.16 + 300) / 10, truncated, in 8 bits.
uint8_t ReplyPollCount(uint8_t minimumLength);

class TagProbe {
 public:
  TagProbe(ProbePort& port, ProbeSleeper& sleeper, ProbeConsole& console)
      : port_(port), sleeper_(sleeper), console_(console) {}

  // The whole program: opens `portName` (shown as `shownName`), reads the
  // tag, waits for return. Returns the exit status: kProbeExitTagRead when
  // the tag was printed, kProbeExitFailed otherwise.
  int Run(const std::string& portName, const std::string& shownName);

  bool OpenComPort(const std::string& portName);
  bool IdentifyDevice(uint8_t pollingAddress);
  bool QueryTag();
  bool ReceiveReply(uint8_t minimumLength);
  // Judges what ReceiveReply stored as the reply to a request with this
  // reply delimiter, address (1 or 5 bytes) and command. The frame used is
  // the one from the stored delimiter on or, when that fails, a later one
  // announced by two preambles.
  // The port is told the verdict (a trace records it).
  ReplyKind JudgeReply(uint8_t delimiter, const uint8_t* address, size_t addressSize,
                       uint8_t command, uint8_t minimumLength);
  void ClosePort();

  const uint8_t* Reply() const { return reply_; }
  uint8_t ReplyLength() const { return replyLength_; }
  // Where the frame that JudgeReply accepted starts in Reply().
  size_t FrameStart() const { return frameStart_; }
  uint8_t ManufacturerId() const { return manufacturerId_; }
  uint8_t DeviceType() const { return deviceType_; }
  const uint8_t* DeviceId() const { return deviceId_; }
  const char* Tag() const { return tag_; }

 private:
  enum class RxState { kHunt, kAfterPreamble, kBody };

  // Sends the request and receives what answers it (judged by the caller).
  void SendRequest(size_t length, uint32_t pauseMs, uint8_t minimumLength);
  void Feed(uint8_t byte, uint8_t lineErrors);
  // The stored reply reaches as far as its byte count.
  bool ByteCountStored() const;
  uint8_t WantedLength(uint8_t minimumLength) const;

  ProbePort& port_;
  ProbeSleeper& sleeper_;
  ProbeConsole& console_;
  bool open_ = false;
  uint8_t request_[14] = {};
  uint8_t reply_[kProbeReplyCapacity] = {};
  uint8_t replyErrors_[kProbeReplyCapacity] = {};  // line error bits, per reply byte
  uint8_t replyLength_ = 0;
  size_t frameStart_ = 0;
  RxState state_ = RxState::kHunt;
  uint8_t manufacturerId_ = 0;
  uint8_t deviceType_ = 0;
  uint8_t deviceId_[3] = {};
  char tag_[9] = {};
};

}  // namespace hart
