#include "tagprobe/tagprobe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "tagprobe/posix/port.h"

namespace hart {
namespace {

using Bytes = std::vector<uint8_t>;

// A port whose replies are scripted: each write arms the next scripted
// reply, which then arrives one chunk per look at the input queue. What is
// still queued or to come at a write stays in the queue unless the input was
// purged.
class FakePort final : public ProbePort {
 public:
  bool Open(const std::string& name) override {
    events.push_back("open " + name);
    return openSucceeds;
  }
  void Purge() override { events.push_back("purge"); }
  // Whatever of an earlier reply is still to come has arrived by the time
  // the next request goes out: it is all discarded.
  void PurgeInput() override {
    events.push_back("purge input");
    queue.clear();
    arriving.clear();
  }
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
  size_t Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) override {
    size_t n = 0;
    for (; n < count && !queue.empty(); ++n) {
      buffer[n] = queue.front();
      queue.pop_front();
      lineErrors[n] = flagged.count({writes.size(), readsSinceWrite++}) != 0 ? kParityError : 0;
    }
    return n;
  }
  void Write(const uint8_t* bytes, size_t count) override {
    writes.emplace_back(bytes, bytes + count);
    events.push_back("write " + std::to_string(count));
    // The rest of the last reply has all come in by now.
    for (const Bytes& chunk : arriving) queue.insert(queue.end(), chunk.begin(), chunk.end());
    arriving.clear();
    readsSinceWrite = 0;
    if (!script.empty()) {
      arriving = script.front();
      script.pop_front();
    }
  }
  void Close() override { events.push_back("close"); }
  std::string WhyNot() const override { return whyNot; }

  bool openSucceeds = true;
  bool lineSucceeds = true;
  std::string whyNot;
  std::deque<std::deque<Bytes>> script;  // per request: chunks of its reply
  std::deque<Bytes> arriving;
  std::deque<uint8_t> queue;
  // Bytes that arrive with a parity error: (request number from 1, byte read
  // since that request was written, from 0).
  std::set<std::pair<size_t, size_t>> flagged;
  size_t readsSinceWrite = 0;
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
  void PrintError(const std::string& text) override { err += text; }
  void ReadCharacter() override { ++reads; }
  std::string Failure() const override { return failure; }
  std::string out;
  std::string err;
  int reads = 0;
  std::string failure;  // what Print lost, as the console would say it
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

// A tag reader on the fake port, clock and console.
struct ProbeRig {
  int RunOnCom1() { return probe.Run("COM1", "COM1"); }

  FakePort port;
  FakeSleeper sleeper{port.events};
  FakeConsole console;
  TagProbe probe{port, sleeper, console};
};

class TagProbeFixture : public ::testing::Test, protected ProbeRig {};

const Bytes kCommand0Request = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82};
const Bytes kCommand13Request = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0xA6,
                                 0x05, 0x01, 0x02, 0x03, 0x0D, 0x00, 0x2C};

