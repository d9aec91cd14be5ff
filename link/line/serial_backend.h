// The modem port on a Linux serial device (termios).
//
// The device is opened without becoming the controlling terminal, locked for
// this program alone (TIOCEXCL and flock), and programmed raw at the line
// settings (1200 baud, 8 data bits, odd parity, one stop bit, no flow control,
// modem lines ignored for carrier). Its settings from before are restored when
// the port is closed.
//
// Per-character line errors: the line discipline is asked to mark characters
// received with a parity or framing error (INPCK with PARMRK). It then hands
// over these escapes, which MarkedByteDecoder (platform/marked_bytes.h) undoes:
//   FF FF      one data byte 0xFF (every HART preamble arrives doubled)
//   FF 00 X    X received with a parity or framing error
//   FF 00 00   a break
// The marking cannot tell parity from framing; where the driver keeps error
// counters (TIOCGICOUNT, real UARTs and most USB adapters) the counters that
// grew tell which, and a grown overrun counter marks the next character with
// the overrun bit.
//
// Time: every wait is a sleep in the kernel (ppoll) or on the Clock; nothing
// spins, and no wait for the transmitter lasts beyond the wire time of what
// was written plus a second. The Clock must be the one the caller's deadlines are in.
//
// Low latency: where the driver supports it, the port asks for received
// characters to be handed over at once (the ASYNC_LOW_LATENCY flag of
// TIOCSSERIAL) instead of in the batches a USB adapter collects, and puts
// the earlier setting back on close. A driver that refuses (a
// pseudo-terminal, many USB drivers) leaves the port working as it is.
#pragma once

#include <linux/serial.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/line/modem_port.h"
#include "platform/fiber_loop.h"
#include "platform/marked_bytes.h"

namespace hart {

class Clock;

// The driver's error counters (TIOCGICOUNT), as far as the port uses them.
struct LineErrorCounts {
  int frame = 0;
  int parity = 0;
  int overrun = 0;
  int bufOverrun = 0;  // the tty layer's own buffer overflowed
  int brk = 0;
};
// Status (0x01 plus error bits) for characters marked between two looks at
// the counters: framing and/or parity as the counters grew; parity where
// neither grew (the mark is sure, its kind is not; on a HART line parity is
// the likelier).
uint8_t MarkedStatus(const LineErrorCounts& before, const LineErrorCounts& after);
// True when characters were lost between the two looks.
bool OverrunGrew(const LineErrorCounts& before, const LineErrorCounts& after);

// The serial driver's own settings (TIOCGSERIAL, TIOCSSERIAL), where the
// UART type and the low-latency flag are kept: the kernel's, or a driver of
// a test's own.
class SerialDriverSettings {
 public:
  virtual ~SerialDriverSettings() = default;
  // False where the driver keeps none (pseudo-terminals) or refuses.
  virtual bool Get(int fd, serial_struct& settings) = 0;
  virtual bool Set(int fd, const serial_struct& settings) = 0;
};
SerialDriverSettings& KernelSerialSettings();

class SerialBackend final : public PortBackend {
 public:
  // Opens and programs the device at `path`. Returns null when it cannot, with
  // the reason in `whyNot` (the path, the operating system's words and, where
  // it helps, what to do: "/dev/ttyUSB0: Permission denied (add yourself to
  // the dialout group)"). `clock` and `driver` must outlive the backend.
  static std::unique_ptr<SerialBackend> Open(const std::string& path, const LineSettings& settings,
                                             Clock& clock, std::string& whyNot,
                                             SerialDriverSettings& driver = KernelSerialSettings());
  ~SerialBackend() override;
  // From now on WaitRx waits for the device through `wait` (a flow of a
  // fiber loop gives way meanwhile); empty: it polls by itself.
  void WaitThrough(FdWait wait) { wait_ = std::move(wait); }
  SerialBackend(const SerialBackend&) = delete;
  SerialBackend& operator=(const SerialBackend&) = delete;

