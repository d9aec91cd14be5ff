// The serial port with the HART modem behind it.
//
// A ModemPort is either an open port or the no-port value (default
// constructed); every operation on the no-port value does nothing and returns
// 0. Received characters are kept as status/character pairs in a receive
// buffer (1024 bytes by default): first the line status byte (bit 0 data
// ready, 1 overrun, 2 parity, 3 framing, 4 break), then the character. Counts
// and reads are in bytes, so a character costs two. When the buffer is full a
// newly arriving character is dropped whole.
//
// Where the bytes really come from is a PortBackend: a serial device over
// termios, or a simulated line of instruments. Nothing above this file knows
// which one it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/line_observer.h"
#include "platform/marked_bytes.h"

namespace hart {

class Clock;
class Transport;  // link/transport.h

// Modem-control lines by mask.
inline constexpr uint8_t kLineDtr = 1;
inline constexpr uint8_t kLineRts = 2;

// Line settings as the port code, divisor and line control byte give them.
struct LineSettings {
  uint32_t baud = 1200;
  uint8_t dataBits = 8;
  char parity = 'O';  // 'N', 'O' or 'E'
  uint8_t stopBits = 1;
};
// Decodes a UART divisor (115200 / baud) and line control byte (0x0B = 8O1).
LineSettings LineSettingsFrom(uint16_t divisor, uint8_t lineControl);

// One transport behind a ModemPort.
class PortBackend {
 public:
  virtual ~PortBackend() = default;
  // 3 means a 16550A with a working FIFO.
  virtual int UartType() { return 3; }
  virtual void SetFifoTrigger(uint8_t /*level*/) {}
  // Sets (on) or clears exactly the mask's modem-control lines, at once.
  virtual void SetLines(bool on, uint8_t mask) = 0;
  // The modem-control lines now on (kLineDtr | kLineRts).
  virtual uint8_t Lines() const = 0;
  virtual void FlushTx() = 0;
  // Discards what has arrived but not yet been taken by ReadArrived.
  virtual void FlushRx() = 0;
  // Queues bytes for sending; does not wait. Returns the bytes queued.
  virtual size_t Write(const uint8_t* bytes, size_t count) = 0;
  // Bytes queued and not yet handed to the transmitter.
  virtual size_t TxPending() = 0;
  // Returns once the last stop bit of everything written has left the port.
  virtual void WaitTxEmpty() = 0;
  // Moves up to `max` characters that have arrived into `out` without
  // blocking. Returns how many.
  virtual size_t ReadArrived(RxChar* out, size_t max) = 0;
  // Sleeps until a character may have arrived or the deadline (Clock time)
  // has come, whichever is first.
  virtual void WaitRx(uint64_t deadlineUs) = 0;
  // Releases the port: lines outside `keepMask` go off, settings restored.
  virtual void Close(uint8_t keepMask) = 0;
  // A reply checker's verdict on what was received since the last request,
  // for a backend that keeps a record of the line (ObservedBackend).
  virtual void ReplyJudged(const FrameVerdict& /*verdict*/) {}
  // Why the device stopped working, in words for the user ("the device
  // went away": an adapter unplugged, the far end of a line gone); "" while
  // it works. A device gone stays gone: it must be opened again.
  virtual std::string Failure() const { return ""; }
};

// What a vanished device says.
inline constexpr const char* kDeviceGone = "the device went away";

// A transmitter that does not drain (a stalled USB adapter, flow control on
// the far side) is given up on this long after the wire time of what was
// written, so that the modem is unkeyed all the same.
inline constexpr uint64_t kTxStallAllowanceUs = 1'000'000;

// Sleeps until `backend` has nothing left in its transmit queue, or until
// `giveUpUs` (Clock time). The queue drains one character per character
// time, so it sleeps that long per queued character between looks and
// never spins.
void WaitTxQueueEmpty(PortBackend& backend, Clock& clock, uint64_t giveUpUs);

class ModemPort {
 public:
  ModemPort() = default;  // the no-port value
  ModemPort(std::unique_ptr<PortBackend> backend, size_t rxBufferBytes);
  ModemPort(ModemPort&&) noexcept;
  ModemPort& operator=(ModemPort&&) noexcept;
  ~ModemPort();

  bool IsOpen() const { return backend_ != nullptr; }
  PortBackend* Backend() { return backend_.get(); }

 private:
  friend size_t PortRxCount(ModemPort& port);
  friend size_t PortRead(ModemPort& port, uint8_t* buffer, size_t count);
  friend void PortFlushRx(ModemPort& port);
  friend void PortClose(ModemPort& port, uint8_t keepMask);

