/*
 * Recognises pseudo-terminals, builds raw termios settings and keeps a port for one program. The
 * answer of IsPseudoTerminal is the flag RawLineTermios needs, and SetTermios applies the settings
 * that come out. Building them touches no device, and no state is kept here between calls.
 */
#include "platform/serial_line.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

namespace hart {

bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned int devMajor = major(st.st_rdev);
  constexpr unsigned int kPtySlaveMajorFirst = 136;  // Unix98 pty slaves: 136..143
  constexpr unsigned int kPtySlaveMajorLast = 143;
  return devMajor >= kPtySlaveMajorFirst && devMajor <= kPtySlaveMajorLast;
}

termios RawLineTermios(const termios& found, const RawLine& line, bool pseudoTerminal) {
  termios t = found;
  t.c_iflag = INPCK | (line.errors == LineErrors::kMark ? PARMRK : IGNPAR);
  t.c_oflag = 0;
  t.c_lflag = 0;
  tcflag_t size = CS8;
  switch (line.dataBits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    default:
      break;
  }
  tcflag_t parity = 0;
  if (line.parity == 'O') parity = PARENB | PARODD;
  if (line.parity == 'E') parity = PARENB;
  if (pseudoTerminal) {
    size = CS8;
    parity = 0;
  }
  t.c_cflag =
      (found.c_cflag & HUPCL) | size | parity | (line.stopBits == 2 ? CSTOPB : 0) | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, line.speed);
  cfsetospeed(&t, line.speed);
  return t;
}

int SetTermios(int fd, const termios& settings) {
  int rc;
  do {
    rc = tcsetattr(fd, TCSANOW, &settings);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

std::string LockPort(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK ? kPortTaken : std::strerror(errno);
  // Devices without the mark (not a terminal) keep only the flock.
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
    // Taken before the flock call, which may overwrite errno.
    const std::string why = std::strerror(errno);
    flock(fd, LOCK_UN);
    return why;
  }
  return "";
}

void UnlockPort(int fd) {
  // The mark goes first, while the flock still keeps others out. In the other order a program that
  // already has the device open could take the flock and set its own mark, which this ioctl would
  // then clear.
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
}

}  // namespace hart
