/*
 * Opens modem ports from the rows of a PortMap and buffers what they receive. PortOpen finds the
 * row by port code, passes the decoded line settings to the row's opener and wraps the backend it
 * gets in a ModemPort. Received characters travel in two steps: PortRxCount moves them from the
 * backend into the ring, and PortRead takes bytes from the ring alone, so a read sees nothing new
 * until a count has run.
 */
#include "link/line/modem_port.h"

#include <algorithm>

#include "core/frame.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace hart {

// Divisor 96 with control byte 0x0B gives 115200 / 96 = 1200 baud; low bits 3 give 5 + 3 = 8 data
// bits, bit 2 clear one stop bit, bit 3 set with bit 4 clear odd parity.
LineSettings LineSettingsFrom(uint16_t divisor, uint8_t lineControl) {
  LineSettings s;
  // A zero divisor becomes baud 0 instead of a division by zero.
  s.baud = divisor == 0 ? 0 : 115200u / divisor;
  s.dataBits = static_cast<uint8_t>(5 + (lineControl & 0x03));
  s.stopBits = (lineControl & 0x04) ? 2 : 1;
  if (!(lineControl & 0x08)) {
    s.parity = 'N';
  } else {
    s.parity = (lineControl & 0x10) ? 'E' : 'O';
  }
  return s;
}

// The size is rounded down to even, 1023 to 1022, so that a full ring holds whole pairs.
ModemPort::ModemPort(std::unique_ptr<PortBackend> backend, size_t rxBufferBytes)
    : backend_(std::move(backend)), ring_(rxBufferBytes & ~size_t{1}) {}
// A moved-from port has a null backend and so counts as not open, whatever its head_ and used_
// still say.
ModemPort::ModemPort(ModemPort&&) noexcept = default;
ModemPort& ModemPort::operator=(ModemPort&&) noexcept = default;
ModemPort::~ModemPort() = default;

void WaitTxQueueEmpty(PortBackend& backend, Clock& clock, uint64_t giveUpUs) {
  for (size_t queued = backend.TxPending(); queued > 0; queued = backend.TxPending()) {
    const uint64_t nowUs = clock.NowUs();
    // A program asked to end sends nothing more: the modem is unkeyed now.
    if (nowUs >= giveUpUs || Ending()) return;
    clock.SleepUntilUs(std::min(nowUs + WireTimeUs(queued), giveUpUs));
  }
}

// The whole row is replaced, so a transport opener set earlier is dropped: a row is either a modem
// row or a network row.
void PortMap::SetOpener(int row, Opener opener, std::string label) {
  if (!HasRow(row)) return;
  rows_[row] = Row{std::move(opener), {}, std::move(label)};
}

void PortMap::SetTransportOpener(int row, TransportOpener opener, std::string label) {
  if (!HasRow(row)) return;
  rows_[row] = Row{{}, std::move(opener), std::move(label)};
}

bool PortMap::IsNetwork(int row) const { return HasRow(row) && rows_[row].transport != nullptr; }

std::unique_ptr<Transport> PortMap::OpenTransport(int row) const {
  return IsNetwork(row) ? rows_[row].transport() : nullptr;
}

const std::string& PortMap::Label(int row) const {
  static const std::string none;
  return HasRow(row) ? rows_[row].label : none;
}

bool PortMap::HasRow(int row) const { return row >= 0 && row < 4; }

ModemPort PortOpen(PortMap& map, uint16_t portCode, uint16_t divisor, uint8_t lineControl,
                   uint16_t rxSize, uint16_t /*txSize*/) {
  map.lastError_.clear();
  int row = -1;
  for (int r = 0; r < 4; ++r) {
    if (kPortTable[r].portCode == portCode) row = r;
  }
  if (row < 0) {
    map.lastError_ = "no such port";
    return ModemPort();
  }
  const PortMap::Row& entry = map.rows_[row];
  // A network row ends here too, since it has a label but no opener.
  if (!entry.opener) {
    map.lastError_ =
        entry.label.empty() ? "no device for this port" : "no opener for " + entry.label;
    return ModemPort();
  }
  std::string whyNot;
  std::unique_ptr<PortBackend> backend =
      entry.opener(LineSettingsFrom(divisor, lineControl), whyNot);
  if (!backend) {
    map.lastError_ = whyNot.empty() ? "cannot open " + entry.label : whyNot;
    return ModemPort();
  }
  return ModemPort(std::move(backend), rxSize);
}

