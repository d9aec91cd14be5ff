// Finding the instruments on the loop: command 0 to every polling address
// in a short frame, each reply judged by the search's own tests, and the
// user's choice among the addresses that answered.
#pragma once

#include <cstdint>

#include "master/context.h"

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
  kCommandError,        // response code 6 or 16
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

// Polls addresses 0 to 15, three attempts each, shows a one-second pop-up
// for each fault, then lets the user choose among those that answered and
// adopts the choice. Returns 1 when an instrument was selected, 0 when none
// answered. The caller keeps the result in session.instrumentSelected.
int SearchInstruments(MasterContext& context);

}  // namespace hart
