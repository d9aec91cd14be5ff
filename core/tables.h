// Code tables: engineering units, manufacturers, months, transfer functions.
// Every byte value has an entry in the 256-entry tables, so a lookup is plain
// indexing; codes without a name read "Undefined".
#pragma once

#include <cstdint>

namespace hart {

inline constexpr int kUnitSlot = 12;
inline constexpr int kManufacturerSlot = 25;
inline constexpr int kMonthSlot = 12;

extern const char UnitTable[256][kUnitSlot];
extern const char ManufacturerTable[256][kManufacturerSlot];
extern const char MonthTable[13][kMonthSlot];
// The one data byte of command 47: 0 linear, 1 square root.
extern const char* const TransferFunctionNames[2];

inline const char* UnitLabel(uint8_t code) { return UnitTable[code]; }
inline const char* ManufacturerName(uint8_t code) { return ManufacturerTable[code]; }
// `month` must already be limited to 0..12.
inline const char* MonthName(uint8_t month) { return MonthTable[month <= 12 ? month : 0]; }

}  // namespace hart