TEST_F(TagProbeFixture, WholeRunWithBusyAnswers) {
  port.script.push_back(Chunks(Preambled(Command0Reply())));
  port.script.push_back(Chunks(Preambled(BusyReply())));
  port.script.push_back(Chunks(Preambled(BusyReply(), 2)));
  port.script.push_back(Chunks(Preambled(Command13Reply("PT-101"))));
  EXPECT_EQ(RunOnCom1(), 0);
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

// A tag that could not be printed was not read for whoever reads the
// output: status 1, and why on the error stream.
TEST_F(TagProbeFixture, ATagThatCannotBePrintedIsAFailure) {
  port.script.push_back(Chunks(Preambled(Command0Reply())));
  port.script.push_back(Chunks(Preambled(Command13Reply("PT-101"))));
  console.failure = "standard output: No space left on device";
  EXPECT_EQ(RunOnCom1(), kProbeExitFailed);
  EXPECT_EQ(console.err, "tagprobe: standard output: No space left on device\n");
  EXPECT_EQ(port.events.back(), "close");
}

TEST_F(TagProbeFixture, OpenAndSendSequence) {
  port.script.push_back(Chunks(Preambled(Command0Reply())));
  ASSERT_TRUE(probe.OpenComPort("COM1"));
  ASSERT_TRUE(probe.IdentifyDevice(0));
  const std::vector<std::string> expected = {
      "open COM1",   "purge",  "line",    "RTS off", "DTR on", "sleep 10",  // open
      "purge input", "RTS on", "DTR off", "sleep 2", "queued", "write 10",
      "sleep 102",   "queued", "RTS off", "DTR on"};
  ASSERT_GE(port.events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(port.events.begin(),
                                     port.events.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_EQ(probe.ManufacturerId(), 0x26);
  EXPECT_EQ(probe.DeviceType(), 0x05);
  EXPECT_EQ(Bytes(probe.DeviceId(), probe.DeviceId() + 3), Bytes({1, 2, 3}));
}

// Both requests go out the same way, each with its own fixed pause: what
// waits in the input queue discarded, RTS on and DTR off, 2 ms, pending
// errors cleared, the request, the pause for its wire time, errors cleared
// again, RTS off and DTR on.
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
    ASSERT_GE(at - port.events.begin(), 5);
    ASSERT_GE(port.events.end() - at, 5);
    const std::vector<std::string> expected = {"purge input", "RTS on", "DTR off", "sleep 2",
                                               "queued",      c.write,  c.pause,   "queued",
                                               "RTS off",     "DTR on"};
    EXPECT_EQ(std::vector<std::string>(at - 5, at + 5), expected);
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
  EXPECT_EQ(RunOnCom1(), kProbeExitFailed);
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
    ProbeRig rig;
    FakePort& fresh = rig.port;
    const std::string& out = rig.console.out;
    fresh.script.push_back(Chunks(Preambled(Command0Reply())));
    fresh.script.push_back(Chunks(Preambled(c.firstReply)));
    fresh.script.push_back(Chunks(Preambled(Command13Reply("FT-7"))));
    EXPECT_EQ(rig.RunOnCom1(), c.resent ? kProbeExitTagRead : kProbeExitFailed);
    const std::string head =
        "Opening COM1\n"
        "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
        "Reading tag name...\n";
    if (c.resent) {
      EXPECT_EQ(out, head +
                         "Device Busy detected!\n"
                         "The tag name of the device is FT-7    .\n"
                         "Press return to exit!\n");
      ASSERT_EQ(fresh.writes.size(), 3u);
      EXPECT_EQ(fresh.writes[2], kCommand13Request);
    } else {
      EXPECT_EQ(out, head +
                         "Failed to read tag name of the device!\n"
                         "Press return to exit!\n");
      EXPECT_EQ(fresh.writes.size(), 2u);
    }
  }
}

// Flips bits of one byte of a frame and leaves its check byte as it was, as
// noise on the line does.
Bytes Flipped(Bytes frame, size_t at, uint8_t bits) {
  frame[at] ^= bits;
  return frame;
}

// Changes one byte and makes the check byte right again: a frame that is
// sound as a frame but says something else.
Bytes Changed(Bytes frame, size_t at, uint8_t value) {
  frame[at] = value;
  frame.pop_back();
  return WithCheck(frame);
}

// Appends data to a frame, with its byte count (at `byteCountAt`) and check
// byte to match: a longer reply, as later revisions send.
Bytes Lengthened(Bytes frame, size_t byteCountAt, const Bytes& extra) {
  frame.pop_back();
  frame[byteCountAt] = static_cast<uint8_t>(frame[byteCountAt] + extra.size());
  frame.insert(frame.end(), extra.begin(), extra.end());
  return WithCheck(frame);
}

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A revision 7 command 0 reply: 22 data bytes, 29 from delimiter to check
// byte; what is read of it lies in its first 19.
Bytes Command0ReplyRevision7() {
  Bytes frame = Changed(Command0Reply(), 10, 7);
  return Lengthened(frame, 3, {5, 16, 0, 3, 0, 0x00, 0x26, 0x00, 0x00, 0});
}

// Every reply is judged as a HART reply before a byte of it is used; one that
// fails counts as no reply at all. Each row damages the command 0 or the
// command 13 reply in one way and gives what the program prints.
TEST(TagProbeJudgement, EachReplyIsCheckedBeforeUse) {
  const std::string opening = "Opening COM1\n";
  const std::string noDevice = "Connection failed! No device response.\n";
  const std::string connected =
      "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
      "Reading tag name...\n";
  const std::string tagRead = connected + "The tag name of the device is TAG-OK  .\n";
  const std::string noTag = connected + "Failed to read tag name of the device!\n";
  const std::string busyThenTag =
      connected + "Device Busy detected!\n" + "The tag name of the device is TAG-OK  .\n";
  const Bytes c0 = Command0Reply();
  const Bytes c13 = Command13Reply("TAG-OK");
  const Bytes line0 = Preambled(c0);
  const Bytes line13 = Preambled(c13);
  // Reply byte 10 carries the first tag character: bit 2 turns T into U.
  const size_t kFirstTagByte = 10;
  // A reply cut after its byte count, as a request repeated too early leaves it.
  const Bytes stale = {0xFF, 0xFF, 0x86, 0xA6, 0x05, 0x01, 0x02, 0x03, 0x0D, 23};

  struct Case {
    const char* name;
    Bytes reply0;  // the line after the command 0 request
    Bytes reply13;
    std::string printed;  // between "Opening COM1" and "Press return to exit!"
    std::set<std::pair<size_t, size_t>> flagged = {};
    size_t chunk = 3;
    Bytes reply13Again = {};  // after a busy answer
  };
  const Case cases[] = {
      {"good replies", line0, line13, tagRead},
      {"one preamble before each", Preambled(c0, 1), Preambled(c13, 1), tagRead},
      {"command 0: check byte wrong", Preambled(Flipped(c0, 18, 0x01)), line13, noDevice},
      {"command 0: data bit flipped", Preambled(Flipped(c0, 7, 0x10)), line13, noDevice},
      {"command 0: long-frame delimiter", Preambled(Changed(c0, 0, 0x86)), line13, noDevice},
      {"command 0: delimiter with the burst bit", Preambled(Changed(c0, 0, 0x46)), line13,
       noDevice},
      {"command 0: another polling address echoed", Preambled(Changed(c0, 1, 0x81)), line13,
       noDevice},
      {"command 0: another command echoed", Preambled(Changed(c0, 2, 0x01)), line13, noDevice},
      {"command 0: byte count longer than what arrived", Preambled(Changed(c0, 3, 16)), line13,
       noDevice},
      {"command 0: byte count too short for the identity",
       Preambled(WithCheck({0x06, 0x80, 0x00, 2, 0, 0})), line13, noDevice},
      {"command 0: parity error inside the frame", line0, line13, noDevice, {{1, 5 + 12}}},
      {"command 0: parity error on a preamble", line0, line13, tagRead, {{1, 1}}},
      {"command 0: revision 7, check byte beyond the minimum length",
       Preambled(Command0ReplyRevision7()), line13, tagRead},
      {"command 0: a reply left in the queue is not read as the next one",
       Joined({line0, Preambled(Command13Reply("OLD-TAG"))}), line13, tagRead},
      {"command 13: tag bit flipped (UAG-OK)", line0, Preambled(Flipped(c13, kFirstTagByte, 0x04)),
       noTag},
      {"command 13: check byte wrong", line0, Preambled(Flipped(c13, 31, 0x80)), noTag},
      {"command 13: short-frame delimiter", line0, Preambled(Changed(c13, 0, 0x06)), noTag},
      {"command 13: another instrument's address", line0, Preambled(Changed(c13, 5, 0x04)), noTag},
      {"command 13: another command echoed", line0, Preambled(Changed(c13, 6, 12)), noTag},
      {"command 13: byte count longer than what arrived", line0, Preambled(Changed(c13, 7, 24)),
       noTag},
      {"command 13: framing error inside the frame", line0, line13, noTag, {{2, 5 + 12}}},
      {"command 13: garbage, a stale partial reply, then the reply in one read",
       line0,
       Joined({{0x00, 0x13, 0xFF, 0x55}, stale, line13}),
       tagRead,
       {},
       100},
      {"command 13: the stale partial reply trickling in ends the receive early", line0,
       Joined({stale, line13}), noTag},
      {"command 13: longer reply, check byte beyond the minimum length", line0,
       Preambled(Lengthened(c13, 7, {0x12, 0x34})), tagRead},
      {"command 13: busy, then the tag", line0, Preambled(BusyReply()), busyThenTag, {}, 3, line13},
      {"command 13: busy answer with a wrong check byte",
       line0,
       Preambled(Flipped(BusyReply(), 10, 0x01)),
       noTag,
       {},
       3,
       line13},
      {"command 0: the instrument reports a communication error (bit 7)",
       Preambled(Changed(c0, 4, 0x82)), line13, noDevice},
      {"command 13: the instrument reports a communication error (bit 7)", line0,
       Preambled(Changed(c13, 8, 0x88)), noTag},
      {"command 0: busy, with the identity all the same", Preambled(Changed(c0, 4, 32)), line13,
       noDevice},
      {"command 0: not implemented, with the identity", Preambled(Changed(c0, 4, 64)), line13,
       noDevice},
      {"command 0: a warning still carries the identity", Preambled(Changed(c0, 4, 100)), line13,
       tagRead},
      {"command 13: access restricted, with a tag", line0, Preambled(Changed(c13, 8, 16)), noTag},
      {"command 13: busy, with a whole tag", line0, Preambled(Changed(c13, 8, 32)), noTag},
      {"command 13: a warning still carries the tag", line0, Preambled(Changed(c13, 8, 8)),
       tagRead},
      {"command 13: busy code with data",
       line0,
       Preambled(Joined({Changed(BusyReply(), 7, 3), {0x00}})),
       noTag,
       {},
       3,
       line13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig;
    FakePort& port = rig.port;
    port.script.push_back(Chunks(c.reply0, c.chunk));
    port.script.push_back(Chunks(c.reply13, c.chunk));
    if (!c.reply13Again.empty()) port.script.push_back(Chunks(c.reply13Again, c.chunk));
    port.flagged = c.flagged;
    const int status = rig.RunOnCom1();
    EXPECT_EQ(rig.console.out, opening + c.printed + "Press return to exit!\n");
    EXPECT_EQ(status, c.printed == tagRead || c.printed == busyThenTag ? kProbeExitTagRead
                                                                       : kProbeExitFailed);
    // A failed command 0 sends nothing more: no command 13 to an address no
    // instrument has.
    if (c.printed == noDevice) {
      EXPECT_EQ(port.writes.size(), 1u);
    }
  }
}

// The line after a request as a modern instrument answers it, at the line's
// speed: nothing for `turnaroundMs`, then one character per poll (a little
// slower than 1200 baud delivers them).
std::deque<Bytes> AtLineSpeed(const Bytes& line, int turnaroundMs) {
  std::deque<Bytes> chunks(static_cast<size_t>(turnaroundMs / 10));
  for (uint8_t b : line) chunks.push_back({b});
  return chunks;
}

// A revision 7 instrument with 20 reply preambles and a 40 ms turnaround:
// its command 0 reply does not fit the polls sized for the shortest one,
// but once its byte count is in, the polls cover the rest of the frame.
TEST_F(TagProbeFixture, ReadsALongReplyWithManyPreamblesToItsEnd) {
  port.script.push_back(AtLineSpeed(Preambled(Command0ReplyRevision7(), 20), 40));
  port.script.push_back(AtLineSpeed(Preambled(Command13Reply("REV7"), 20), 40));
  EXPECT_EQ(RunOnCom1(), kProbeExitTagRead);
  EXPECT_NE(console.out.find("The tag name of the device is REV7    .\n"), std::string::npos)
      << console.out;
}

// A byte count that promises more than comes: the receive waits for the
// rest of that frame at the line's speed and a little more, then gives up.
TEST_F(TagProbeFixture, APromisedRestThatNeverComesEndsTheReceive) {
  const Bytes reply = Lengthened(Command0Reply(), 3, Bytes(40, 0));
  // A preamble, the delimiter and the byte count arrive in the first poll, 15 more
  // bytes in the next; 46 of the frame's 59 bytes never come.
  port.arriving = {Joined({{0xFF}, Bytes(reply.begin(), reply.begin() + 4)}),
                   Bytes(reply.begin() + 4, reply.begin() + 19)};
  EXPECT_TRUE(probe.ReceiveReply(kCommand0ReplyMinimum));
  EXPECT_EQ(probe.ReplyLength(), 19);
  // 55 bytes were still to come after the first poll: 51 polls of line
  // time, 5 for the adapter, and the first one.
  EXPECT_EQ(sleeper.totalMs, 570u);
}

TEST_F(TagProbeFixture, EndlessBusyKeepsAsking) {
  port.script.push_back(Chunks(Preambled(Command0Reply())));
  for (int i = 0; i < 50; ++i) port.script.push_back(Chunks(Preambled(BusyReply())));
  port.script.push_back(Chunks(Preambled(Command13Reply("LAST"))));
  EXPECT_EQ(RunOnCom1(), 0);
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
    ProbeRig rig;
    rig.port.script.push_back(Chunks(Preambled(Command0Reply())));
    rig.port.script.push_back(Chunks(Preambled(Command13Reply(c.tag))));
    rig.RunOnCom1();
    const std::string& out = rig.console.out;
    EXPECT_NE(out.find("The tag name of the device is " + c.printed + ".\n"), std::string::npos)
        << out;
  }
}

TEST_F(TagProbeFixture, PortFailures) {
  port.openSucceeds = false;
  port.whyNot = "/dev/nowhere: No such file or directory";
  EXPECT_EQ(probe.Run("/dev/nowhere", "/dev/nowhere"), kProbeExitFailed);
  EXPECT_EQ(console.out, "Opening /dev/nowhere\nCould not open com port!\nPress return to exit!\n");
  // The reason goes apart, where it does not change the lines printed.
  EXPECT_EQ(console.err, "tagprobe: /dev/nowhere: No such file or directory\n");
  EXPECT_EQ(std::count(port.events.begin(), port.events.end(), "close"), 0);

  ProbeRig badLine;
  badLine.port.lineSucceeds = false;
  EXPECT_EQ(badLine.RunOnCom1(), kProbeExitFailed);
  EXPECT_EQ(badLine.console.out, "Opening COM1\nCould not open com port!\nPress return to exit!\n");
  const std::vector<std::string>& events = badLine.port.events;
  EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);
  EXPECT_TRUE(badLine.port.writes.empty());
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

}  // namespace
}  // namespace hart
