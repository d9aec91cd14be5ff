#include "link/io_channel.h"

#include <algorithm>

#include "core/line_observer.h"
#include "core/status_codes.h"
#include "link/exchange.h"
#include "link/poll.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace hart {

namespace {

// Command 77: Send Command to Sub-Device (of an I/O system); command 0 reads
// the I/O system's own identity at polling address 0.
constexpr uint8_t kSubDeviceCommand = 77;
constexpr uint8_t kIoSystemPollingAddress = 0;
// Preambles of the requests to the I/O system on a line (HART-IP sends none).
constexpr uint8_t kIoSystemPreambles = 5;
// Command 74, Read I/O System Capabilities: 8 data bytes in its reply.
constexpr uint8_t kIoCapabilitiesCommand = 74;
constexpr uint8_t kIoCapabilitiesLength = 8;
// The data of command 77 before the embedded frame: card, channel and the
// preambles the sub-device needs.
constexpr size_t kSubDeviceHeader = 3;
// In its reply: card and channel, then the embedded reply.
constexpr size_t kSubDeviceReplyHeader = 2;
// Between the repetitions of a request answered with a delayed response.
constexpr uint32_t kDelayedRepeatMs = 250;
// While the repetition waits, a waiting key is looked for once a tick.
constexpr uint64_t kKeyLookUs = 54'945;
constexpr uint8_t kMostReplyData = 255;

constexpr const char* kNoIdentity =
    "the I/O system gives no identity (command 0 at polling address 0)";
constexpr const char* kNotIoSystem = "not an I/O system: the server does not answer command 74";

}  // namespace

// The watch of the requests to the I/O system: what the transport under it
// says goes on to the caller's watch and is kept as the channel's problem;
// a waiting key stops them only where `keysStop`.
class IoChannelTransport::InnerWatch final : public ExchangeDisplay {
 public:
  InnerWatch(IoChannelTransport& channel, TransactWatch& outer, bool keysStop)
      : channel_(channel), outer_(outer), keysStop_(keysStop) {}
  bool KeyWaiting() override { return keysStop_ && outer_.KeyWaiting(); }
  void LinkProblem(const std::string& problem) override { channel_.SetProblem(outer_, problem); }
  void LinkSecurity(const std::string& security) override { outer_.LinkSecurity(security); }
  void LinkWarning(const std::string& warning) override { outer_.LinkWarning(warning); }
  void ShowAttempt(int /*attempt*/) override {}
  void ShowReceivedBytes(const char* /*line*/) override {}
  void Pause(uint32_t /*pauseMs*/) override {}
  TransactWatch& Outer() { return outer_; }

 private:
  IoChannelTransport& channel_;
  TransactWatch& outer_;
  bool keysStop_;
};

