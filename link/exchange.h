// The addressed command exchange: one HART command in a long frame to the
// selected instrument, up to ten transactions, the reply picked out of what
// was received and checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status_codes.h"
#include "link/transport.h"

namespace hart {

// What the exchange needs from the screen and keyboard. The link draws
// nothing itself; the interactive master implements this with its windows.
// As the transport's watch it also says whether a key press is waiting (it
// is not taken) and shows why the way to the instruments failed.
class ExchangeDisplay : public TransactWatch {
 public:
  // The attempt number (1-10) is about to be tried.
  virtual void ShowAttempt(int attempt) = 0;
  // True when every reply's bytes are to be shown (the master asks at
  // start-up).
  virtual bool ShowsReceivedBytes() const { return false; }
  // Every character received by a transaction, as one line of lower-case
  // hexadecimal bytes each followed by a blank ("ff ff 86 91 "). Called only
  // when ShowsReceivedBytes().
  virtual void ShowReceivedBytes(const char* line) = 0;
  // A pause with the screen up to date (the one second after received bytes).
  virtual void Pause(uint32_t pauseMs) = 0;
};

// The exchange's view of a program with no screen and no keyboard (a
// command-line tool, a benchmark): nothing is shown, and only an end
// request (platform/signals.h) stops an exchange between attempts.
class UnattendedDisplay : public ExchangeDisplay {
 public:
  bool KeyWaiting() override;
  void ShowAttempt(int attempt) override { lastAttempt_ = attempt; }
  void ShowReceivedBytes(const char* /*line*/) override {}
  void Pause(uint32_t /*pauseMs*/) override {}
  // The attempt the last exchange got to.
  int LastAttempt() const { return lastAttempt_; }

 private:
  int lastAttempt_ = 0;
};

inline constexpr int kExchangeAttempts = 10;
inline constexpr uint16_t kExchangeFailed = 1;
inline constexpr uint16_t kExchangeKeyWaiting = 2;
inline constexpr uint16_t kExchangeReplyTooLong = 3;
inline constexpr size_t kMaxRequestData = 60;

// Everything an exchange runs on: what carries its frames, and the screen
// and keyboard.
struct LinkContext {
  Transport& transport;
  ExchangeDisplay& display;
  // Attempts before the exchange gives up (a find by tag that most
  // instruments leave unanswered needs fewer than ten).
  int attempts = kExchangeAttempts;
  // The request goes where nobody may answer (a find by tag at the
  // broadcast address): each attempt is a probe (Transport::Probe), as
  // many of them as the transport gives a probe.
  bool probe = false;
};

// What to do with a reply whose data are longer than the reply capacity.
// HART's later universal revisions only append data bytes to a command's
// reply, and a master reads the ones it knows: such a reply is cut to the
// capacity. Where the whole reply is the result (a user-defined command) it
// is refused instead, as a reply that does not fit.
//
// A reply longer than the receive room (the transport's cap: 60 characters
// on the modem line, preambles included) cannot be checked to its end. When
// what came of it begins as the answer to the request, it is taken for what
// it is: the instrument's answer, too long to be taken, and the exchange
// ends there (kExchangeReplyTooLong) instead of sending the request again,
// which would have the instrument carry it out again. So does a refused
// reply that is a whole, sound frame.
enum class LongerReply { kCut, kRefuse };

// What came of an exchange: whether a valid reply arrived, and when one
// did, its status bytes and the number of data bytes handed over. Value()
// packs it as the exchange's 16-bit result: data length * 256 on a valid
// reply, 1 after the attempts without one, 2 when a key was waiting before
// an attempt, 3 when the answer was longer than can be taken.
class ExchangeResult {
 public:
  enum class Outcome {
    kReplied,     // a valid reply arrived (its response code may still report an error)
    kNoReply,     // no valid reply within the attempts
    kKeyWaiting,  // a key was waiting, so the exchange stopped before an attempt
    kTooLong,     // the instrument answered longer than can be taken; not asked again
  };

  explicit constexpr ExchangeResult(uint16_t value, uint8_t responseCode = 0,
                                    uint8_t deviceStatus = 0)
      : value_(value),
        responseCode_(IsReply(value) ? responseCode : 0),
        deviceStatus_(IsReply(value) ? deviceStatus : 0) {}

  constexpr uint16_t Value() const { return value_; }
  constexpr Outcome What() const {
    if (IsReply(value_)) return Outcome::kReplied;
    if (value_ == kExchangeKeyWaiting) return Outcome::kKeyWaiting;
    return value_ == kExchangeReplyTooLong ? Outcome::kTooLong : Outcome::kNoReply;
  }
  // A valid reply arrived (its response code may still report an error).
  constexpr bool Replied() const { return IsReply(value_); }
  // No reply that could be taken: the attempts without a valid reply, or an
  // answer longer than can be taken (TooLong()), which was not asked for
  // again.
  constexpr bool NoReply() const {
    return value_ == kExchangeFailed || value_ == kExchangeReplyTooLong;
  }
  // The instrument answered with a reply longer than can be taken.
  constexpr bool TooLong() const { return value_ == kExchangeReplyTooLong; }
  // A key was waiting, so the exchange stopped before an attempt: nothing
  // more was sent and no reply was taken.
  constexpr bool KeyWaiting() const { return value_ == kExchangeKeyWaiting; }
  // Data bytes handed over (0 unless Replied()).
  constexpr uint8_t DataCount() const { return Replied() ? static_cast<uint8_t>(value_ >> 8) : 0; }
  // A reply with exactly `count` data bytes.
  constexpr bool RepliedWith(uint8_t count) const { return Replied() && DataCount() == count; }
  // The reply's status bytes: the response code and the field device
  // status (both 0 unless Replied()).
  constexpr uint8_t ResponseCode() const { return responseCode_; }
  constexpr uint8_t DeviceStatus() const { return deviceStatus_; }
  // A reply whose data may be taken: success or a warning.
  constexpr bool CarriesData() const { return Replied() && ReplyCarriesData(responseCode_); }

 private:
  static constexpr bool IsReply(uint16_t value) { return (value & 0xFF) == 0; }

  uint16_t value_;
  uint8_t responseCode_;
  uint8_t deviceStatus_;
};

// One command to `device` in a long frame, up to link.attempts (ten)
// attempts, each reply picked out of what came back and checked; a port
// that failed ends them (there is nobody to ask again). On a valid
// reply its data go into `reply` (a longer reply is cut to `replyCapacity`
// and reports that many); otherwise `reply` is as the caller passed it.
ExchangeResult ExchangeCommand(const LinkContext& link, const uint8_t* requestData,
                               uint8_t requestLength, uint8_t* reply, uint8_t replyCapacity,
                               const DeviceIdentity& device, uint8_t command,
                               LongerReply longer = LongerReply::kCut);

// The received-bytes line: each byte in lower-case hex without leading zeros,
// followed by a blank. `out` needs 3 * count + 1 bytes.
void FormatReceivedBytes(const uint8_t* bytes, size_t count, char* out);

}  // namespace hart
