// The tag reader's POSIX port on a pseudo-terminal.

#include "tagprobe/posix/port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace hart {
namespace {

using Bytes = std::vector<uint8_t>;

// A command 13 request as the tag reader sends it: five preambles, the long
// address A6 05 01 02 03.
const Bytes kCommand13Request = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0xA6,
                                 0x05, 0x01, 0x02, 0x03, 0x0D, 0x00, 0x2C};

// The POSIX port on a pseudo-terminal: in-process, no timing involved
// beyond waiting (with a time-out) for bytes to cross the pair.
// The port is taken for exclusive use while open and given back on close,
// so that the next program can open it even while someone else (the
// simulator holding its end) keeps the device open.
TEST(PosixProbePortTest, ExclusiveUseEndsWithClose) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  const int other = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  auto exclusive = [other] {
    int mark = -1;
    return ioctl(other, TIOCGEXCL, &mark) == 0 ? mark : -1;
  };
  PosixProbePort port;
  ASSERT_TRUE(port.Open(path));
  EXPECT_EQ(exclusive(), 1);
  port.Close();
  EXPECT_EQ(exclusive(), 0);
  close(other);
  close(master);
}

TEST(PosixProbePortTest, WorksOnAPseudoTerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  PosixProbePort port;
  ASSERT_TRUE(port.Open(path));
  port.Purge();
  // No parity on a pseudo-terminal, and no modem lines: neither is an error.
  EXPECT_TRUE(port.SetLine());
  port.SetRts(true);
  port.SetDtr(false);
  EXPECT_EQ(port.QueuedBytes(), 0u);

  const uint8_t reply[] = {0xFF, 0xFF, 0x06, 0x11, 0x13, 0x0D, 0x0A, 0x00, 0x7F};
  ASSERT_EQ(write(master, reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
  // Raw: flow-control characters, carriage return and line feed come through
  // as they are. Marking line errors doubles each 0xFF in the queue; a read
  // hands over each as one byte, also when its pair is split between reads.
  const size_t queuedBytes = sizeof reply + 2;
  for (int i = 0; i < 500 && port.QueuedBytes() < queuedBytes; ++i) usleep(2'000);
  ASSERT_EQ(port.QueuedBytes(), queuedBytes);
  uint8_t got[16] = {};
  uint8_t errors[16];
  std::fill(std::begin(errors), std::end(errors), 0xEE);
  EXPECT_EQ(port.Read(got, errors, 3), 1u);  // FF FF, then the first of the second pair
  EXPECT_EQ(port.Read(got + 1, errors + 1, sizeof got - 1), sizeof reply - 1);
  EXPECT_EQ(Bytes(got, got + sizeof reply), Bytes(reply, reply + sizeof reply));
  EXPECT_EQ(Bytes(errors, errors + sizeof reply), Bytes(sizeof reply, 0));
  EXPECT_EQ(port.Read(got, errors, sizeof got), 0u);

  port.Write(kCommand13Request.data(), kCommand13Request.size());
  uint8_t sent[32] = {};
  size_t have = 0;
  while (have < kCommand13Request.size()) {
    pollfd pfd{master, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5'000), 1);
    const ssize_t n = read(master, sent + have, sizeof sent - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(Bytes(sent, sent + have), kCommand13Request);
  port.Close();
  port.Close();  // harmless twice
  close(master);
}

}  // namespace
}  // namespace hart
