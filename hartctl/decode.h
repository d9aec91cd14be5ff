// The data of a reply to a command the project knows, in words: one line
// of name=value pairs, for cmd and listen. Texts are quoted; nothing is
// escaped here (the writers escape what they write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/encoding.h"

namespace hart::ctl {

// "" when the command is not one the project decodes or the data do not fit
// its layout.
std::string DecodedText(uint8_t command, const uint8_t* data, size_t length);

// A device date as ISO 8601, or "" when its day or month is no calendar's.
std::string DateText(const DeviceDate& date);

}  // namespace hart::ctl
