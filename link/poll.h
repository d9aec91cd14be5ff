// Finding an instrument at a polling address: command 0 in a short frame,
// a few attempts, each reply judged by the search's tests. The master's
// search and hartctl's scan poll through this one loop, so a reply is judged
// the same way by both; what each shows meanwhile goes through an observer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/line_observer.h"
#include "link/master_session.h"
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

// Judges the `characters` received for polling address `address` (in
// session.rxData and rxStatus). Takes the status bytes into the session once
// they are known to be in the frame, and the identity into session.device
// once the expansion code is seen.
SearchFault JudgeSearchReply(MasterSession& session, uint8_t address, size_t characters);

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

struct PollResult {
  bool found = false;
  LinkResult link = 0;    // of the transaction that found it
  size_t characters = 0;  // received, in session.rxData
  // Where the command 0 data lie in session.rxData, and how many there are
  // (12, 14 or 22 by universal revision, or more).
  size_t dataOffset = 0;
  size_t dataLength = 0;
};

// Polls `address` with command 0 and `preambles` preambles, up to `attempts`
// times, until a reply passes every test. When one does, session.rxData
// holds it and session.device the identity.
PollResult PollAddress(MasterSession& session, Transport& transport, TransactWatch& watch,
                       uint8_t preambles, uint8_t address, PollObserver& observer,
                       int attempts = kPollAttempts);

}  // namespace hart
