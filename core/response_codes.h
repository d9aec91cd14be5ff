// Response codes explained: the class of every code (bits 0-6 of the first
// status byte), the words of the classes that read the same for every
// command, and the meanings of the warnings and errors that depend on the
// command. The master's response-code screens lay these words out in their
// windows; hartctl prints them on one line. One table, so a code means the
// same everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace hart {

// The classes of the response codes 0 to 127.
enum class ResponseClass : uint8_t {
  kUndefinedError = 0,
  kInvalidSelection = 1,
  kParameterTooLarge = 2,
  kParameterTooSmall = 3,
  kTooFewBytes = 4,
  kWriteProtected = 5,
  kWarningByCommand = 6,
  kErrorByCommand = 7,
  kAccessRestricted = 8,
  kUndefinedWarning = 9,
  kBusy = 10,
  kNotImplemented = 11,
  kInvalidUnits = 12,
  kByteCountIncorrect = 13,  // code 0 where the reply's data count was wrong
  kTransmitterSpecific = 14,
};
extern const std::array<ResponseClass, 128> ResponseClassTable;

// The words of a class that reads the same for every command: "Invalid
// Selection", "Busy", "Command Not Implemented". The by-command classes read
// "warning" and "error".
const char* ResponseClassWords(ResponseClass responseClass);

// A warning or an error whose meaning depends on the command: the commands
// it is defined for, the code, and its words in the lines the response-code
// screen breaks them into. A warning's lines say the whole of it ("Field
// Instrument warning", "of Update Failure"); an error's lines only its
// meaning ("Lower Range Value Too High").
struct CommandMeaning {
  std::initializer_list<uint8_t> commands;
  uint8_t code;
  std::initializer_list<const char*> lines;
};
// The meaning of warning `code` for `command`, or of error `code`; null when
// the pair has none (the code is then not valid for the command).
const CommandMeaning* FindWarningMeaning(uint8_t command, uint8_t code);
const CommandMeaning* FindErrorMeaning(uint8_t command, uint8_t code);

// How a reply's response code came out.
enum class ResponseKind {
  kSuccess,             // 0
  kWarning,             // carried out; the reply carries data
  kError,               // not carried out
  kCommunicationError,  // bit 7: the instrument did not get the request right
};
ResponseKind KindOf(uint8_t responseCode);
// "success", "warning", "error", "communication error".
const char* ResponseKindWords(ResponseKind kind);

// The error flags of a communication error report (bits 0-6 of a first
// status byte with bit 7 set), in words separated by ", ": "vertical
// parity error, framing error"; "" when none is set.
std::string CommunicationErrorWords(uint8_t statusByte);

// One line that explains the response code of a reply to `command` to a
// person: "success", "Busy", "Field Instrument warning of Update Failure",
// "Lower Range Value Too High", "communication error: framing error".
std::string ResponseCodeText(uint8_t command, uint8_t responseCode);

}  // namespace hart