int PortUartType(ModemPort& port) { return port.IsOpen() ? port.Backend()->UartType() : 0; }

void PortSetFifoTrigger(ModemPort& port, uint8_t level) {
  if (port.IsOpen()) port.Backend()->SetFifoTrigger(level);
}

void PortSetLine(ModemPort& port, uint8_t on, uint8_t mask) {
  if (port.IsOpen()) port.Backend()->SetLines(on != 0, mask);
}

void PortFlushTx(ModemPort& port) {
  if (port.IsOpen()) port.Backend()->FlushTx();
}

// Both stages are emptied, the backend's and the ring; old characters left in either would be read
// as part of the next reply.
void PortFlushRx(ModemPort& port) {
  if (!port.IsOpen()) return;
  port.Backend()->FlushRx();
  port.head_ = 0;
  port.used_ = 0;
}

size_t PortWrite(ModemPort& port, const uint8_t* bytes, size_t count) {
  return port.IsOpen() ? port.Backend()->Write(bytes, count) : 0;
}

size_t PortTxPending(ModemPort& port) { return port.IsOpen() ? port.Backend()->TxPending() : 0; }

void PortWaitTxQueue(ModemPort& port, Clock& clock, size_t sentBytes) {
  if (!port.IsOpen()) return;
  WaitTxQueueEmpty(*port.Backend(), clock,
                   clock.NowUs() + WireTimeUs(sentBytes) + kTxStallAllowanceUs);
}

void PortWaitTxEmpty(ModemPort& port) {
  if (port.IsOpen()) port.Backend()->WaitTxEmpty();
}

size_t PortRxCount(ModemPort& port) {
  if (!port.IsOpen()) return 0;
  const size_t capacity = port.ring_.size();
  RxChar arrived[64];
  for (;;) {
    const size_t n = port.Backend()->ReadArrived(arrived, std::size(arrived));
    for (size_t i = 0; i < n; ++i) {
      // A full buffer drops the new character whole: both bytes or neither.
      if (port.used_ + 2 > capacity) continue;
      // With capacity 1024, head 1022 and 4 bytes used, the pair goes to 1026 % 1024 = 2. An empty
      // ring never gets here, as the check above skips every character.
      const size_t tail = (port.head_ + port.used_) % capacity;
      port.ring_[tail] = arrived[i].status;
      port.ring_[(tail + 1) % capacity] = arrived[i].data;
      port.used_ += 2;
    }
    // A full batch of 64 may have left more behind, so only a shorter one ends the loop.
    if (n < std::size(arrived)) break;
  }
  return port.used_;
}

// An odd count splits a pair, and the next read then starts with a character instead of its
// status.
size_t PortRead(ModemPort& port, uint8_t* buffer, size_t count) {
  if (!port.IsOpen()) return 0;
  const size_t capacity = port.ring_.size();
  const size_t n = std::min(count, port.used_);
  for (size_t i = 0; i < n; ++i) buffer[i] = port.ring_[(port.head_ + i) % capacity];
  if (capacity) port.head_ = (port.head_ + n) % capacity;
  port.used_ -= n;
  return n;
}

void PortClose(ModemPort& port, uint8_t keepMask) {
  if (!port.IsOpen()) return;
  // The backend needs keepMask before it is destroyed, so Close comes before reset.
  port.backend_->Close(keepMask);
  port.backend_.reset();
  port.ring_.clear();
  port.head_ = 0;
  port.used_ = 0;
}

void PortWaitRx(ModemPort& port, Clock& clock, uint64_t deadlineUs) {
  if (port.IsOpen()) {
    port.Backend()->WaitRx(deadlineUs);
  } else {
    clock.SleepUntilUs(deadlineUs);
  }
}

std::string PortFailure(ModemPort& port) {
  return port.IsOpen() ? port.Backend()->Failure() : std::string();
}

void PortReplyJudged(ModemPort& port, const FrameVerdict& verdict) {
  if (port.IsOpen()) port.Backend()->ReplyJudged(verdict);
}

}  // namespace hart
