/*
 * Turns the data bytes of a reply into plain structs, one decoder for each layout. Each decoder
 * checks the length before it reads or writes anything, so a refused reply leaves the caller's
 * output as it was. Fixed layouts demand an exact count, while layouts that may grow take a
 * minimum and ignore extra bytes. Multi-byte integers arrive high byte first and go through the
 * small helpers here, and texts through one helper for packed ASCII and one for Latin-1. The
 * decoders share no state and can be called in any order.
 */
#include "core/replies.h"

namespace hart {
namespace {

uint16_t Uint16At(const uint8_t* data) { return static_cast<uint16_t>(data[0] << 8 | data[1]); }
uint32_t Uint32At(const uint8_t* data) {
  // Each byte is widened before its shift: a plain uint8_t promotes to int, where a byte of 0x80
  // or more shifted by 24 would reach the sign bit.
  return uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
}

std::string Unpacked(const uint8_t* packed, size_t bytes) {
  // Sized for the longest text unpacked here, the message of command 12. Four characters come from
  // three bytes, so its 24 bytes fill 32 characters; a longer field would need a larger buffer.
  char text[kMessageChars];
  const size_t chars = UnpackAscii(packed, bytes, text);
  return std::string(text, chars);
}

// Latin-1 bytes up to the first NUL.
std::string Latin1Field(const uint8_t* data, size_t size) {
  // The size is tested before the byte is read, because a text that fills its field has no NUL to
  // stop at.
  size_t end = 0;
  while (end < size && data[end] != 0) ++end;
  return std::string(reinterpret_cast<const char*>(data), end);
}

}  // namespace

bool DecodeIdentity(const uint8_t* data, size_t length, IdentityReply& out) {
  if (length < kCommand0DataLength) return false;
  // Clears what an earlier reply left in `out`, so the optional fields and their flags can't
  // survive into a shorter reply.
  out = IdentityReply{};
  out.identity = IdentityFromCommand0(data);
  out.universalRevision = data[4];
  out.deviceRevision = data[5];
  if (length >= 14) {
    out.hasRevision6Fields = true;
    out.replyPreambles = data[12];
    out.maxDeviceVariables = data[13];
  }
  // Separate from the test for 14 so that the groups build up: 22 bytes set both flags, 14 to 21
  // only the first, and 12 or 13 neither.
  if (length >= 22) {
    out.hasRevision7Fields = true;
    out.configChangeCounter = Uint16At(data + 14);
    out.extendedStatus = data[16];
    out.manufacturerId16 = Uint16At(data + 17);
    out.distributorId = Uint16At(data + 19);
    out.deviceProfile = data[21];
  }
  return true;
}

bool DecodeCommand1(const uint8_t* data, size_t length, PrimaryVariable& out) {
  if (length < 5) return false;
  out = PrimaryVariable{data[0], FloatFromWire(data + 1)};
  return true;
}

bool DecodeCommand2(const uint8_t* data, size_t length, CurrentAndPercent& out) {
  if (length < 8) return false;
  out = CurrentAndPercent{FloatFromWire(data), FloatFromWire(data + 4)};
  return true;
}

bool DecodeCommand3(const uint8_t* data, size_t length, DynamicVariables& out) {
  // Four bytes of current plus one to four groups of five. The list also refuses a current without
  // variables (4 bytes) and keeps the count within the array.
  if (length != 9 && length != 14 && length != 19 && length != 24) return false;
  out = DynamicVariables{};
  out.loopCurrentMa = FloatFromWire(data);
  // For 19 bytes, (19 - 4) / 5 gives 3 variables, which start at offsets 4, 9 and 14.
  out.count = static_cast<int>((length - 4) / 5);
  for (int i = 0; i < out.count; ++i) {
    const uint8_t* at = data + 4 + 5 * i;
    out.variable[i] = DynamicVariables::Variable{at[0], FloatFromWire(at + 1)};
  }
  return true;
}

bool DecodeCommand13(const uint8_t* data, size_t length, TagDescriptorDate& out) {
  constexpr size_t kTextBytes = kTagBytes + kDescriptorBytes;
  if (length != kTextBytes + 3) return false;
  // Tag and descriptor are unpacked in one go and then split by characters. This works because the
  // tag's 8 characters take exactly 6 bytes, so the descriptor starts on a byte boundary.
  const std::string text = Unpacked(data, kTextBytes);
  out.tag = text.substr(0, kTagChars);
  out.descriptor = text.substr(kTagChars, kDescriptorChars);
  out.date = DeviceDate{data[kTextBytes], data[kTextBytes + 1], data[kTextBytes + 2]};
  return true;
}

bool DecodeCommand12(const uint8_t* data, size_t length, std::string& message) {
  if (length != kMessageBytes) return false;
  message = Unpacked(data, kMessageBytes);
  return true;
}

bool DecodeCommand16(const uint8_t* data, size_t length, uint32_t& finalAssemblyNumber) {
  if (length != 3) return false;
  finalAssemblyNumber = Uint24FromWire(data);
  return true;
}

bool DecodeCommand15(const uint8_t* data, size_t length, OutputInformation& out) {
  if (length < 17) return false;
  out = OutputInformation{};
  out.alarmSelection = data[0];
  out.transferFunction = data[1];
  out.rangeUnits = data[2];
  out.upperRange = FloatFromWire(data + 3);
  out.lowerRange = FloatFromWire(data + 7);
  out.damping = FloatFromWire(data + 11);
  out.writeProtect = data[15];
  out.distributorId = data[16];
  if (length >= 18) {
    out.hasChannelFlags = true;
    out.channelFlags = data[17];
  }
  return true;
}

bool DecodeCommand9(const uint8_t* data, size_t length, DeviceVariablesWithStatus& out) {
  constexpr size_t kSlotBytes = 8, kTimeStampBytes = 4;
  if (length < 1 + kSlotBytes) return false;
  const size_t rest = length - 1;
  // The length alone tells whether a time stamp follows: four bytes left over after whole slots.
  // With 21 bytes, `rest` is 20, which makes two slots and a stamp; any other remainder but zero
  // is refused.
  const bool stamped = rest % kSlotBytes == kTimeStampBytes;
  if (rest % kSlotBytes != 0 && !stamped) return false;
  const size_t slots = rest / kSlotBytes;
  // Must come before the loop, which writes `slot[i]` without a bound of its own.
  if (slots > kMaxDeviceVariableSlots) return false;
  out = DeviceVariablesWithStatus{};
  out.extendedStatus = data[0];
  out.count = static_cast<int>(slots);
  for (size_t i = 0; i < slots; ++i) {
    const uint8_t* at = data + 1 + kSlotBytes * i;
    out.slot[i] = DeviceVariableSlot{at[0], at[1], at[2], FloatFromWire(at + 3), at[7]};
  }
  if (stamped) {
    out.hasTimeStamp = true;
    out.timeStamp = Uint32At(data + 1 + kSlotBytes * slots);
  }
  return true;
}

const char* ProcessDataStatusWords(uint8_t status) {
  // Bits 7 and 6 hold the quality. 0x70 gives 1, "poor accuracy", and the same byte gives 3,
  // "constant", in LimitStatusWords, which reads bits 5 and 4.
  switch (status >> 6) {
    case 3:
      return "good";
    case 1:
      return "poor accuracy";
    case 2:
      return "manual/fixed";
    default:
      return "bad";
  }
}

const char* LimitStatusWords(uint8_t status) {
  switch ((status >> 4) & 0x03) {
    case 1:
      return "low limited";
    case 2:
      return "high limited";
    case 3:
      return "constant";
    default:
      return "not limited";
  }
}

bool DecodeCommand20(const uint8_t* data, size_t length, std::string& longTag) {
  if (length != kLongTagBytes) return false;
  longTag = Latin1Field(data, kLongTagBytes);
  return true;
}

bool DecodeCommand74(const uint8_t* data, size_t length, IoCapabilities& out) {
  if (length < 8) return false;
  out = IoCapabilities{data[0], data[1], data[2], Uint16At(data + 3), data[5], data[6], data[7]};
  return true;
}

bool DecodeCommand84(const uint8_t* data, size_t length, SubDeviceSummary& out) {
  constexpr size_t kLongTagAt = 12;
  // 12 bytes of header, 32 of long tag and 4 after it make the minimum of 48; the last fields are
  // placed relative to the end of the tag.
  if (length < kLongTagAt + kLongTagBytes + 4) return false;
  out = SubDeviceSummary{};
  out.index = Uint16At(data);
  out.card = data[2];
  out.channel = data[3];
  out.manufacturerId = Uint16At(data + 4);
  out.deviceType = Uint16At(data + 6);
  out.deviceId[0] = data[8];
  out.deviceId[1] = data[9];
  out.deviceId[2] = data[10];
  out.universalRevision = data[11];
  out.longTag = Latin1Field(data + kLongTagAt, kLongTagBytes);
  out.deviceRevision = data[kLongTagAt + kLongTagBytes];
  out.deviceProfile = data[kLongTagAt + kLongTagBytes + 1];
  out.distributorId = Uint16At(data + kLongTagAt + kLongTagBytes + 2);
  return true;
}

}  // namespace hart
