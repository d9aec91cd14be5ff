/*
 * Turns what a user writes into a Target. A prefix such as tag= picks one reader, whose answer is
 * final; without one the forms are tried from the strictest to the loosest, and the first whose
 * shape fits decides. Each reader makes its checks before it sets kind, but a refused target may
 * already have longAddress filled, so nothing but its written text is of use after a false return.
 */
#include "reading/target.h"

#include <cctype>
#include <string_view>

#include "core/encoding.h"
#include "core/frame.h"
#include "options/option_table.h"
#include "reading/text.h"

namespace hart::reading {
namespace {

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool ReadAddress(std::string_view text, Target& target, std::string& whyNot) {
  unsigned long value = 0;
  if (!cli::ParseNumber(text, 0, kMaxPollingAddress, value, 10)) {
    whyNot = "a polling address is 0 to 63";
    return false;
  }
  target.kind = Target::Kind::kAddress;
  target.address = static_cast<uint8_t>(value);
  return true;
}

bool ReadLongAddress(std::string_view text, Target& target, std::string& whyNot) {
  if (text.size() != 10 || !IsHexDigits(text)) {
    whyNot = "a long address is ten hexadecimal digits";
    return false;
  }
  // HexByte reports no bad digit, so the check above must come first. Pair i starts at digit 2 *
  // i: "2684001234" gives 26 84 00 12 34.
  for (size_t i = 0; i < 5; ++i) target.longAddress[i] = HexByte(text.substr(2 * i, 2));
  // The first byte carries 38 bits' worth: the master and burst bits are
  // the request's, not the instrument's.
  if (target.longAddress[0] > 0x3F) {
    whyNot = "the first byte of a long address is 00 to 3f";
    return false;
  }
  target.kind = Target::Kind::kLongAddress;
  return true;
}

bool ReadTag(std::string_view text, Target& target, std::string& whyNot) {
  std::string tag;
  if (!PackedAsciiText(text, tag)) {
    whyNot = "a tag is written in capitals, digits, blanks and the signs of packed ASCII";
    return false;
  }
  if (tag.empty() || tag.size() > kTagChars) {
    whyNot = "a tag is one to eight characters";
    return false;
  }
  target.kind = Target::Kind::kTag;
  target.text = tag;
  return true;
}

bool ReadLongTag(std::string_view text, Target& target, std::string& whyNot) {
  std::string latin1;
  if (!LongTagText(text, latin1, whyNot)) return false;
  // The length is counted after conversion: 32 times "é" is 64 bytes of UTF-8 but 32 of Latin-1,
  // and fits.
  if (latin1.empty() || latin1.size() > kLongTagBytes) {
    whyNot = "a long tag is one to 32 characters";
    return false;
  }
  target.kind = Target::Kind::kLongTag;
  target.text = latin1;
  return true;
}

}  // namespace

bool PackedAsciiText(std::string_view text, std::string& capitals) {
  capitals.clear();
  for (char c : text) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Bytes past 0x7F fail here whether char is signed (below 0x20) or not (above 0x5F).
    if (upper < 0x20 || upper > 0x5F) return false;
    capitals += upper;
  }
  return true;
}

bool LongTagText(std::string_view utf8, std::string& latin1, std::string& whyNot) {
  if (!Utf8ToLatin1(utf8, latin1)) {
    whyNot = "a long tag is written in the characters of ISO Latin-1";
    return false;
  }
  for (char c : latin1) {
    // As a signed char, "é" (0xE9) would be negative and pass for a control character.
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || (b >= 0x7F && b <= 0x9F)) {
      whyNot = "a long tag holds no control characters";
      return false;
    }
  }
  return true;
}

bool ParseTarget(const std::string& text, Target& target, std::string& whyNot) {
  target = Target{};
  target.written = text;
  std::string_view t = text;
  if (t.starts_with("address=")) return ReadAddress(t.substr(8), target, whyNot);
  if (t.starts_with("long-address=")) return ReadLongAddress(t.substr(13), target, whyNot);
  if (t.starts_with("tag=")) return ReadTag(t.substr(4), target, whyNot);
  if (t.starts_with("long-tag=")) return ReadLongTag(t.substr(9), target, whyNot);
  if (t.empty()) {
    whyNot = "a target is a polling address, a tag, a long tag or a long address";
    return false;
  }
  // Goes before the digits test, as "0123456789" passes both. There is no falling back:
  // "9999999999" is refused for its first byte, 99, and is a long tag only with long-tag= before
  // it.
  if (t.size() == 10 && IsHexDigits(t)) return ReadLongAddress(t, target, whyNot);
  if (IsDigits(t)) return ReadAddress(t, target, whyNot);
  std::string ignored;
  // "pump 7" ends here as the tag "PUMP 7"; nine characters, or a "{", go on to the long tag,
  // whose reason is the one kept.
  if (ReadTag(t, target, ignored)) return true;
  if (ReadLongTag(t, target, whyNot)) return true;
  whyNot =
      "neither a polling address (0-63), a tag (up to 8 characters), a long tag (up to 32) "
      "nor a long address (10 hexadecimal digits): " +
      whyNot;
  return false;
}

}  // namespace hart::reading
