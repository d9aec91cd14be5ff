#include "tagprobe/tagprobe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "tagprobe/posix_port.h"

namespace hart {
namespace {

using Bytes = std::vector<uint8_t>;

// A port whose replies are scripted: each write arms the next scripted
// reply, which then arrives one chunk per look at the input queue.
class FakePort final : public ProbePort {
 public:
  bool Open(const std::string& name) override {
    events.push_back("open " + name);
    return openSucceeds;
  }
  void Purge() override { events.push_back("purge"); }
  bool SetLine() override {
    events.push_back("line");
    return lineSucceeds;
  }
  void SetRts(bool on) override { events.push_back(on ? "RTS on" : "RTS off"); }
  void SetDtr(bool on) override { events.push_back(on ? "DTR on" : "DTR off"); }
  size_t QueuedBytes() override {
    events.push_back("queued");
    if (!arriving.empty()) {
      queue.insert(queue.end(), arriving.front().begin(), arriving.front().end());
      arriving.pop_front();
    }
    return queue.size();
  }
  size_t Read(uint8_t* buffer, size_t count) override {
    size_t n = 0;
    for (; n < count && !queue.empty(); ++n) {
      buffer[n] = queue.front();
      queue.pop_front();
    }
    return n;
  }
  void Write(const uint8_t* bytes, size_t count) override {
    writes.emplace_back(bytes, bytes + count);
    events.push_back("write " + std::to_string(count));
    arriving.clear();
    queue.clear();
    if (!script.empty()) {
      arriving = script.front();
      script.pop_front();
    }
  }
  void Close() override { events.push_back("close"); }

  bool openSucceeds = true;
  bool lineSucceeds = true;
  std::deque<std::deque<Bytes>> script;  // per request: chunks of its reply
  std::deque<Bytes> arriving;
  std::deque<uint8_t> queue;
  std::vector<Bytes> writes;
  std::vector<std::string> events;
};

class FakeSleeper final : public ProbeSleeper {
 public:
  explicit FakeSleeper(std::vector<std::string>& log) : events(log) {}
  void SleepMs(uint32_t pauseMs) override {
    events.push_back("sleep " + std::to_string(pauseMs));
    totalMs += pauseMs;
  }
  std::vector<std::string>& events;
  uint64_t totalMs = 0;
};

class FakeConsole final : public ProbeConsole {
 public:
  void Print(const std::string& text) override { out += text; }
  void ReadCharacter() override { ++reads; }
  std::string out;
  int reads = 0;
};

Bytes WithCheck(Bytes frame) {
  frame.push_back(ComputeChecksum(frame.data(), frame.size()));
  return frame;
}

// Command 0 reply from its delimiter: 19 bytes.
Bytes Command0Reply() {
  return WithCheck(
      {0x06, 0x80, 0x00, 14, 0x00, 0x00, 254, 0x26, 0x05, 5, 5, 1, 3, 2, 0x00, 0x01, 0x02, 0x03});
}

// Command 13 reply from its delimiter: 32 bytes.
Bytes Command13Reply(const std::string& tag) {
  std::string text = tag;
  text.resize(8, ' ');
  text += "DESCRIPTOR      ";
  uint8_t packed[18];
  PackAscii(text.data(), 24, packed);
  Bytes frame = {0x86, 0xA6, 0x05, 0x01, 0x02, 0x03, 13, 23, 0x00, 0x00};
  for (uint8_t b : packed) frame.push_back(b);
  for (uint8_t b : {7, 3, 95}) frame.push_back(b);
  return WithCheck(frame);
}

Bytes BusyReply(uint8_t responseCode = 32) {
  return WithCheck({0x86, 0xA6, 0x05, 0x01, 0x02, 0x03, 13, 2, responseCode, 0x00});
}

Bytes Preambled(const Bytes& frame, size_t preambles = 5) {
  Bytes out(preambles + frame.size(), 0xFF);
  std::copy(frame.begin(), frame.end(), out.begin() + static_cast<long>(preambles));
  return out;
}

// Splits bytes into chunks of `size` (as they trickle in at 1200 baud).
std::deque<Bytes> Chunks(const Bytes& bytes, size_t size = 3) {
  std::deque<Bytes> out;
  for (size_t i = 0; i < bytes.size(); i += size) {
    out.emplace_back(bytes.begin() + static_cast<long>(i),
                     bytes.begin() + static_cast<long>(std::min(bytes.size(), i + size)));
  }
  return out;
}

class TagProbeFixture : public ::testing::Test {
 protected:
  int Run() { return probe.Run("COM1", "COM1"); }

