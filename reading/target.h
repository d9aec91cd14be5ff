// An instrument as a user or a plant file names it: by polling address,
// long address, tag or long tag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hart::reading {

// An instrument as the user names it.
struct Target {
  enum class Kind { kAddress, kTag, kLongTag, kLongAddress };
  Kind kind = Kind::kAddress;
  uint8_t address = 0;          // kAddress
  std::string text;             // kTag: capitals; kLongTag: ISO Latin-1
  uint8_t longAddress[5] = {};  // kLongAddress: 38 bits, master bit clear
  std::string written;          // as the user wrote it, for messages
};

// Reads a target: a polling address (0 to 63), a long address (ten
// hexadecimal digits), a tag (up to eight characters of packed ASCII; small
// letters become capitals) or a long tag (up to 32 characters of ISO
// Latin-1). address=, long-address=, tag= and long-tag= before it say which
// it is where it could read as another ("tag=12"). False, with why, when it
// is none of them.
bool ParseTarget(const std::string& text, Target& target, std::string& whyNot);

// Text for a field of packed ASCII: small letters as capitals; false when
// a character has no code in it.
bool PackedAsciiText(std::string_view text, std::string& capitals);
// Text for a long tag: ISO Latin-1 without control characters (its length
// is the caller's to check); false, with why, when it is not.
bool LongTagText(std::string_view utf8, std::string& latin1, std::string& whyNot);

}  // namespace hart::reading
