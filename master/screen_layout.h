// Places and colours on the master's screen that more than one screen uses.
#pragma once

#include <cstdint>

namespace hart {

// The status window (screen rows 19-21), black on green.
inline constexpr uint8_t kStatusAttr = 0x20;
// After "Com Try:" in row 0 the exchange writes its attempt number.
inline constexpr int kComTryColumn = 36;
// After "Polling Addr in Use: " in row 0 the search writes the address,
// after blanking kPollingBlankFirst .. kPollingBlankFirst + kPollingBlankWidth - 1.
inline constexpr int kPollingAddrColumn = 64;
inline constexpr int kPollingBlankFirst = 62;
inline constexpr int kPollingBlankWidth = 5;

// Row 1 of the status window, from column 1: what the COM port is.
inline constexpr int kPortNoteWidth = 78;

// The received-bytes window (screen rows 22-24), black on cyan.
inline constexpr uint8_t kReceivedBytesAttr = 0x30;

}  // namespace hart