  FakePort port;
  FakeSleeper sleeper{port.events};
  FakeConsole console;
  TagProbe probe{port, sleeper, console};
};

const Bytes kCommand0Request = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82};
const Bytes kCommand13Request = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0xA6,
                                 0x05, 0x01, 0x02, 0x03, 0x0D, 0x00, 0x2C};

TEST_F(TagProbeFixture, WholeRunWithBusyAnswers) {
  port.script.push_back(Chunks(Preambled(Command0Reply())));
  port.script.push_back(Chunks(Preambled(BusyReply())));
  port.script.push_back(Chunks(Preambled(BusyReply(), 2)));
  port.script.push_back(Chunks(Preambled(Command13Reply("PT-101"))));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(console.out,
            "Opening COM1\n"
            "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
            "Reading tag name...\n"
            "Device Busy detected!\n"
            "Device Busy detected!\n"
            "The tag name of the device is PT-101  .\n"
            "Press return to exit!\n");
  EXPECT_EQ(console.reads, 1);
  ASSERT_EQ(port.writes.size(), 4u);
  EXPECT_EQ(port.writes[0], kCommand0Request);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(port.writes[i], kCommand13Request);
  EXPECT_EQ(port.events.back(), "close");
}

TEST_F(TagProbeFixture, OpenAndSendSequence) {
  port.script.push_back(Chunks(Preambled(Command0Reply())));
  ASSERT_TRUE(probe.OpenComPort("COM1"));
  ASSERT_TRUE(probe.IdentifyDevice(0));
  const std::vector<std::string> expected = {
      "open COM1", "purge",   "line",    "RTS off", "DTR on",   "sleep 10",  // open
      "RTS on",    "DTR off", "sleep 2", "queued",  "write 10", "sleep 102",
      "queued",    "RTS off", "DTR on"};
  ASSERT_GE(port.events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(port.events.begin(),
                                     port.events.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_EQ(probe.ManufacturerId(), 0x26);
  EXPECT_EQ(probe.DeviceType(), 0x05);
  EXPECT_EQ(Bytes(probe.DeviceId(), probe.DeviceId() + 3), Bytes({1, 2, 3}));
}

// Both requests go out the same way, each with its own fixed pause: RTS on
// and DTR off, 2 ms, pending errors cleared, the request, the pause for its
// wire time, errors cleared again, RTS off and DTR on.
TEST_F(TagProbeFixture, SendSequenceOfBothRequests) {
  port.script.push_back(Chunks(Preambled(Command0Reply())));
  port.script.push_back(Chunks(Preambled(Command13Reply("PT-101"))));
  ASSERT_TRUE(probe.OpenComPort("COM1"));
  ASSERT_TRUE(probe.IdentifyDevice(0));
  ASSERT_TRUE(probe.QueryTag());
  struct Case {
    const char* write;
    const char* pause;
  };
  for (const Case& c : {Case{"write 10", "sleep 102"}, Case{"write 14", "sleep 138"}}) {
    SCOPED_TRACE(c.write);
    const auto at = std::find(port.events.begin(), port.events.end(), c.write);
    ASSERT_NE(at, port.events.end());
    ASSERT_GE(at - port.events.begin(), 4);
    ASSERT_GE(port.events.end() - at, 5);
    const std::vector<std::string> expected = {"RTS on", "DTR off", "sleep 2", "queued", c.write,
                                               c.pause,  "queued",  "RTS off", "DTR on"};
    EXPECT_EQ(std::vector<std::string>(at - 4, at + 5), expected);
  }
}

TEST(TagProbePolls, PollCount) {
  EXPECT_EQ(ReplyPollCount(19), 47);
  EXPECT_EQ(ReplyPollCount(32), 59);
  EXPECT_EQ(ReplyPollCount(0), 30);
  // 247 bytes would need 256 polls, which a byte cannot count.
  EXPECT_EQ(ReplyPollCount(247), 0);
}

TEST_F(TagProbeFixture, ReceiveStateMachine) {
  const Bytes reply = Command0Reply();
  Bytes reply86 = reply;
  reply86[0] = 0x86;
  Bytes cut(reply.begin(), reply.end() - 1);
  Bytes garbage = {0x00, 0x13, 0x06, 0x55};
  garbage.insert(garbage.end(), {0xFF});
  garbage.insert(garbage.end(), reply.begin(), reply.end());
  Bytes restart = {0xFF, 0x12, 0x06, 0x00, 0x00};  // FF then other: hunt again
  restart.insert(restart.end(), reply.begin() + 1, reply.end());
  Bytes restartThenGood = restart;
  restartThenGood.push_back(0xFF);
  restartThenGood.insert(restartThenGood.end(), reply.begin(), reply.end());
  Bytes longer = Preambled(reply);
  longer.insert(longer.end(), 6, 0x00);
  struct Case {
    const char* name;
    Bytes line;
    bool accepted;
    uint8_t storedLength;
    size_t chunk = 4;  // bytes that arrive between two polls
  };
  const Case cases[] = {
      {"one preamble", Preambled(reply, 1), true, 19},
      {"garbage before", garbage, true, 19},
      {"0xFF then another byte restarts the hunt", restart, false, 0},
      {"...until the next 0xFF", restartThenGood, true, 19},
      {"0x86 starts a frame", Preambled(reply86), true, 19},
      {"18 bytes", Preambled(cut), false, 18},
      {"25 bytes in one read", longer, true, 25, 100},
      {"reading stops between reads once 19 are in", longer, true, 23, 7},
      {"nothing at all", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.arriving = Chunks(c.line, c.chunk);
    port.queue.clear();
    EXPECT_EQ(probe.ReceiveReply(19), c.accepted);
    EXPECT_EQ(probe.ReplyLength(), c.storedLength);
    if (c.storedLength > 0) {
      EXPECT_EQ(probe.Reply()[0] & 0x3F, 0x06);
    }
  }
}

TEST_F(TagProbeFixture, SilentLinePollsFortySevenTimes) {
  EXPECT_FALSE(probe.ReceiveReply(19));
  EXPECT_EQ(sleeper.totalMs, 470u);
  port.events.clear();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(console.out,
            "Opening COM1\n"
            "Connection failed! No device response.\n"
            "Press return to exit!\n");
}

TEST_F(TagProbeFixture, AllBytesOfOneReadAreStored) {
  // The whole reply and more arrive in one read: all of it is kept.
  Bytes line = Preambled(Command0Reply());
  line.insert(line.end(), 30, 0xAB);
  port.arriving = {line};
  EXPECT_TRUE(probe.ReceiveReply(19));
  EXPECT_EQ(probe.ReplyLength(), 49);
}

TEST_F(TagProbeFixture, FloodIsCutAtTheBuffer) {
  Bytes flood = {0xFF, 0x06};
  for (int i = 0; i < 10'000; ++i) flood.push_back(static_cast<uint8_t>(i));
  // One read takes at most 255 queued bytes: the delimiter and 253 more.
  port.arriving = {flood};
  EXPECT_TRUE(probe.ReceiveReply(kCommand13ReplyMinimum));
  EXPECT_EQ(probe.ReplyLength(), 254);
  EXPECT_EQ(probe.Reply()[253], 252);
  // A minimum of 255 needs a second read: storing stops at the 255th byte,
  // the rest of that read is dropped and the length stays at 255.
  port.arriving = {flood};
  port.queue.clear();
  EXPECT_EQ(ReplyPollCount(255), 7);
  EXPECT_TRUE(probe.ReceiveReply(255));
  EXPECT_EQ(probe.ReplyLength(), kProbeReplyLengthLimit);
  EXPECT_EQ(probe.Reply()[254], 253);
  EXPECT_EQ(port.queue.size(), flood.size() - 2 * 255);
}

TEST_F(TagProbeFixture, BusyRule) {
  struct Case {
    const char* name;
    Bytes firstReply;
    bool resent;
  };
  Bytes twelve = BusyReply();
  twelve.push_back(0x00);
  const Case cases[] = {
      {"11 bytes, code 32", BusyReply(32), true},
      {"11 bytes, code 33", BusyReply(33), false},
      {"11 bytes, code 0", BusyReply(0), false},
      {"12 bytes, code 32", twelve, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort fresh;
    FakeSleeper sleeps(fresh.events);
    FakeConsole out;
    TagProbe tp(fresh, sleeps, out);
    fresh.script.push_back(Chunks(Preambled(Command0Reply())));
    fresh.script.push_back(Chunks(Preambled(c.firstReply)));
    fresh.script.push_back(Chunks(Preambled(Command13Reply("FT-7"))));
    EXPECT_EQ(tp.Run("COM1", "COM1"), 0);
    const std::string head =
        "Opening COM1\n"
        "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
        "Reading tag name...\n";
    if (c.resent) {
      EXPECT_EQ(out.out, head +
                             "Device Busy detected!\n"
                             "The tag name of the device is FT-7    .\n"
                             "Press return to exit!\n");
      ASSERT_EQ(fresh.writes.size(), 3u);
      EXPECT_EQ(fresh.writes[2], kCommand13Request);
    } else {
      EXPECT_EQ(out.out, head +
                             "Failed to read tag name of the device!\n"
                             "Press return to exit!\n");
      EXPECT_EQ(fresh.writes.size(), 2u);
    }
  }
}

TEST_F(TagProbeFixture, EndlessBusyKeepsAsking) {
  port.script.push_back(Chunks(Preambled(Command0Reply())));
  for (int i = 0; i < 50; ++i) port.script.push_back(Chunks(Preambled(BusyReply())));
  port.script.push_back(Chunks(Preambled(Command13Reply("LAST"))));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(port.writes.size(), 52u);
  EXPECT_NE(console.out.find("The tag name of the device is LAST    .\n"), std::string::npos);
}

TEST_F(TagProbeFixture, TagTextsPrintAsTheyStand) {
  struct Case {
    const char* name;
    std::string tag;
    std::string printed;
  };
  const Case cases[] = {
      {"percent sign", "50%S%D", "50%S%D  "},
      {"blanks", "", "        "},
      {"every code range", "@Z[_ 09?", "@Z[_ 09?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort fresh;
    FakeSleeper sleeps(fresh.events);
    FakeConsole out;
    TagProbe tp(fresh, sleeps, out);
    fresh.script.push_back(Chunks(Preambled(Command0Reply())));
    fresh.script.push_back(Chunks(Preambled(Command13Reply(c.tag))));
    tp.Run("COM1", "COM1");
    EXPECT_NE(out.out.find("The tag name of the device is " + c.printed + ".\n"), std::string::npos)
        << out.out;
  }
}

TEST_F(TagProbeFixture, PortFailures) {
  port.openSucceeds = false;
  EXPECT_EQ(probe.Run("/dev/nowhere", "/dev/nowhere"), 0);
  EXPECT_EQ(console.out, "Opening /dev/nowhere\nCould not open com port!\nPress return to exit!\n");
  EXPECT_EQ(std::count(port.events.begin(), port.events.end(), "close"), 0);

  FakePort badLine;
  badLine.lineSucceeds = false;
  FakeSleeper sleeps(badLine.events);
  FakeConsole out;
  TagProbe tp(badLine, sleeps, out);
  EXPECT_EQ(tp.Run("COM1", "COM1"), 0);
  EXPECT_EQ(out.out, "Opening COM1\nCould not open com port!\nPress return to exit!\n");
  EXPECT_EQ(std::count(badLine.events.begin(), badLine.events.end(), "close"), 1);
  EXPECT_TRUE(badLine.writes.empty());
}

TEST(ProbeDevicePathTest, MapsComPorts) {
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {{"COM1", "/dev/ttyS0"},
                        {"COM2", "/dev/ttyS1"},
                        {"COM12", "/dev/ttyS11"},
                        {"/dev/pts/4", "/dev/pts/4"},
                        {"COM0", "COM0"},
                        {"COMX", "COMX"},
                        {"COM", "COM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbeDevicePath(c.name), c.path);
  }
}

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
  // as they are.
  for (int i = 0; i < 500 && port.QueuedBytes() < sizeof reply; ++i) usleep(2'000);
  ASSERT_EQ(port.QueuedBytes(), sizeof reply);
  uint8_t got[16] = {};
  EXPECT_EQ(port.Read(got, 4), 4u);
  EXPECT_EQ(port.Read(got + 4, sizeof got - 4), sizeof reply - 4);
  EXPECT_EQ(Bytes(got, got + sizeof reply), Bytes(reply, reply + sizeof reply));
  EXPECT_EQ(port.Read(got, sizeof got), 0u);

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