// The transport under the channel as the exchange with the I/O system sees
// it: the checks' verdicts on the I/O system's answers are kept here, for
// the channel to say what it makes of them (an answer that carried a good
// embedded reply is judged by the checks of the reply it carried).
class IoChannelTransport::Quiet final : public Transport {
 public:
  explicit Quiet(Transport& inner) : inner_(inner) {}
  Received Transact(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override {
    judged_ = false;
    last_ = inner_.Transact(frame, frameLength, watch);
    return last_;
  }
  void ReplyJudged(const FrameVerdict& verdict) override {
    verdict_ = verdict;
    judged_ = true;
  }
  void Close() override {}

  // The last answer was judged and refused: why.
  bool Refused() const { return judged_ && !verdict_.accepted; }
  const std::string& Why() const { return verdict_.reason; }
  const Received& Last() const { return last_; }

 private:
  Transport& inner_;
  Received last_;
  FrameVerdict verdict_;
  bool judged_ = false;
};

IoChannelTransport::IoChannelTransport(std::unique_ptr<Transport> inner, uint8_t card,
                                       uint8_t channel, Clock& clock,
                                       const IoChannelOptions& options)
    : inner_(std::move(inner)), card_(card), channel_(channel), clock_(clock), options_(options) {}

void IoChannelTransport::SetProblem(TransactWatch& watch, const std::string& problem) {
  if (problem == problem_) return;
  problem_ = problem;
  watch.LinkProblem(problem_);
}

bool IoChannelTransport::EnsureIoSystem(InnerWatch& watch) {
  if (known_) return true;
  // Nothing the user types stops these: they are the port's opening.
  InnerWatch opening(*this, watch.Outer(), false);
  // The way to the I/O system first: where it fails, that is what is said.
  if (!inner_->Connect(opening)) return false;
  Quiet quiet(*inner_);
  struct Unseen final : PollObserver {
    void Trying(uint8_t, int) override {}
    void Refused(uint8_t, SearchFault) override {}
  } unseen;
  const PollResult polled =
      PollAddress(quiet, opening, kIoSystemPreambles, kIoSystemPollingAddress, unseen, 1);
  if (!polled.found) {
    if (!Ending()) SetProblem(watch.Outer(), kNoIdentity);
    return false;
  }
  // An instrument answers command 0 as well: only an I/O system reads out
  // its capabilities.
  uint8_t capabilities[kMostReplyData];
  const ExchangeResult caps =
      ExchangeCommand(LinkContext{quiet, opening, 1}, nullptr, 0, capabilities, sizeof capabilities,
                      polled.device, kIoCapabilitiesCommand);
  if (!caps.CarriesData() || caps.DataCount() < kIoCapabilitiesLength) {
    if (!Ending()) SetProblem(watch.Outer(), kNotIoSystem);
    return false;
  }
  ioSystem_ = polled.device;
  known_ = true;
  if (problem_ == kNoIdentity || problem_ == kNotIoSystem) SetProblem(watch.Outer(), "");
  return true;
}

bool IoChannelTransport::Connect(TransactWatch& watch) {
  InnerWatch inner(*this, watch, false);
  return known_ ? inner_->Connect(inner) : EnsureIoSystem(inner);
}

Received IoChannelTransport::DeliverCut(const Received& outer) {
  const size_t n = outer.Characters();
  const long d = FindReply(outer.data, n, kLongReplyDelimiter);
  // The embedded reply begins after the answer's delimiter, address,
  // command, byte count, status bytes, card and channel.
  const size_t at = d < 0 ? n
                          : static_cast<size_t>(d) + ByteCountOffset(kLongReplyDelimiter) + 3 +
                                kSubDeviceReplyHeader;
  if (at >= n) return Received{};
  return buffers_.Deliver(outer.data + at, n - at, true);
}

Received IoChannelTransport::Transact(const uint8_t* frame, uint8_t frameLength,
                                      TransactWatch& watch) {
  // No new request goes out once the program is asked to end.
  if (Ending()) return Received{};
  InnerWatch inner(*this, watch, true);
  if (!EnsureIoSystem(inner)) return Received{};

  // Command 77 request data: card, channel, the preambles the request had,
  // then the embedded request from its delimiter without its check byte.
  // Reply data: card, channel, then the embedded reply from its delimiter
  // without its check byte (delimiter, address, command, byte count,
  // response code, device status, data).
  size_t preambles = 0;
  while (preambles < frameLength && frame[preambles] == kPreamble) ++preambles;
  if (preambles + 1 >= frameLength) return Received{};
  const uint8_t* embedded = frame + preambles;
  const size_t embeddedLength = frameLength - preambles - 1;
  uint8_t data[kMostReplyData];
  if (kSubDeviceHeader + embeddedLength > sizeof data) return Received{};
  data[0] = card_;
  data[1] = channel_;
  data[2] = static_cast<uint8_t>(preambles);
  std::copy(embedded, embedded + embeddedLength, data + kSubDeviceHeader);
  const uint8_t dataLength = static_cast<uint8_t>(kSubDeviceHeader + embeddedLength);

  auto refuse = [this](const std::string& why) {
    inner_->ReplyJudged(FrameVerdict{false, why});
    return Received{};
  };
  const uint64_t giveUpUs = clock_.NowUs() + uint64_t{options_.delayedResponseLimitMs} * 1000;
  for (;;) {
    Quiet quiet(*inner_);
    uint8_t reply[kMostReplyData];
    const ExchangeResult answer =
        ExchangeCommand(LinkContext{quiet, inner, 1}, data, dataLength, reply, sizeof reply,
                        ioSystem_, kSubDeviceCommand);
    if (answer.TooLong()) {
      inner_->ReplyJudged(
          FrameVerdict{false, "command 77 reply of the I/O system: " + quiet.Why()});
      return DeliverCut(quiet.Last());
    }
    if (!answer.Replied()) {
      if (quiet.Refused()) return refuse("command 77 reply of the I/O system: " + quiet.Why());
      // No answer at all: the I/O system may have gone (a server that
      // restarts, another one in its place); it is asked who it is again.
      if (!answer.KeyWaiting() && !Ending()) known_ = false;
      return Received{};
    }
    const uint8_t rc = answer.ResponseCode();
    if (rc == kRcDelayedResponseInitiated || rc == kRcDelayedResponseRunning) {
      inner_->ReplyJudged(
          FrameVerdict{true, rc == kRcDelayedResponseInitiated
                                 ? "delayed response initiated (33): the request is repeated"
                                 : "delayed response running (34): the request is repeated"});
      const uint64_t nextUs = clock_.NowUs() + uint64_t{kDelayedRepeatMs} * 1000;
      if (nextUs >= giveUpUs) return refuse("delayed response without end: given up");
      // The pause between repetitions, cut short by a key or an end request.
      while (clock_.NowUs() < nextUs) {
        if (Ending() || watch.KeyWaiting()) return Received{};
        clock_.SleepUntilUs(std::min(nextUs, clock_.NowUs() + kKeyLookUs));
      }
      continue;
    }
    // Any other error means the I/O system could not deliver the command:
    // no reply from that sub-device.
    if (!ReplyCarriesData(rc)) {
      return refuse("the I/O system could not reach the sub-device: response code " +
                    std::to_string(rc));
    }
    const size_t count = answer.DataCount();
    if (count < kSubDeviceReplyHeader || reply[0] != card_ || reply[1] != channel_) {
      return refuse("command 77 reply for another card or channel");
    }
    // The outer check byte covered the embedded reply; it gets its own so
    // that the checks above judge it as a frame from the line. Like a
    // Token-Passing PDU's body it must be the one reply frame to the
    // embedded request and nothing else.
    std::vector<uint8_t> unwrapped(reply + kSubDeviceReplyHeader, reply + count);
    unwrapped.push_back(ComputeChecksum(unwrapped.data(), unwrapped.size()));
    const uint8_t delimiter = ReplyDelimiterFor(embedded[0]);
    const LoneFrame fit = CheckLoneFrame(unwrapped.data(), unwrapped.size(), delimiter);
    if (fit != LoneFrame::kWhole) {
      return refuse("the embedded reply is not one reply frame: " +
                    LoneFrameText(fit, unwrapped.data(), unwrapped.size(), delimiter));
    }
    return buffers_.Deliver(unwrapped.data(), unwrapped.size());
  }
}

}  // namespace hart
