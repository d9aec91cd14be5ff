/*
 * Parses FIELD=VALUE arguments into a FieldWrite, checking whatever can be checked without asking
 * an instrument. ParseFieldWrite splits the argument, looks the name up in SettableFields and
 * hands the value to ReadValue, which picks the reader and the range for that field. The readers
 * return false with the expected form in `why`, and ParseFieldWrite builds the full message around
 * it. The table also supplies the names listed in that message and those FieldName returns.
 */
#include "hartctl/fields.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "core/frame.h"
#include "core/tables.h"
#include "hartctl/vocabulary.h"
#include "options/option_table.h"

namespace hart::ctl {
namespace {

// The largest number that fits in three bytes, 16,777,215.
constexpr uint32_t kLargestFinalAssemblyNumber = 0xFFFFFF;
// A date's year is one byte counted from 1900, so the last one is 1900 + 255 = 2155.
constexpr int kLastDateYear = kDateYearBase + 0xFF;

// Packed ASCII of at most `most` characters.
bool ReadPacked(std::string_view value, size_t most, std::string& text, std::string& why) {
  if (!PackedAsciiText(value, text)) {
    why = "capitals, digits, blanks and the signs of packed ASCII";
    return false;
  }
  // Measured on the converted text, which is what `write` keeps, not on the argument as typed.
  if (text.size() > most) {
    why = "at most " + std::to_string(most) + " characters";
    return false;
  }
  return true;
}

bool ReadLongTag(std::string_view value, std::string& text, std::string& why) {
  // LongTagText gives its own reason when it fails, so `why` is not set here.
  if (!LongTagText(value, text, why)) return false;
  if (text.size() > kLongTagBytes) {
    why = "at most 32 characters";
    return false;
  }
  return true;
}

// YYYY-MM-DD, a day of the calendar from 1900 to 2155, or "today".
bool ReadDate(std::string_view value, FieldWrite& write, std::string& why) {
  // Set ahead for all the failures of form below; it is still set on success, so `why` means
  // something only after false.
  why = "YYYY-MM-DD from 1900 to 2155, or today";
  if (value == "today") {
    // Just the flag is set; write.date keeps its default and must not be taken for the day.
    write.today = true;
    return true;
  }
  unsigned long year = 0, month = 0, day = 0;
  // The length is tested first, because the indexing and the substr calls below rely on ten
  // characters being there.
  if (value.size() != 10 || value[4] != '-' || value[7] != '-' ||
      !cli::ParseNumber(value.substr(0, 4), kDateYearBase, kLastDateYear, year, 10) ||
      !cli::ParseNumber(value.substr(5, 2), 1, 12, month, 10) ||
      !cli::ParseNumber(value.substr(8, 2), 1, 31, day, 10)) {
    return false;
  }
  write.date = DeviceDate{static_cast<uint8_t>(day), static_cast<uint8_t>(month),
                          static_cast<uint8_t>(year - kDateYearBase)};
  // The ranges above let 2024-02-30 through as day 30, month 2, year 124; this check knows the
  // length of the month.
  if (!IsCalendarDate(write.date)) {
    why = "no day of the calendar";
    return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The field decides which member of `write` is filled: text, date or today, whole, or number. The
// others keep their defaults, so a reader of `write` must go by its field.
bool ReadValue(SetField field, const std::string& value, FieldWrite& write, std::string& why) {
  switch (field) {
    case SetField::kTag:
      return ReadPacked(value, kTagChars, write.text, why);
    case SetField::kDescriptor:
      return ReadPacked(value, kDescriptorChars, write.text, why);
    case SetField::kMessage:
      return ReadPacked(value, kMessageChars, write.text, why);
    case SetField::kLongTag:
      return ReadLongTag(value, write.text, why);
    case SetField::kDate:
      return ReadDate(value, write, why);
    case SetField::kFinalAssemblyNumber: {
      unsigned long number = 0;
      why = "a whole number from 0 to 16777215";
      if (!cli::ParseNumber(value, 0, kLargestFinalAssemblyNumber, number, 10)) return false;
      write.whole = static_cast<uint32_t>(number);
      return true;
    }
    case SetField::kDamping:
      why = "a number of seconds, 0 or more";
      // The comparison runs only after a successful parse, and it would also refuse NaN, which is
      // not >= 0.
      return cli::ParseFloat(value, write.number) && write.number >= 0;
    case SetField::kUpperRangeValue:
    case SetField::kLowerRangeValue:
      why = "a number";
      // Negative values are allowed, and the two range ends are not compared, as each argument is
      // parsed by itself.
      return cli::ParseFloat(value, write.number);
    case SetField::kRangeUnit:
    case SetField::kPvUnit: {
      uint8_t code = 0;
      why = "a unit code (0-255) or the name of a unit (kPA, degC)";
      if (!ParseUnit(value, code)) return false;
      write.whole = code;
      return true;
    }
    case SetField::kPollingAddress: {
      unsigned long address = 0;
      why = "a polling address, 0 to 63";
      // Accepts up to 63 whatever the instrument, since its revision is not known while the
      // argument is parsed.
      if (!cli::ParseNumber(value, 0, kMaxPollingAddress, address, 10)) return false;
      write.whole = static_cast<uint32_t>(address);
      return true;
    }
  }
  // A field added to the table but given no case above is refused here.
  return false;
}

}  // namespace

const std::vector<SettableField>& SettableFields() {
  // Built on the first call and kept until the program ends, so pointers to its entries stay
  // valid. Its order is the order of the names in the error message.
  static const std::vector<SettableField> fields = {
      {"tag", SetField::kTag, "up to 8 characters of packed ASCII"},
      {"long_tag", SetField::kLongTag, "up to 32 characters of ISO Latin-1 (revision 6 on)"},
      {"descriptor", SetField::kDescriptor, "up to 16 characters of packed ASCII"},
      {"message", SetField::kMessage, "up to 32 characters of packed ASCII"},
      {"date", SetField::kDate, "YYYY-MM-DD, or today"},
      {"final_assembly_number", SetField::kFinalAssemblyNumber, "0 to 16777215"},
      {"damping_s", SetField::kDamping, "the damping in seconds"},
      {"upper_range_value", SetField::kUpperRangeValue, "in the range unit"},
      {"lower_range_value", SetField::kLowerRangeValue, "in the range unit"},
      {"range_unit", SetField::kRangeUnit, "a unit's code or name"},
      {"pv_unit", SetField::kPvUnit, "a unit's code or name"},
      {"polling_address", SetField::kPollingAddress, "0 to 15; up to 63 from revision 6 on"},
  };
  return fields;
}

const char* FieldName(SetField field) {
  for (const SettableField& f : SettableFields()) {
    if (f.field == field) return f.name;
  }
  return "";
}

bool ParseUnit(const std::string& text, uint8_t& code) {
  unsigned long number = 0;
  // Digits are tried first, so a number from 0 to 255 is taken as a code even if the table has no
  // name for it.
  if (cli::ParseNumber(text, 0, 255, number, 10)) {
    code = static_cast<uint8_t>(number);
    return true;
  }
  constexpr const char* kUnnamed = "Undefined";
  if (text.empty() || text == kUnnamed) return false;
  // An exact spelling wins at once. Otherwise matches that ignore case are counted, and a single
  // one is needed: "kpa" finds kPA, but a spelling that fits two entries is refused as ambiguous.
  // `code` may have been changed even when the result is false.
  int matches = 0;
  for (int c = 0; c < 256; ++c) {
    if (text == UnitTable[c]) {
      code = static_cast<uint8_t>(c);
      return true;
    }
    if (Lower(text) == Lower(UnitTable[c])) {
      code = static_cast<uint8_t>(c);
      ++matches;
    }
  }
  return matches == 1;
}

bool ParseFieldWrite(const std::string& argument, FieldWrite& write, std::string& error) {
  // Clears what an earlier call left, so that a reused `write` carries no old text or today flag.
  write = FieldWrite{};
  const size_t equals = argument.find('=');
  // Split at the first '=', so "tag=A=B" has the value "A=B". Without one, the whole argument
  // becomes the name, and the test for npos below refuses it even if it is a field's name.
  const std::string name = argument.substr(0, equals);
  const SettableField* field = nullptr;
  for (const SettableField& f : SettableFields()) {
    if (name == f.name) field = &f;
  }
  if (equals == std::string::npos || field == nullptr) {
    std::string names;
    for (const SettableField& f : SettableFields())
      names += std::string(names.empty() ? "" : ", ") + f.name;
    error =
        "bad field " + cli::Quoted(EscapeText(argument)) + ": FIELD=VALUE, FIELD one of " + names;
    return false;
  }
  write.field = field->field;
  // Kept as typed, before any conversion, and quoted from here if the value is refused.
  write.written = argument.substr(equals + 1);
  std::string why;
  if (!ReadValue(field->field, write.written, write, why)) {
    error = std::string("bad value for ") + field->name + ": " +
            cli::Quoted(EscapeText(write.written)) + ": " + why;
    return false;
  }
  return true;
}

}  // namespace hart::ctl
