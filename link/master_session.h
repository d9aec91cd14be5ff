// The interactive master's communication state: the open port, the choices
// made at start-up, the selected instrument and what the last search found,
// the last reply's status bytes, and the link's transmit and receive buffers.
// One instance lives from start to exit; every field starts at zero.
#pragma once

#include <cstdint>

#include "core/frame.h"
#include "link/modem_port.h"

namespace hart {

inline constexpr int kPollingAddresses = 16;
inline constexpr int kFrameBufferBytes = 100;
// Each address's reply is kept whole, as many characters as a transaction
// can take, so that adopting it later never finds it cut.
inline constexpr int kSearchReplyBytes = kFrameBufferBytes;

struct MasterSession {
  ModemPort port;                 // the no-port value until the shell opens one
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
  uint8_t responseCode = 0;
  uint8_t deviceStatus = 0;
  uint8_t txFrame[kFrameBufferBytes] = {};
  uint8_t rxData[kFrameBufferBytes] = {};
  uint8_t rxStatus[kFrameBufferBytes] = {};
};

}  // namespace hart
