// The fields `hartctl set` writes, named as the records of info and read
// name them, and their values as a command line gives them
// ("damping_s=2.5", "range_unit=kPA", "date=1995-03-07").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"

namespace hart::ctl {

enum class SetField {
  kTag,
  kLongTag,
  kDescriptor,
  kMessage,
  kDate,
  kFinalAssemblyNumber,
  kDamping,
  kUpperRangeValue,
  kLowerRangeValue,
  kRangeUnit,
  kPvUnit,
  kPollingAddress,
};

// One field of the table: its name and what its value is, for messages,
// --help and the manual page.
struct SettableField {
  const char* name;
  SetField field;
  const char* takes;  // "up to 8 characters of packed ASCII"
};
// Every field, in the order --help lists them.
const std::vector<SettableField>& SettableFields();
const char* FieldName(SetField field);

// A field to write and its new value, checked.
struct FieldWrite {
  SetField field = SetField::kTag;
  std::string written;  // the value as given
  // Tag, descriptor and message in capitals, unpadded; the long tag in ISO
  // Latin-1.
  std::string text;
  float number = 0;    // damping (seconds), range values
  uint32_t whole = 0;  // final assembly number, unit code, polling address
  DeviceDate date{};   // date, unless `today`
  bool today = false;  // date=today: the computer's date when it is written
};

// Reads FIELD=VALUE; false with the message ("bad value for damping_s:
// "x": a number of seconds, 0 or more") when it is none.
bool ParseFieldWrite(const std::string& argument, FieldWrite& write, std::string& error);

// The unit `text` names: its code (0-255), or its name in the units table
// ("kPA"; small and capital letters alike where that names one unit only).
bool ParseUnit(const std::string& text, uint8_t& code);

}  // namespace hart::ctl