  std::unique_ptr<PortBackend> backend_;
  std::vector<uint8_t> ring_;  // status/character pairs
  size_t head_ = 0;            // index of the oldest byte
  size_t used_ = 0;            // bytes held
};

// Rows of the port table: name, base address, IRQ and the port code passed
// to PortOpen (base address in bits 0-11, IRQ in bits 12-15).
struct PortTableRow {
  const char* name;
  uint16_t baseAddress;
  uint8_t irq;
  uint16_t portCode;
};
inline constexpr PortTableRow kPortTable[4] = {
    {"COM1", 0x3F8, 4, 0x43F8},
    {"COM2", 0x2F8, 3, 0x32F8},
    {"COM3", 0x3E8, 4, 0x43E8},
    {"COM4", 0x2E8, 3, 0x32E8},
};
inline constexpr uint16_t kDivisor1200 = 96;
inline constexpr uint8_t kLineControl8O1 = 0x0B;
inline constexpr uint16_t kRxBufferBytes = 1024;
inline constexpr uint16_t kTxBufferBytes = 512;

// Where each COM row of the port table leads on this machine: the opener the
// program gives it (a serial device, the simulated loop) and a label.
class PortMap {
 public:
  // Opens a backend with the given settings, or returns null with the
  // operating system's reason in `whyNot`.
  using Opener = std::function<std::unique_ptr<PortBackend>(const LineSettings& settings,
                                                            std::string& whyNot)>;

  // Row 0..3 (COM1..COM4) opens through `opener`; `label` names it for the
  // user.
  void SetOpener(int row, Opener opener, std::string label);
  // A row that reaches its instruments over the network (HART-IP) has no
  // modem port: it makes a transport of its own.
  using TransportOpener = std::function<std::unique_ptr<Transport>()>;
  void SetTransportOpener(int row, TransportOpener opener, std::string label);
  bool IsNetwork(int row) const;
  // The row's transport (null when the row is no network row).
  std::unique_ptr<Transport> OpenTransport(int row) const;
  // What the row leads to ("" when nothing).
  const std::string& Label(int row) const;
  bool HasRow(int row) const;

  // The reason the last PortOpen through this map failed ("" after success).
  const std::string& LastError() const { return lastError_; }

 private:
  friend ModemPort PortOpen(PortMap& map, uint16_t portCode, uint16_t divisor, uint8_t lineControl,
                            uint16_t rxSize, uint16_t txSize);
  struct Row {
    Opener opener;
    TransportOpener transport;
    std::string label;
  };
  Row rows_[4];
  std::string lastError_;
};

// Opens the COM row whose port code is `portCode`. Returns the no-port value
// when it cannot be opened; map.LastError() then says why.
ModemPort PortOpen(PortMap& map, uint16_t portCode, uint16_t divisor, uint8_t lineControl,
                   uint16_t rxSize, uint16_t txSize);
int PortUartType(ModemPort& port);
void PortSetFifoTrigger(ModemPort& port, uint8_t level);
void PortSetLine(ModemPort& port, uint8_t on, uint8_t mask);
void PortFlushTx(ModemPort& port);
void PortFlushRx(ModemPort& port);
size_t PortWrite(ModemPort& port, const uint8_t* bytes, size_t count);
size_t PortTxPending(ModemPort& port);
// Waits for the transmit queue to empty after `sentBytes` were written,
// giving up after their wire time plus kTxStallAllowanceUs.
void PortWaitTxQueue(ModemPort& port, Clock& clock, size_t sentBytes);
void PortWaitTxEmpty(ModemPort& port);
// Bytes waiting in the receive buffer (two per character); first moves what
// the backend has received into it, without blocking.
size_t PortRxCount(ModemPort& port);
size_t PortRead(ModemPort& port, uint8_t* buffer, size_t count);
void PortClose(ModemPort& port, uint8_t keepMask);
// Sleeps until a character may have arrived or the deadline; with the
// no-port value it sleeps on `clock` until the deadline.
void PortWaitRx(ModemPort& port, Clock& clock, uint64_t deadlineUs);
// Hands a reply checker's verdict on what the last transaction received to
// the backend (a trace records it). Every checker calls it once per reply
// it judges: PortReplyJudged(port, VerdictOf(check)).
void PortReplyJudged(ModemPort& port, const FrameVerdict& verdict);
// Why the port's device stopped working ("" while it works, or with no
// port): PortBackend::Failure.
std::string PortFailure(ModemPort& port);

}  // namespace hart
