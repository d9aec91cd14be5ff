/*
 * Explains the first status byte of a reply in words. KindOf sorts the byte into success, warning,
 * error or communication error, and ResponseCodeText takes its path from that. Communication
 * errors are spelled out flag by flag; other codes are looked up in a class table, and the classes
 * that depend on the command go on to the warning or error list. The tables are constant, so the
 * functions share no changing state.
 */
#include "core/response_codes.h"

#include "core/status_codes.h"

namespace hart {
namespace {

// Response codes 0-127 by class.
constexpr std::array<ResponseClass, 128> BuildClassTable() {
  using C = ResponseClass;
  // Later calls overwrite earlier ones, so the fill over 0 to 127 has to come first; codes that no
  // later call names, such as 1 and 17 to 23, keep it. The codes given a warning class here are
  // those IsWarningCode accepts. Change both together, or KindOf and the text will disagree about
  // a code.
  std::array<C, 128> table{};
  auto set = [&table](int first, int last, C c) {
    for (int code = first; code <= last; ++code) table[static_cast<size_t>(code)] = c;
  };
  set(0, 127, C::kUndefinedError);
  set(0, 0, C::kByteCountIncorrect);
  set(2, 2, C::kInvalidSelection);
  set(3, 3, C::kParameterTooLarge);
  set(4, 4, C::kParameterTooSmall);
  set(5, 5, C::kTooFewBytes);
  set(6, 6, C::kTransmitterSpecific);
  set(7, 7, C::kWriteProtected);
  set(8, 8, C::kWarningByCommand);
  set(9, 13, C::kErrorByCommand);
  set(14, 14, C::kWarningByCommand);
  set(15, 15, C::kErrorByCommand);
  set(16, 16, C::kAccessRestricted);
  set(24, 27, C::kUndefinedWarning);
  set(28, 28, C::kInvalidUnits);
  set(29, 29, C::kErrorByCommand);
  set(30, 31, C::kWarningByCommand);
  set(32, 32, C::kBusy);
  set(64, 64, C::kNotImplemented);
  set(65, 95, C::kErrorByCommand);
  set(96, 111, C::kUndefinedWarning);
  set(112, 127, C::kWarningByCommand);
  return table;
}

// The lists inside an entry only refer to arrays stored elsewhere. Those arrays live as long as
// the program because the entries are initialised at namespace scope; an entry filled from
// temporary lists inside a function could be left pointing at dead storage.
const CommandMeaning kWarnings[] = {
    {{3}, 8, {"Field Instrument warning", "of Update Failure"}},
    {{34}, 8, {"Field Instrument warning of", "Set to Nearest Possible Value"}},
    {{35, 36}, 14, {"Field Instrument warning", "of Span Too Small"}},
    {{37},
     14,
     {"Field Instrument warning", "of New Lower Range Value", "Pushed Upper Range Value",
      "Over Sensor Limit"}},
};

// A code may appear several times with different commands: 9 is a range value too high for command
// 35 but an applied process too high for 36 and 37. A pair of command and code should stay unique,
// since the search stops at its first match.
const CommandMeaning kErrors[] = {
    {{35}, 9, {"Lower Range Value Too High"}},
    {{35}, 10, {"Lower Range Value Too Low"}},
    {{35}, 11, {"Upper Range Value Too High"}},
    {{35}, 12, {"Upper Range Value Too Low"}},
    {{35}, 13, {"Upper and Lower Range Values", "Out of Limits"}},
    {{36, 37}, 9, {"Applied Process Too High"}},
    {{36, 37}, 10, {"Applied Process Too Low"}},
    {{40}, 11, {"It is in Multidrop Mode"}},
    {{45, 46}, 9, {"Not in Proper Current Mode"}},
    {{45, 46}, 11, {"In Multidrop Mode"}},
};

// The array is taken by reference so that its length is deduced and new entries need no count. The
// result points into the table, so callers don't own it.
template <size_t N>
const CommandMeaning* Find(const CommandMeaning (&meanings)[N], uint8_t command, uint8_t code) {
  for (const CommandMeaning& meaning : meanings) {
    if (meaning.code != code) continue;
    for (uint8_t c : meaning.commands) {
      if (c == command) return &meaning;
    }
  }
  return nullptr;
}

std::string Joined(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) {
    if (!text.empty()) text += ' ';
    text += line;
  }
  return text;
}

}  // namespace

// The extern declaration in the header gives this const external linkage. Its builder is
// constexpr, so the table is filled before any dynamic initialisation could read it.
const std::array<ResponseClass, 128> ResponseClassTable = BuildClassTable();

