// The data of a reply to a command the project knows, in words and as
// values, for cmd and listen: one line of name=value pairs for people
// (texts quoted; nothing is escaped here, the writers escape what they
// write), and the same values by name, typed, for programs, each unit also
// as its code ("pv_unit":"kPA","pv_unit_code":12).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/encoding.h"
#include "hartctl/vocabulary.h"

namespace hart::ctl {

struct Decoded {
  std::string text;  // pv=50 pv_unit="kPA"
  Fields values;     // {"pv":50,"pv_unit":"kPA","pv_unit_code":12}
};

// Nothing when the command is not one the project decodes or the data do
// not fit its layout.
std::optional<Decoded> Decode(uint8_t command, const uint8_t* data, size_t length);
// Decode's text; "" where there is none.
std::string DecodedText(uint8_t command, const uint8_t* data, size_t length);

// A device date as ISO 8601, or "" when its day or month is no calendar's.
std::string DateText(const DeviceDate& date);

}  // namespace hart::ctl
