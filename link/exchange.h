// The addressed command exchange: one HART command in a long frame to the
// selected instrument, up to ten transactions, the reply picked out of what
// was received and checked.
#pragma once

#include <cstddef>
#include <cstdint>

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
  // Every character received by a transaction, as one line of lower-case
  // hexadecimal bytes each followed by a blank ("ff ff 86 91 "). Called only
  // when the session asks for received bytes to be shown.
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

// Everything an exchange runs on besides the session: what carries its
// frames, and the screen and keyboard.
struct LinkContext {
  Transport& transport;
  ExchangeDisplay& display;
  // Attempts before the exchange gives up (a find by tag that most
  // instruments leave unanswered needs fewer than ten).
  int attempts = kExchangeAttempts;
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

// Returns data length * 256 on a valid reply (status bytes in
// session.responseCode / deviceStatus, data in `reply`; a longer reply is
// cut to `replyCapacity` and reports that many), 1 after link.attempts
// (ten) failed attempts, 2 when a key was waiting before an attempt, 3 when
// the answer was longer than can be taken. After 1, 2 or 3 the status bytes
// are 0 and `reply` is as the caller passed it.
uint16_t ExchangeCommand(MasterSession& session, const LinkContext& link,
                         const uint8_t* requestData, uint8_t requestLength, uint8_t* reply,
                         uint8_t replyCapacity, const DeviceIdentity& device, uint8_t command,
                         LongerReply longer = LongerReply::kCut);

// The result of ExchangeCommand read through names.
class ExchangeResult {
 public:
  explicit constexpr ExchangeResult(uint16_t value) : value_(value) {}
  constexpr uint16_t Value() const { return value_; }
  // A valid reply arrived (its response code may still report an error).
  constexpr bool Replied() const { return (value_ & 0xFF) == 0; }
  // No reply that could be taken: ten attempts without a valid reply, or an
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

 private:
  uint16_t value_;
};

// The received-bytes line: each byte in lower-case hex without leading zeros,
// followed by a blank. `out` needs 3 * count + 1 bytes.
void FormatReceivedBytes(const uint8_t* bytes, size_t count, char* out);

}  // namespace hart