const char* ResponseClassWords(ResponseClass responseClass) {
  using C = ResponseClass;
  switch (responseClass) {
    case C::kUndefinedError:
      return "Undefined Error";
    case C::kInvalidSelection:
      return "Invalid Selection";
    case C::kParameterTooLarge:
      return "Parameter Too Large";
    case C::kParameterTooSmall:
      return "Parameter Too Small";
    case C::kTooFewBytes:
      return "Too Few Bytes Received";
    case C::kWriteProtected:
      return "Write Protected";
    case C::kWarningByCommand:
      return "warning";
    case C::kErrorByCommand:
      return "error";
    case C::kAccessRestricted:
      return "Access Restricted";
    case C::kUndefinedWarning:
      return "Undefined Warning";
    case C::kBusy:
      return "Busy";
    case C::kNotImplemented:
      return "Command Not Implemented";
    case C::kInvalidUnits:
      return "Invalid Range Units Code";
    case C::kByteCountIncorrect:
      return "Received Byte Count is incorrect";
    case C::kTransmitterSpecific:
      return "Xmitter Specific Command Error";
  }
  // Reached only by a value outside the enumerators, as each of them has a case above.
  return "Undefined Error";
}

const CommandMeaning* FindWarningMeaning(uint8_t command, uint8_t code) {
  return Find(kWarnings, command, code);
}
const CommandMeaning* FindErrorMeaning(uint8_t command, uint8_t code) {
  return Find(kErrors, command, code);
}

ResponseKind KindOf(uint8_t responseCode) {
  // Bit 7 is tested first because the low bits are then flags, not a code: 0x90 reports a framing
  // error and would otherwise come out as kError.
  if (responseCode & kCommunicationErrorBit) return ResponseKind::kCommunicationError;
  if (responseCode == kRcSuccess) return ResponseKind::kSuccess;
  return IsWarningCode(responseCode) ? ResponseKind::kWarning : ResponseKind::kError;
}

const char* ResponseKindWords(ResponseKind kind) {
  switch (kind) {
    case ResponseKind::kSuccess:
      return "success";
    case ResponseKind::kWarning:
      return "warning";
    case ResponseKind::kError:
      return "error";
    case ResponseKind::kCommunicationError:
      return "communication error";
  }
  return "error";
}

std::string CommunicationErrorWords(uint8_t statusByte) {
  struct Flag {
    uint8_t bit;
    const char* words;
  };
  // Texts appear in this order. The last mask covers two bits, so either or both give a single
  // "undefined flags". Bit 7 is in no mask and has no effect: 0xC8 gives "vertical parity error,
  // longitudinal parity error".
  static constexpr Flag kFlags[] = {
      {0x40, "vertical parity error"},     {0x20, "overrun error"},   {0x10, "framing error"},
      {0x08, "longitudinal parity error"}, {0x02, "buffer overflow"}, {0x05, "undefined flags"},
  };
  std::string text;
  for (const Flag& flag : kFlags) {
    if ((statusByte & flag.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += flag.words;
  }
  return text;
}

std::string ResponseCodeText(uint8_t command, uint8_t responseCode) {
  const ResponseKind kind = KindOf(responseCode);
  if (kind == ResponseKind::kCommunicationError) {
    const std::string flags = CommunicationErrorWords(responseCode);
    // 0x80 alone has no flag to name, so the colon is left out too.
    return flags.empty() ? "communication error" : "communication error: " + flags;
  }
  // Success has to leave before the table lookup, where code 0 stands for an incorrect byte count.
  if (kind == ResponseKind::kSuccess) return "success";
  // Bit 7 is already clear at this point; the mask keeps the index within the 128 entries whatever
  // happens above.
  const ResponseClass c = ResponseClassTable[responseCode & 0x7F];
  if (c == ResponseClass::kWarningByCommand || c == ResponseClass::kErrorByCommand) {
    const CommandMeaning* meaning = c == ResponseClass::kWarningByCommand
                                        ? FindWarningMeaning(command, responseCode)
                                        : FindErrorMeaning(command, responseCode);
    // Having a by-command class doesn't mean the command defines the code. Command 35 with code 9
    // finds "Lower Range Value Too High", while command 40 with code 9 finds nothing and gets the
    // general sentence.
    if (meaning == nullptr) {
      return c == ResponseClass::kWarningByCommand ? "a warning that is not valid for this command"
                                                   : "an error that is not valid for this command";
    }
    return Joined(meaning->lines);
  }
  return ResponseClassWords(c);
}

}  // namespace hart
