#include "tagprobe/posix/port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/frame.h"
#include "platform/serial_line.h"

namespace hart {
namespace {

// The open port's descriptor, for the signal hook; -1 while none is open.
// The settings it had when opened are in g_found before it is stored.
std::atomic<int> g_openFd{-1};
termios g_found{};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

std::string ProbeDevicePath(const std::string& name) {
  if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
      name.find_first_not_of("0123456789", 3) == std::string::npos && name.size() <= 6) {
    const int number = std::stoi(name.substr(3));
    if (number >= 1) return "/dev/ttyS" + std::to_string(number - 1);
  }
  return name;
}

PosixProbePort::~PosixProbePort() { Close(); }

bool PosixProbePort::Open(const std::string& name) {
  Close();
  whyNot_.clear();
  path_ = ProbeDevicePath(name);
  const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    whyNot_ = path_ + ": " + std::strerror(errno);
    return false;
  }
  auto refuse = [&](const std::string& why) {
    whyNot_ = path_ + ": " + why;
    close(fd);
    return false;
  };
  // No sharing, root included: the master takes the same lock, so neither
  // talks over the other.
  if (const std::string why = LockPort(fd); !why.empty()) return refuse(why);
  // What an earlier program left is put back when the probe leaves.
  if (tcgetattr(fd, &found_) != 0) {
    const int err = errno;
    UnlockPort(fd);
    return refuse(std::strerror(err));
  }
  fd_ = fd;
  g_found = found_;
  std::atomic_signal_fence(std::memory_order_release);
  g_openFd.store(fd_);
  decoder_.Reset();
  return true;
}

void PosixProbePort::Purge() {
  if (fd_ < 0) return;
  tcflush(fd_, TCIOFLUSH);
  decoder_.Reset();
}

void PosixProbePort::PurgeInput() {
  if (fd_ < 0) return;
  tcflush(fd_, TCIFLUSH);
  decoder_.Reset();
}

bool PosixProbePort::SetLine() {
  if (fd_ < 0) return false;
  // Binary: no line editing, echo, character translation or software flow
  // control, which would eat or alter bytes of a frame; characters with a
  // parity or framing error arrive marked, and a break as a marked NUL.
  // Every such setting is made, whatever an earlier program left.
  const termios want = RawLineTermios(found_, kHartLine, IsPseudoTerminal(fd_));
  if (SetTermios(fd_, want) == 0) return true;
  whyNot_ = path_ + ": cannot set 1200 baud 8O1: " + std::strerror(errno);
  return false;
}

void PosixProbePort::ChangeModemLine(int line, bool on) {
  // A device without modem-control lines (a pseudo-terminal) refuses the
  // change; that is no error, the change is skipped.
  if (fd_ >= 0) ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line);
}

void PosixProbePort::SetRts(bool on) { ChangeModemLine(TIOCM_RTS, on); }
void PosixProbePort::SetDtr(bool on) { ChangeModemLine(TIOCM_DTR, on); }

size_t PosixProbePort::QueuedBytes() {
  int queued = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

size_t PosixProbePort::Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) {
  if (fd_ < 0 || count == 0) return 0;
  // An escape never yields more characters than it has bytes, so `count`
  // raw bytes fill at most `count` slots.
  uint8_t raw[256];
  RxChar chars[256];
  const ssize_t got = read(fd_, raw, count < sizeof raw ? count : sizeof raw);
  if (got <= 0) return 0;
  const size_t n = decoder_.Decode(raw, static_cast<size_t>(got), chars,
                                   static_cast<uint8_t>(kStatusDataReady | kParityError));
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = chars[i].data;
    lineErrors[i] = static_cast<uint8_t>(chars[i].status & kLineErrorMask);
  }
  return n;
}

void PosixProbePort::Write(const uint8_t* bytes, size_t count) {
  if (fd_ < 0) return;
  const ssize_t written = write(fd_, bytes, count);
  (void)written;  // the program paces itself and does not look at the count
}

void PosixProbePort::Close() {
  if (fd_ < 0) return;
  g_openFd.store(-1);
  // The port as it was found, as picocom leaves it; the exclusive-use mark
  // would stay on the device while anyone else still has it open.
  SetTermios(fd_, found_);
  UnlockPort(fd_);
  close(fd_);
  fd_ = -1;
}

void ReleaseProbePortOnSignal() {
  const int fd = g_openFd.load();
  if (fd < 0) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  int lines = TIOCM_RTS | TIOCM_DTR;
  ioctl(fd, TIOCMBIC, &lines);
  tcsetattr(fd, TCSANOW, &g_found);
  ioctl(fd, TIOCNXCL);
}

void StdioProbeConsole::Print(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if ((std::fflush(stdout) != 0 || !written) && failure_.empty()) {
    failure_ = std::string("standard output: ") + std::strerror(errno);
  }
}

void StdioProbeConsole::PrintError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void StdioProbeConsole::ReadCharacter() { std::getchar(); }

}  // namespace hart
