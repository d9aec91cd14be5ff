// Finding an instrument at a polling address: command 0 in a short frame,
// a few attempts, each reply judged by the search's tests. The master's
// search and hartctl's scan poll through this one loop, so a reply is judged
// the same way by both; what each shows meanwhile goes through an observer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/line_observer.h"
#include "link/transport.h"

namespace hart {

// Why a command 0 reply of the search was not taken, in the order of the
// tests (kNone: it passed them all).
enum class SearchFault : uint8_t {
  kNone,
  kNoStartDelimiter,    // no FF FF 06 in what was received
  kTooShort,            // the frame does not lie wholly within what was received
  kAddressEcho,         // the polling address echoed differs (burst bit ignored)
  kCommandEcho,         // not command 0
  kCommunicationError,  // the instrument reports a communication error
  kCommandError,        // an error response code: command 0 was not carried out
  kByteCount,           // too few data for the identity
  kNoExpansionCode,     // data byte 0 is not 254
  kNeedsEeBurn,         // flags bit 1
  kChecksum,
  kParity,  // a character of the frame carries a line error flag
};

// What the tests took from a command 0 reply, as far as they got: the
// status bytes once they are known to be in the frame, the identity once
// the expansion code is seen.
struct SearchReply {
  uint8_t responseCode = 0;
  uint8_t deviceStatus = 0;
  bool hasIdentity = false;
  DeviceIdentity device{};
};

// Judges what a transaction brought back for polling address `address`.
SearchFault JudgeSearchReply(const Received& received, uint8_t address, SearchReply& taken);

// What the trace (and a user) is told of a reply the search judged:
// accepted, or why not, in the words of the fault.
FrameVerdict SearchVerdict(SearchFault fault);

// What a poll shows while it runs.
class PollObserver {
 public:
  virtual ~PollObserver() = default;
  // Attempt `attempt` (from 1) at `address` is about to be sent.
  virtual void Trying(uint8_t address, int attempt) = 0;
  // A reply at `address` failed the tests; the attempt counts as failed.
  virtual void Refused(uint8_t address, SearchFault fault) = 0;
};

inline constexpr int kPollAttempts = 3;

// What a poll found: the reply that passed every test, whole, and what it
// says.
struct PollResult {
  bool found = false;
  // Nothing could be asked: the way to the instruments failed (why went to
  // the watch). No other address can answer either.
  bool portFailed = false;
  LinkResult link = 0;    // of the transaction that found it
  size_t characters = 0;  // received, in `reply`
  std::array<uint8_t, kFrameBufferBytes> reply{};
  // Where the command 0 data lie in `reply`, and how many there are (12, 14
  // or 22 by universal revision, or more).
  size_t dataOffset = 0;
  size_t dataLength = 0;
  uint8_t responseCode = 0;
  uint8_t deviceStatus = 0;
  DeviceIdentity device{};
};

// Polls `address` with command 0 and `preambles` preambles, up to `attempts`
// times (as many of them as the transport gives a probe), until a reply
// passes every test or the port fails.
PollResult PollAddress(Transport& transport, TransactWatch& watch, uint8_t preambles,
                       uint8_t address, PollObserver& observer, int attempts = kPollAttempts);

}  // namespace hart
