#include "link/line/serial_backend.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/frame.h"
#include "platform/clock.h"
#include "platform/serial_line.h"
#include "platform/signals.h"

namespace hart {

namespace {

// ---------------------------------------------------------------------------
// Emergency release: a fixed table a signal handler can walk without locks.

constexpr int kSlotFree = 0;
constexpr int kSlotClaimed = 1;  // being filled or emptied; the handler skips it
constexpr int kSlotLive = 2;
constexpr int kMaxOpenPorts = 8;

struct EmergencySlot {
  std::atomic<int> state{kSlotFree};
  int fd = -1;
  bool hasModemLines = false;
  termios original{};
  bool restoreDriverSettings = false;
  serial_struct driverSettings{};
};
static_assert(std::atomic<int>::is_always_lock_free);
EmergencySlot gSlots[kMaxOpenPorts];

int ClaimSlot(int fd, const termios& original) {
  for (int i = 0; i < kMaxOpenPorts; ++i) {
    int expected = kSlotFree;
    if (gSlots[i].state.compare_exchange_strong(expected, kSlotClaimed)) {
      gSlots[i].fd = fd;
      gSlots[i].hasModemLines = true;
      gSlots[i].original = original;
      gSlots[i].restoreDriverSettings = false;
      gSlots[i].state.store(kSlotLive);
      return i;
    }
  }
  return -1;  // more ports than the table holds: this one is simply not released
}

void ReleaseSlot(int slot) {
  if (slot < 0 || slot >= kMaxOpenPorts) return;
  gSlots[slot].state.store(kSlotClaimed);
  gSlots[slot].fd = -1;
  gSlots[slot].state.store(kSlotFree);
}

void NoteNoModemLines(int slot) {
  if (slot >= 0 && slot < kMaxOpenPorts) gSlots[slot].hasModemLines = false;
}

void NoteDriverSettings(int slot, const serial_struct& settings) {
  if (slot < 0 || slot >= kMaxOpenPorts) return;
  gSlots[slot].driverSettings = settings;
  // A signal handler must never see the flag before the settings it restores.
  std::atomic_signal_fence(std::memory_order_release);
  gSlots[slot].restoreDriverSettings = true;
}

// ---------------------------------------------------------------------------

int IoctlRetry(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

class KernelDriverSettings final : public SerialDriverSettings {
 public:
  bool Get(int fd, serial_struct& settings) override {
    return IoctlRetry(fd, TIOCGSERIAL, &settings) == 0;
  }
  bool Set(int fd, const serial_struct& settings) override {
    serial_struct copy = settings;
    return IoctlRetry(fd, TIOCSSERIAL, &copy) == 0;
  }
};

bool SpeedFor(uint32_t baud, speed_t& speed) {
  struct Row {
    uint32_t baud;
    speed_t speed;
  };
  static constexpr Row kSpeeds[] = {
      {300, B300},   {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},
      {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
  };
  for (const Row& row : kSpeeds) {
    if (row.baud == baud) {
      speed = row.speed;
      return true;
    }
  }
  return false;
}

// The line as `settings` give it, every flag the port relies on set
// whatever an earlier program left (platform/serial_line.h).
bool MakeLineTermios(const termios& original, const LineSettings& settings, bool pseudoTerminal,
                     termios& t, std::string& whyNot) {
  speed_t speed;
  if (!SpeedFor(settings.baud, speed)) {
    whyNot = "unsupported baud rate " + std::to_string(settings.baud);
    return false;
  }
  const RawLine line{speed, settings.dataBits, settings.parity, settings.stopBits,
                     LineErrors::kMark};
  t = RawLineTermios(original, line, pseudoTerminal);
  return true;
}

bool DriverAccepted(const termios& want, const termios& got, bool pseudoTerminal) {
  tcflag_t cflagMask = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
  if (pseudoTerminal) cflagMask &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  const tcflag_t iflagMask = INPCK | PARMRK | IGNPAR | ISTRIP | IXON | IXOFF | BRKINT | IGNBRK;
  const tcflag_t lflagMask = ICANON | ECHO | ISIG;
  return (want.c_cflag & cflagMask) == (got.c_cflag & cflagMask) &&
         (want.c_iflag & iflagMask) == (got.c_iflag & iflagMask) &&
         (want.c_lflag & lflagMask) == (got.c_lflag & lflagMask) &&
         cfgetispeed(&want) == cfgetispeed(&got) && cfgetospeed(&want) == cfgetospeed(&got);
}

std::string OpenFailure(const std::string& path, int err) {
  std::string why = path + ": " + std::strerror(err);
  if (err == EACCES || err == EPERM) why += " (add yourself to the dialout group)";
  if (err == EBUSY) why += " (in use by another program)";
  return why;
}

std::string Describe(const LineSettings& s) {
  return std::to_string(s.baud) + " baud " + std::to_string(s.dataBits) + s.parity +
         std::to_string(s.stopBits);
}

int ModemBits(uint8_t mask) {
  return ((mask & kLineDtr) ? TIOCM_DTR : 0) | ((mask & kLineRts) ? TIOCM_RTS : 0);
}

}  // namespace

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

SerialDriverSettings& KernelSerialSettings() {
  static KernelDriverSettings kernel;
  return kernel;
}

std::unique_ptr<SerialBackend> SerialBackend::Open(const std::string& path,
                                                   const LineSettings& settings, Clock& clock,
                                                   std::string& whyNot,
                                                   SerialDriverSettings& driver) {
  whyNot.clear();
  // O_NONBLOCK: the open must not wait for a carrier, and every read and write
  // afterwards is non-blocking too; the waits are ppoll and sleeps on the Clock.
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    whyNot = OpenFailure(path, errno);
    return nullptr;
  }
  auto fail = [&](std::string why) {
    whyNot = path + ": " + why;
    close(fd);
    return nullptr;
  };
  if (!isatty(fd)) return fail("not a serial device");
  // The flock that every program here takes keeps the others out, root
  // too; the exclusive-use mark keeps out any other program not run as root.
  if (std::string why = LockPort(fd); !why.empty()) return fail(std::move(why));
  termios original{};
  if (tcgetattr(fd, &original) != 0) return fail(std::strerror(errno));
  const bool pseudoTerminal = IsPseudoTerminal(fd);
  termios want{};
  std::string why;
  if (!MakeLineTermios(original, settings, pseudoTerminal, want, why)) return fail(why);
  if (SetTermios(fd, want) != 0) return fail(std::strerror(errno));
  termios got{};
  if (tcgetattr(fd, &got) != 0 || !DriverAccepted(want, got, pseudoTerminal)) {
    SetTermios(fd, original);
    return fail("the driver does not accept " + Describe(settings));
  }

  const int slot = ClaimSlot(fd, original);
  std::unique_ptr<SerialBackend> backend(
      new SerialBackend(fd, path, clock, original, slot, driver));
  backend->hasCounters_ = backend->ReadCounts(backend->lastCounts_);
  backend->AskLowLatency();
  // Linux raised DTR and RTS when the device was opened (unless its lines
  // were already set up otherwise); make sure both are on, as the port is
  // expected to be right after opening.
  backend->SetLines(true, kLineDtr | kLineRts);
  tcflush(fd, TCIOFLUSH);
  return backend;
}

SerialBackend::SerialBackend(int fd, std::string path, Clock& clock, const termios& original,
                             int slot, SerialDriverSettings& driver)
    : fd_(fd),
      path_(std::move(path)),
      clock_(clock),
      original_(original),
      slot_(slot),
      driver_(driver) {}

void SerialBackend::AskLowLatency() {
  serial_struct before{};
  if (!driver_.Get(fd_, before)) return;
  if (before.type == PORT_16550A) uartType_ = 3;
  if (before.flags & ASYNC_LOW_LATENCY) {
    lowLatency_ = true;
    return;
  }
  serial_struct wanted = before;
  wanted.flags = static_cast<int>(wanted.flags | ASYNC_LOW_LATENCY);
  if (!driver_.Set(fd_, wanted)) return;
  restoreDriverSettings_ = true;
  originalDriverSettings_ = before;
  NoteDriverSettings(slot_, before);
  // Some drivers take the request and keep their own setting.
  serial_struct now{};
  lowLatency_ = driver_.Get(fd_, now) && (now.flags & ASYNC_LOW_LATENCY) != 0;
}

SerialBackend::~SerialBackend() { Close(0); }

void SerialBackend::SetLines(bool on, uint8_t mask) {
  mask &= kLineDtr | kLineRts;
  if (mask == 0) return;
  lines_ = on ? static_cast<uint8_t>(lines_ | mask) : static_cast<uint8_t>(lines_ & ~mask);
  if (fd_ < 0 || !hasModemLines_) return;
  int bits = ModemBits(mask);
  if (IoctlRetry(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) != 0 &&
      (errno == ENOTTY || errno == EINVAL)) {
    // A pseudo-terminal has no modem-control lines: the port works without.
    hasModemLines_ = false;
    NoteNoModemLines(slot_);
  }
}

void SerialBackend::FlushTx() {
  if (fd_ < 0) return;
  tcflush(fd_, TCOFLUSH);
  txBurstBytes_ = 0;
  // The character in the shift register may still finish.
  txWireEndUs_ = std::min(txWireEndUs_, clock_.NowUs() + WireTimeUs(1));
}

void SerialBackend::FlushRx() {
  if (fd_ < 0) return;
  tcflush(fd_, TCIFLUSH);
  decoder_.Reset();
  overrunPending_ = false;
  if (hasCounters_) ReadCounts(lastCounts_);
}

size_t SerialBackend::Write(const uint8_t* bytes, size_t count) {
  if (fd_ < 0 || count == 0) return 0;
  const uint64_t nowUs = clock_.NowUs();
  size_t written = 0;
  while (written < count) {
    const ssize_t n = write(fd_, bytes + written, count - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) NoteError(errno);
      break;  // output queue full (EAGAIN) or the device went away
    }
  }
  if (written > 0) {
    txWireEndUs_ = std::max(txWireEndUs_, nowUs) + WireTimeUs(written);
    txBurstBytes_ += written;
  }
  return written;
}

size_t SerialBackend::TxPending() {
  if (fd_ < 0) return 0;
  int queued = 0;
  if (IoctlRetry(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  // Some drivers count their own buffers in; report no more than we wrote.
  return std::min(static_cast<size_t>(queued), txBurstBytes_);
}

void SerialBackend::WaitTxEmpty() {
  if (fd_ < 0) return;
  // A stuck transmitter (flow control on the far side, a stalled USB
  // adapter) must not hold the port for ever: give up after the wire time of
  // what was written plus a second.
  const uint64_t giveUpUs = std::max(txWireEndUs_, clock_.NowUs()) + kTxStallAllowanceUs;
  // The kernel's queue first.
  WaitTxQueueEmpty(*this, clock_, giveUpUs);
  // Then the UART's own shift register, where the driver reports it.
  for (;;) {
    unsigned int lsr = 0;
    if (IoctlRetry(fd_, TIOCSERGETLSR, &lsr) != 0) break;  // driver does not say
    if (lsr & TIOCSER_TEMT) break;
    const uint64_t nowUs = clock_.NowUs();
    if (nowUs >= giveUpUs || Ending()) break;
    clock_.SleepUntilUs(nowUs + WireTimeUs(1));
  }
  // USB adapters report their output empty while their own buffer is still
  // sending; the bytes cannot have left before their wire time, so the
  // transmitter is not released earlier than that.
  clock_.SleepUntilUs(txWireEndUs_);
  txBurstBytes_ = 0;
}

uint8_t MarkedStatus(const LineErrorCounts& before, const LineErrorCounts& after) {
  uint8_t status = kStatusDataReady;
  if (after.frame != before.frame) status |= kFramingError;
  if (after.parity != before.parity) status |= kParityError;
  if (status == kStatusDataReady) status |= kParityError;
  return status;
}

bool OverrunGrew(const LineErrorCounts& before, const LineErrorCounts& after) {
  return after.overrun != before.overrun || after.bufOverrun != before.bufOverrun;
}

bool SerialBackend::ReadCounts(LineErrorCounts& counts) {
  serial_icounter_struct icount{};
  if (IoctlRetry(fd_, TIOCGICOUNT, &icount) != 0) return false;
  counts.frame = icount.frame;
  counts.parity = icount.parity;
  counts.overrun = icount.overrun;
  counts.bufOverrun = icount.buf_overrun;
  counts.brk = icount.brk;
  return true;
}

uint8_t SerialBackend::LookAtCounters() {
  LineErrorCounts now;
  if (!hasCounters_ || !ReadCounts(now)) return kStatusDataReady | kParityError;
  const uint8_t status = MarkedStatus(lastCounts_, now);
  if (OverrunGrew(lastCounts_, now)) overrunPending_ = true;
  lastCounts_ = now;
  return status;
}

size_t SerialBackend::ReadArrived(RxChar* out, size_t max) {
  if (fd_ < 0) return 0;
  size_t produced = 0;
  uint8_t raw[256];
  while (produced < max) {
    // Each raw byte yields at most one character, so this never overflows.
    const size_t want = std::min(sizeof raw, max - produced);
    const ssize_t n = read(fd_, raw, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) NoteError(errno);
    if (n <= 0) break;  // nothing more queued (EAGAIN), or hung up
    // The counters are read after the bytes: the driver counted an error
    // before it queued the character, so the marks of these bytes are in.
    const uint8_t markedStatus = LookAtCounters();
    const size_t first = produced;
    produced += decoder_.Decode(raw, static_cast<size_t>(n), out + produced, markedStatus);
    if (overrunPending_ && produced > first) {
      out[first].status |= kOverrunError;
      overrunPending_ = false;
    }
  }
  return produced;
}

void SerialBackend::WaitRx(uint64_t deadlineUs) {
  if (fd_ < 0) return;
  const uint64_t nowUs = clock_.NowUs();
  if (deadlineUs <= nowUs) return;
  if (wait_) {
    wait_(fd_, POLLIN, deadlineUs);
    // Woken early: by a character, or by a device that hung up, which
    // polls ready at once and for ever (see below).
    if (clock_.NowUs() >= deadlineUs || Ending()) return;
    pollfd look{fd_, POLLIN, 0};
    if (poll(&look, 1, 0) > 0 && (look.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      NoteRevents(look.revents);
      clock_.SleepUntilUs(deadlineUs);
    }
    return;
  }
  const uint64_t waitUs = deadlineUs - nowUs;
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(waitUs / 1'000'000);
  timeout.tv_nsec = static_cast<long>((waitUs % 1'000'000) * 1000);
  pollfd pfd{fd_, POLLIN, 0};
  // A signal that is no end request (SIGWINCH) only interrupts the wait;
  // one that is returns from it, as the time-out would.
  int rc;
  do {
    rc = PollUnlessEnding(&pfd, 1, &timeout);
  } while (rc < 0 && errno == EINTR && !Ending());
  // A device that hung up (adapter unplugged, far end of a pty closed) polls
  // ready at once and for ever; nothing new will arrive, so sleep out the
  // wait instead of returning to a caller that would only ask again.
  if (rc > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    NoteRevents(pfd.revents);
    clock_.SleepUntilUs(deadlineUs);
  }
}

void SerialBackend::NoteError(int error) {
  if (error == EIO || error == ENXIO || error == ENODEV) gone_ = true;
}

void SerialBackend::NoteRevents(short revents) {
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) gone_ = true;
}

void SerialBackend::Close(uint8_t keepMask) {
  if (fd_ < 0) return;
  ReleaseSlot(slot_);
  slot_ = -1;
  SetLines(false, static_cast<uint8_t>(~keepMask & (kLineDtr | kLineRts)));
  if (restoreDriverSettings_) {
    // Only the flag this port changed goes back; the rest is as it is now.
    serial_struct now{};
    if (driver_.Get(fd_, now)) {
      now.flags = static_cast<int>((now.flags & ~ASYNC_LOW_LATENCY) |
                                   (originalDriverSettings_.flags & ASYNC_LOW_LATENCY));
      driver_.Set(fd_, now);
    }
    restoreDriverSettings_ = false;
  }
  SetTermios(fd_, original_);
  UnlockPort(fd_);
  close(fd_);
  fd_ = -1;
}

PortMap::Opener SerialOpener(std::string path, Clock& clock, FdWait wait) {
  return [path = std::move(path), &clock, wait = std::move(wait)](
             const LineSettings& settings, std::string& whyNot) -> std::unique_ptr<PortBackend> {
    std::unique_ptr<SerialBackend> backend = SerialBackend::Open(path, settings, clock, whyNot);
    if (backend && wait) backend->WaitThrough(wait);
    return backend;
  };
}

void SerialEmergencyRelease() {
  for (EmergencySlot& slot : gSlots) {
    if (slot.state.load() != kSlotLive) continue;
    const int fd = slot.fd;
    if (slot.hasModemLines) {
      int bits = TIOCM_DTR | TIOCM_RTS;
      ioctl(fd, TIOCMBIC, &bits);
    }
    if (slot.restoreDriverSettings) ioctl(fd, TIOCSSERIAL, &slot.driverSettings);
    tcsetattr(fd, TCSANOW, &slot.original);
    // As on a normal close: the mark would outlive us while another
    // program (a simulator on the far end) holds the device open.
    ioctl(fd, TIOCNXCL);
  }
}

}  // namespace hart