  // 3 for a 16550A, 1 for any other device (USB adapters, pseudo-terminals).
  int UartType() override { return uartType_; }
  // Linux's serial driver owns the FIFO and its trigger level; the port still
  // sees every character as it arrives because reads take whatever the driver
  // has, so there is nothing to set.
  void SetFifoTrigger(uint8_t /*level*/) override {}
  void SetLines(bool on, uint8_t mask) override;
  uint8_t Lines() const override { return lines_; }
  void FlushTx() override;
  void FlushRx() override;
  size_t Write(const uint8_t* bytes, size_t count) override;
  size_t TxPending() override;
  void WaitTxEmpty() override;
  size_t ReadArrived(RxChar* out, size_t max) override;
  void WaitRx(uint64_t deadlineUs) override;
  void Close(uint8_t keepMask) override;
  // kDeviceGone once a read, write or wait failed as a device does that
  // went away (EIO, ENXIO, ENODEV, a hang-up or error on poll).
  std::string Failure() const override { return gone_ ? kDeviceGone : ""; }

  const std::string& Path() const { return path_; }
  // False on devices without modem-control lines (pseudo-terminals): line
  // changes are then kept only in the software copy that Lines() reports.
  bool HasModemLines() const { return hasModemLines_; }
  // False where the driver keeps no error counters; marked characters are
  // then reported as parity errors.
  bool HasErrorCounters() const { return hasCounters_; }
  // True when the driver delivers received characters without delay.
  bool LowLatency() const { return lowLatency_; }

 private:
  SerialBackend(int fd, std::string path, Clock& clock, const termios& original, int slot,
                SerialDriverSettings& driver);
  // Reads the driver's settings (the UART type) and asks for low latency.
  void AskLowLatency();
  bool ReadCounts(LineErrorCounts& counts);
  // Looks at the counters after a read: returns the status for the marked
  // characters of that read and notes a grown overrun count for the next
  // character.
  uint8_t LookAtCounters();
  // Notes a device gone when `error` (an errno) or `revents` (of poll) say
  // so.
  void NoteError(int error);
  void NoteRevents(short revents);

  int fd_;
  std::string path_;
  Clock& clock_;
  termios original_;
  int slot_;  // entry in the emergency-release table, or -1
  SerialDriverSettings& driver_;
  bool lowLatency_ = false;
  // The driver's settings from before the low-latency flag was set, put back
  // on close.
  bool restoreDriverSettings_ = false;
  serial_struct originalDriverSettings_{};
  bool hasModemLines_ = true;
  bool hasCounters_ = false;
  int uartType_ = 1;
  uint8_t lines_ = 0;
  MarkedByteDecoder decoder_;
  LineErrorCounts lastCounts_;
  bool overrunPending_ = false;
  bool gone_ = false;
  // Transmit bookkeeping: bytes written since the output was last known empty,
  // and the Clock time at which the last of them is off the wire at the
  // earliest (the line cannot send faster than its baud rate).
  size_t txBurstBytes_ = 0;
  uint64_t txWireEndUs_ = 0;
  FdWait wait_;
};

// An opener for PortMap: opens the serial device at `path` with the settings
// PortOpen passes, its waits for the device through `wait` where given.
// `clock` must outlive every port it opens.
PortMap::Opener SerialOpener(std::string path, Clock& clock, FdWait wait = {});

// For a SIGINT/SIGTERM/SIGHUP handler: switches DTR and RTS off, restores
// the saved settings (the driver's low-latency flag too) and clears the
// exclusive-use mark of every serial port still open, so the modem stops
// sending and the device is left as it was found, open to the next program.
// Async-signal-safe: it uses only ioctl and tcsetattr on descriptors kept in
// a fixed-size table. The
// descriptors stay open (the process is about to end).
void SerialEmergencyRelease();

}  // namespace hart
