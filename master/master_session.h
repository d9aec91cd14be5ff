// The interactive master's state: the choices made at start-up, the window
// handles of its status rows, the selected instrument and what the last
// search found, and the status bytes of the last reply its screens took
// apart. One instance lives from start to exit; every field starts at zero.
// The link keeps none of it: the port and the buffers belong to the
// transport, and each exchange hands back what came of it.
#pragma once

#include <cstdint>

#include "core/frame.h"
#include "link/line/transact.h"

namespace hart {

inline constexpr int kPollingAddresses = 16;
// Each address's reply is kept whole, as many characters as a transaction
// can take, so that adopting it later never finds it cut.
inline constexpr size_t kSearchReplyBytes = kFrameBufferBytes;

struct MasterSession {
  uint8_t portNumber = 0;         // COM number 1-4 chosen at start
  uint8_t showReceivedBytes = 0;  // 1: every reply's bytes are shown
  int statusWindow = 0;           // window handles of the text UI
  int receivedBytesWindow = 0;    // exists only when showReceivedBytes is 1
  uint8_t instrumentSelected = 0;
  DeviceIdentity device{};
  uint8_t pollingAddress = 0;
  uint8_t foundAt[kPollingAddresses] = {};
  uint16_t searchResult[kPollingAddresses] = {};
  uint8_t searchReply[kPollingAddresses][kSearchReplyBytes] = {};
  // The status bytes of the last reply taken apart (each exchange's, and the
  // adopted search reply's), for the response-code screens.
  uint8_t responseCode = 0;
  uint8_t deviceStatus = 0;
};

}  // namespace hart
