#include "tagprobe/posix_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace hart {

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
  fd_ = open(ProbeDevicePath(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return false;
  // No sharing: nobody else may open the port while we hold it.
  ioctl(fd_, TIOCEXCL);
  return true;
}

void PosixProbePort::Purge() {
  if (fd_ >= 0) tcflush(fd_, TCIOFLUSH);
}

bool PosixProbePort::SetLine() {
  termios tio{};
  if (fd_ < 0 || tcgetattr(fd_, &tio) != 0) return false;
  // Binary: no line editing, echo, character translation or software flow
  // control, which would eat or alter bytes of a frame.
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | PARENB | PARODD | CREAD | CLOCAL;
  tio.c_iflag |= INPCK;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B1200) != 0 || cfsetospeed(&tio, B1200) != 0) return false;
  if (tcsetattr(fd_, TCSANOW, &tio) == 0) return true;
  // A pseudo-terminal has no parity: it keeps everything else but always
  // reports 8 data bits without parity, which the C library calls a failure.
  // That line is as good as set.
  termios now{};
  if (errno != EINVAL || tcgetattr(fd_, &now) != 0) return false;
  constexpr tcflag_t kNoParity = ~static_cast<tcflag_t>(PARENB);
  return (now.c_cflag & kNoParity) == (tio.c_cflag & kNoParity) && now.c_iflag == tio.c_iflag &&
         now.c_lflag == tio.c_lflag && cfgetispeed(&now) == B1200;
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

size_t PosixProbePort::Read(uint8_t* buffer, size_t count) {
  if (fd_ < 0 || count == 0) return 0;
  const ssize_t got = read(fd_, buffer, count);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

void PosixProbePort::Write(const uint8_t* bytes, size_t count) {
  if (fd_ < 0) return;
  const ssize_t written = write(fd_, bytes, count);
  (void)written;  // the program paces itself and does not look at the count
}

void PosixProbePort::Close() {
  if (fd_ < 0) return;
  // The exclusive-use mark stays on the device while anyone else still has
  // it open; clear it so that the next program may open the port.
  ioctl(fd_, TIOCNXCL);
  close(fd_);
  fd_ = -1;
}

void PosixProbeSleeper::SleepMs(uint32_t pauseMs) {
  timespec left{static_cast<time_t>(pauseMs / 1000), static_cast<long>(pauseMs % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void StdioProbeConsole::Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void StdioProbeConsole::ReadCharacter() { std::getchar(); }

}  // namespace hart
