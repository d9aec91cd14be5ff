#include "link/line/serial_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/frame.h"
#include "link/line/behaviour.h"
#include "link/line/modem_port.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "platform/fiber_loop.h"

namespace hart {
namespace {

// A pseudo-terminal pair: the backend opens the slave path as it would a
// serial device; the test plays the modem on the master side (whose own line
// discipline passes bytes through unchanged).
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    const char* name = ptsname(master_);
    ASSERT_NE(name, nullptr);
    slavePath_ = name;
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }

  std::unique_ptr<SerialBackend> OpenSlave(Clock& clock) {
    std::string whyNot;
    std::unique_ptr<SerialBackend> backend =
        SerialBackend::Open(slavePath_, LineSettings{}, clock, whyNot);
    EXPECT_NE(backend, nullptr) << whyNot;
    EXPECT_EQ(whyNot, "");
    return backend;
  }

  void SendFromModem(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What the backend sent, as the modem sees it; waits for I/O, not for time.
  std::vector<uint8_t> ReceiveAtModem(size_t count) {
    std::vector<uint8_t> got;
    while (got.size() < count) {
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 5000) <= 0) break;
      uint8_t buf[256];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Gathers `count` characters, sleeping in WaitRx between looks.
  std::vector<RxChar> Gather(SerialBackend& backend, RealClock& clock, size_t count) {
    std::vector<RxChar> got;
    const uint64_t giveUpUs = clock.NowUs() + 5'000'000;
    while (got.size() < count && clock.NowUs() < giveUpUs) {
      RxChar chars[64];
      const size_t n = backend.ReadArrived(chars, std::size(chars));
      got.insert(got.end(), chars, chars + n);
      if (n == 0) backend.WaitRx(giveUpUs);
    }
    return got;
  }

  int master_ = -1;
  std::string slavePath_;
};

TEST_F(PtyTest, OpensWithoutModemLinesAndKeepsTheirCopy) {
  VirtualClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  // Right after opening both lines are on, as the port promises.
  EXPECT_EQ(backend->Lines(), kLineDtr | kLineRts);
  EXPECT_FALSE(backend->HasModemLines());
  backend->SetLines(false, kLineRts);
  EXPECT_EQ(backend->Lines(), kLineDtr);
  backend->SetLines(true, kLineRts);
  backend->SetLines(false, kLineDtr);
  EXPECT_EQ(backend->Lines(), kLineRts);
  backend->SetLines(false, kLineDtr | kLineRts);
  EXPECT_EQ(backend->Lines(), 0);
  // A pseudo-terminal is no 16550A and keeps no error counters.
  EXPECT_EQ(backend->UartType(), 1);
  EXPECT_FALSE(backend->HasErrorCounters());
}

TEST_F(PtyTest, WrittenBytesReachTheModemUnchanged) {
  VirtualClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  uint8_t frame[32];
  const size_t n = BuildShortRequest(frame, sizeof frame, 20, 0, 0, nullptr, 0);
  ASSERT_EQ(backend->Write(frame, n), n);
  EXPECT_LE(backend->TxPending(), n);
  backend->WaitTxEmpty();
  EXPECT_EQ(backend->TxPending(), 0u);
  EXPECT_EQ(ReceiveAtModem(n), std::vector<uint8_t>(frame, frame + n));
}

TEST_F(PtyTest, ReceivedBytesArriveAsDataReadyCharacters) {
  RealClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  // Preambles, a delimiter, a NUL and bytes that look like the line
  // discipline's escapes: a peer cannot forge an error mark.
  std::vector<uint8_t> sent(25, 0xFF);
  for (uint8_t b : {0x06, 0x80, 0x00, 0x00, 0xFF, 0x00, 0x41, 0xFF, 0x00, 0x00, 0x7F}) {
    sent.push_back(b);
  }
  SendFromModem(sent);
  const std::vector<RxChar> got = Gather(*backend, clock, sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, kStatusDataReady);
    EXPECT_EQ(got[i].data, sent[i]);
  }
}

// Whatever another program left on the port, the backend opens it and the
// bytes pass unchanged both ways: nothing is edited, echoed, mapped,
// stripped, taken for flow control or a signal.
TEST_F(PtyTest, SettingsLeftByAnotherProgramAreAllSetAgain) {
  struct Row {
    const char* name;
    tcflag_t iflag, oflag, lflag, cflagOn, cflagOff;
    speed_t speed;
    cc_t vmin, vtime;
  };
  const Row rows[] = {
      // What a tag reader once left: the HART line with odd parity, of which
      // a pseudo-terminal keeps PARODD; the same request again, which is
      // what a master makes, changes nothing there and is refused.
      {"the HART line with odd parity", INPCK | PARMRK, 0, 0, PARENB | PARODD | CLOCAL, 0, B1200, 0,
       0},
      {"a cooked terminal", ICRNL | IXON | IXOFF | IMAXBEL, OPOST | ONLCR,
       ICANON | ECHO | ECHOE | ISIG | IEXTEN, 0, CLOCAL, B9600, 1, 0},
      {"case mapping and stripping", IUCLC | ISTRIP | INLCR | IGNCR, OPOST | OLCUC | OCRNL, XCASE,
       CSTOPB | CRTSCTS, 0, B9600, 4, 10},
      {"errors ignored, breaks as signals", IGNPAR | BRKINT, 0, ISIG | NOFLSH | TOSTOP, PARENB,
       CREAD, B1200, 0, 5},
  };
  // Bytes a terminal acts on: NUL, the signal, flow-control, end-of-file and
  // line-end characters, DEL, letters of both cases, bytes with bit 7 set.
  const std::vector<uint8_t> everyByte = {0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x1C,
                                          0x7F, 0x41, 0x61, 0x80, 0xC1, 0x8D, 0xFF, 0xFF};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      const int other = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(other, 0);
      termios left{};
      ASSERT_EQ(tcgetattr(other, &left), 0);
      left.c_iflag = row.iflag;
      left.c_oflag = row.oflag;
      left.c_lflag = row.lflag;
      left.c_cflag = (left.c_cflag | row.cflagOn) & ~row.cflagOff;
      left.c_cc[VMIN] = row.vmin;
      left.c_cc[VTIME] = row.vtime;
      cfsetspeed(&left, row.speed);
      tcsetattr(other, TCSANOW, &left);  // the driver keeps what it can
      close(other);
    }
    RealClock clock;
    std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
    ASSERT_NE(backend, nullptr);
    ASSERT_EQ(backend->Write(everyByte.data(), everyByte.size()), everyByte.size());
    backend->WaitTxEmpty();
    EXPECT_EQ(ReceiveAtModem(everyByte.size()), everyByte);
    SendFromModem(everyByte);
    const std::vector<RxChar> got = Gather(*backend, clock, everyByte.size());
    ASSERT_EQ(got.size(), everyByte.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, everyByte[i]) << i;
      EXPECT_EQ(got[i].status, kStatusDataReady) << i;
    }
  }
}

TEST_F(PtyTest, FlushRxDiscardsWhatArrived) {
  RealClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  SendFromModem({0x01, 0x02, 0x03});
  backend->WaitRx(clock.NowUs() + 5'000'000);
  backend->FlushRx();
  RxChar chars[8];
  EXPECT_EQ(backend->ReadArrived(chars, std::size(chars)), 0u);
  SendFromModem({0x04});
  const std::vector<RxChar> got = Gather(*backend, clock, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, 0x04);
}

TEST_F(PtyTest, ReadArrivedNeverExceedsItsRoom) {
  RealClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  std::vector<uint8_t> sent(100);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + 1);
  SendFromModem(sent);
  std::vector<RxChar> got;
  const uint64_t giveUpUs = clock.NowUs() + 5'000'000;
  while (got.size() < sent.size() && clock.NowUs() < giveUpUs) {
    RxChar chars[4];
    const size_t n = backend->ReadArrived(chars, 3);
    ASSERT_LE(n, 3u);
    got.insert(got.end(), chars, chars + n);
    if (n == 0) backend->WaitRx(giveUpUs);
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, sent[i]);
}

TEST_F(PtyTest, WaitRxReturnsAtTheDeadlineWhenNothingComes) {
  RealClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  const uint64_t deadlineUs = clock.NowUs() + 20'000;
  backend->WaitRx(deadlineUs);
  EXPECT_GE(clock.NowUs(), deadlineUs);
  // A deadline already passed returns at once.
  backend->WaitRx(0);
}

// The far end goes away (the pseudo-terminal's master closes, as a USB
// adapter pulled out hangs up): the backend says the device went away, and
// a transaction on it fails at once as the port's failure, with the words
// told to its watch.
TEST_F(PtyTest, ADeviceThatGoesAwayIsSaidAndFailsTheTransaction) {
  RealClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->Failure(), "");
  close(master_);
  master_ = -1;
  RxChar chars[8];
  EXPECT_EQ(backend->ReadArrived(chars, std::size(chars)), 0u);
  backend->WaitRx(clock.NowUs() + 20'000);
  EXPECT_EQ(backend->Failure(), "the device went away");

  ModemLineTransport transport(ModemPort(std::move(backend), 256), kBuildALine.timing, clock);
  struct Told final : TransactWatch {
    bool KeyWaiting() override { return false; }
    void LinkProblem(const std::string& problem) override { said.push_back(problem); }
    std::vector<std::string> said;
  } watch;
  const uint8_t frame[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82};
  const Received got = transport.Transact(frame, sizeof frame, watch);
  EXPECT_TRUE(LinkPortFailed(got.link));
  EXPECT_EQ(watch.said, std::vector<std::string>{"the device went away"});
}

// The same on a flow of a fiber loop, as a watch reads a port: the far end
// goes while the flow sleeps between readings, after a wait that heard
// nothing. The hang-up must not stall the loop or wake it for nobody;
// every transaction from then on fails at once as the device gone, and
// the flows end.
TEST_F(PtyTest, ADeviceThatGoesAwayBetweenReadingsFailsEveryTransactionOfAFlow) {
  RealClock real;
  FiberLoop loop(real);
  Clock& time = loop.Time();
  std::vector<std::string> said;
  int failed = 0;
  loop.Spawn(
      [&] {
        std::string whyNot;
        std::unique_ptr<SerialBackend> backend =
            SerialBackend::Open(slavePath_, LineSettings{}, time, whyNot);
        ASSERT_NE(backend, nullptr) << whyNot;
        backend->WaitThrough([&loop](int fd, short events, uint64_t deadlineUs) {
          loop.WaitFd(fd, events, deadlineUs);
        });
        // A reading that heard nothing; the far end is still there.
        backend->WaitRx(time.NowUs() + 2'000);
        EXPECT_EQ(backend->Failure(), "");
        time.SleepMs(20);  // the far end goes meanwhile
        ModemLineTransport transport(ModemPort(std::move(backend), 256), kBuildALine.timing, time);
        struct Told final : TransactWatch {
          explicit Told(std::vector<std::string>& to) : said(to) {}
          bool KeyWaiting() override { return false; }
          void LinkProblem(const std::string& problem) override { said.push_back(problem); }
          std::vector<std::string>& said;
        } watch(said);
        const uint8_t frame[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82};
        for (int i = 0; i < 3; ++i) {
          if (LinkPortFailed(transport.Transact(frame, sizeof frame, watch).link)) ++failed;
          time.SleepMs(5);
        }
      },
      FiberLoop::Timing::kTimed);
  loop.Spawn([&] {
    time.SleepMs(5);
    close(master_);
    master_ = -1;
  });
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(said, std::vector<std::string>{"the device went away"});
}

TEST_F(PtyTest, WaitTxEmptyWaitsOutTheWireTime) {
  VirtualClock clock(5'000);
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  const uint8_t request[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82};
  ASSERT_EQ(backend->Write(request, 10), 10u);
  backend->WaitTxEmpty();
  // The pseudo-terminal took the bytes at once; the wire would not have.
  EXPECT_EQ(clock.NowUs(), 5'000 + WireTimeUs(10));

  // Measured from the moment of the write, not from an earlier one.
  clock.AdvanceMs(1000);
  const uint64_t writtenAtUs = clock.NowUs();
  ASSERT_EQ(backend->Write(request, 5), 5u);
  clock.AdvanceUs(10'000);
  ASSERT_EQ(backend->Write(request + 5, 5), 5u);  // queued behind the first five
  backend->WaitTxEmpty();
  EXPECT_EQ(clock.NowUs(), writtenAtUs + WireTimeUs(10));

  // Long after the bytes left, there is nothing to wait for.
  clock.AdvanceMs(1000);
  const uint64_t laterUs = clock.NowUs();
  backend->WaitTxEmpty();
  EXPECT_EQ(clock.NowUs(), laterUs);
  ReceiveAtModem(20);
}

// A driver whose serial settings a test controls: it keeps one
// serial_struct, counts the calls, and may refuse to change it.
class FakeSerialDriver final : public SerialDriverSettings {
 public:
  bool Get(int /*fd*/, serial_struct& settings) override {
    if (!hasSettings) return false;
    settings = kept;
    return true;
  }
  bool Set(int /*fd*/, const serial_struct& settings) override {
    ++sets;
    if (!acceptsChanges) return false;
    // Some drivers take the request and keep their own low-latency setting.
    kept = settings;
    if (ignoresLowLatency) kept.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
    return true;
  }

  bool hasSettings = true;
  bool acceptsChanges = true;
  bool ignoresLowLatency = false;
  serial_struct kept{};
  int sets = 0;
};

// What the backend asks of the driver's low-latency flag, and what it leaves.
TEST_F(PtyTest, LowLatencyIsAskedForAndTheEarlierSettingPutBack) {
  constexpr int kOtherFlags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
  const struct {
    const char* name;
    bool accepts;
    bool ignores;
    int flagsBefore;
    bool lowLatency;  // while open
    int setsWhileOpen;
  } cases[] = {
      {"accepted", true, false, kOtherFlags, true, 1},
      {"refused", false, false, kOtherFlags, false, 1},
      {"taken but ignored", true, true, kOtherFlags, false, 1},
      {"already on", true, false, kOtherFlags | ASYNC_LOW_LATENCY, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    FakeSerialDriver driver;
    driver.acceptsChanges = c.accepts;
    driver.ignoresLowLatency = c.ignores;
    driver.kept.type = PORT_16550A;
    driver.kept.flags = c.flagsBefore;
    driver.kept.baud_base = 115200;
    std::string whyNot;
    std::unique_ptr<SerialBackend> backend =
        SerialBackend::Open(slavePath_, LineSettings{}, clock, whyNot, driver);
    ASSERT_NE(backend, nullptr) << whyNot;
    EXPECT_EQ(backend->LowLatency(), c.lowLatency);
    EXPECT_EQ(driver.sets, c.setsWhileOpen);
    EXPECT_EQ(backend->UartType(), 3);  // read from the same settings
    EXPECT_EQ(driver.kept.baud_base, 115200);
    EXPECT_EQ((driver.kept.flags & ASYNC_LOW_LATENCY) != 0, c.lowLatency);

    // Whatever the driver said, the port works.
    const uint8_t request[3] = {0xFF, 0x02, 0x80};
    ASSERT_EQ(backend->Write(request, sizeof request), sizeof request);
    EXPECT_EQ(ReceiveAtModem(3), std::vector<uint8_t>(request, request + 3));
    SendFromModem({0xFF, 0x06});
    RealClock real;
    EXPECT_EQ(Gather(*backend, real, 2).size(), 2u);

    backend->Close(0);
    EXPECT_EQ(driver.kept.flags, c.flagsBefore);
    EXPECT_EQ(driver.kept.baud_base, 115200);
  }
}

// A pseudo-terminal has no serial settings at all: the kernel refuses the
// request, and the port is an ordinary one.
TEST_F(PtyTest, PseudoTerminalRefusesLowLatencyAndStillWorks) {
  VirtualClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  EXPECT_FALSE(backend->LowLatency());
  const uint8_t request[2] = {0x02, 0x80};
  ASSERT_EQ(backend->Write(request, 2), 2u);
  EXPECT_EQ(ReceiveAtModem(2), std::vector<uint8_t>(request, request + 2));
  SendFromModem({0x06});
  RealClock real;
  const std::vector<RxChar> got = Gather(*backend, real, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, 0x06);
  backend->Close(0);
}

TEST_F(PtyTest, WriteQueuesWhatFitsAndNeverBlocks) {
  VirtualClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  // Nobody reads the far end: the queue fills, and Write says how much it took.
  const std::vector<uint8_t> lots(1 << 20, 0x55);
  const size_t queued = backend->Write(lots.data(), lots.size());
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, lots.size());
  EXPECT_LE(backend->TxPending(), queued);
}

TEST_F(PtyTest, SecondOpenIsRefusedAsInUse) {
  VirtualClock clock;
  std::unique_ptr<SerialBackend> first = OpenSlave(clock);
  ASSERT_NE(first, nullptr);
  std::string whyNot;
  EXPECT_EQ(SerialBackend::Open(slavePath_, LineSettings{}, clock, whyNot), nullptr);
  EXPECT_NE(whyNot.find(slavePath_), std::string::npos) << whyNot;
  EXPECT_TRUE(whyNot.find("in use") != std::string::npos ||
              whyNot.find("busy") != std::string::npos)
      << whyNot;
  // Once closed, the device can be opened again.
  first->Close(0);
  EXPECT_NE(SerialBackend::Open(slavePath_, LineSettings{}, clock, whyNot), nullptr) << whyNot;
}

// The settings as another program sees them, through a descriptor of its own.
class SettingsRestoredTest : public PtyTest {
 protected:
  void SetUp() override {
    PtyTest::SetUp();
    observer_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(observer_, 0);
    // A cooked terminal at another speed, unlike the line the backend makes.
    termios cooked{};
    ASSERT_EQ(tcgetattr(observer_, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(tcsetattr(observer_, TCSANOW, &cooked), 0);
    ASSERT_EQ(tcgetattr(observer_, &before_), 0);
    ASSERT_TRUE(before_.c_lflag & ICANON);
  }
  void TearDown() override {
    if (observer_ >= 0) close(observer_);
    PtyTest::TearDown();
  }
  void ExpectSettings(const termios& want) {
    termios now{};
    ASSERT_EQ(tcgetattr(observer_, &now), 0);
    EXPECT_EQ(now.c_iflag, want.c_iflag);
    EXPECT_EQ(now.c_oflag, want.c_oflag);
    EXPECT_EQ(now.c_lflag, want.c_lflag);
    EXPECT_EQ(now.c_cflag, want.c_cflag);
  }

  int observer_ = -1;
  termios before_{};
};

TEST_F(SettingsRestoredTest, CloseRestoresTheOriginalSettings) {
  VirtualClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  termios during{};
  ASSERT_EQ(tcgetattr(observer_, &during), 0);
  EXPECT_FALSE(during.c_lflag & ICANON);
  EXPECT_TRUE(during.c_iflag & PARMRK);
  EXPECT_TRUE(during.c_iflag & INPCK);
  EXPECT_FALSE(during.c_iflag & (IXON | IXOFF | ISTRIP | IGNPAR));
  EXPECT_EQ(cfgetospeed(&during), B1200);
  backend->Close(0);
  EXPECT_EQ(backend->Lines(), 0);
  ExpectSettings(before_);
}

TEST_F(SettingsRestoredTest, EmergencyReleaseRestoresSettingsAndLines) {
  VirtualClock clock;
  std::unique_ptr<SerialBackend> backend = OpenSlave(clock);
  ASSERT_NE(backend, nullptr);
  SerialEmergencyRelease();
  ExpectSettings(before_);
  // An orderly close afterwards is still safe.
  backend->Close(0);
  ExpectSettings(before_);
  // A closed port is out of the table: its descriptor is not touched again.
  termios changed = before_;
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(tcsetattr(observer_, TCSANOW, &changed), 0);
  SerialEmergencyRelease();
  ExpectSettings(changed);
}

TEST(SerialOpenTest, FailuresKeepTheSystemsReason) {
  std::string pattern = (std::filesystem::temp_directory_path() / "serial_open_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string plainFile = dir + "/not-a-tty";
  std::ofstream(plainFile) << "x";

  struct Case {
    const char* name;
    std::string path;
    LineSettings settings;
    const char* expected;
  };
  const Case cases[] = {
      {"missing device", dir + "/ttyUSB9", LineSettings{}, "No such file"},
      {"plain file", plainFile, LineSettings{}, "not a serial device"},
      {"directory", dir, LineSettings{}, ": "},
  };
  VirtualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whyNot;
    EXPECT_EQ(SerialBackend::Open(c.path, c.settings, clock, whyNot), nullptr);
    EXPECT_EQ(whyNot.rfind(c.path + ": ", 0), 0u) << whyNot;
    EXPECT_NE(whyNot.find(c.expected), std::string::npos) << whyNot;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(PtyTest, UnsupportedBaudRateIsRefused) {
  VirtualClock clock;
  LineSettings odd;
  odd.baud = 1234;
  std::string whyNot;
  EXPECT_EQ(SerialBackend::Open(slavePath_, odd, clock, whyNot), nullptr);
  EXPECT_NE(whyNot.find("unsupported baud rate 1234"), std::string::npos) << whyNot;
  // The refused open left the device free.
  EXPECT_NE(OpenSlave(clock), nullptr);
}

TEST_F(PtyTest, PortMapOpensDeviceRowsThroughTheSerialBackend) {
  RealClock clock;
  PortMap map;
  map.SetOpener(1, SerialOpener(slavePath_, clock), slavePath_);
  EXPECT_EQ(map.Label(1), slavePath_);
  ModemPort port = PortOpen(map, kPortTable[1].portCode, kDivisor1200, kLineControl8O1,
                            kRxBufferBytes, kTxBufferBytes);
  ASSERT_TRUE(port.IsOpen()) << map.LastError();
  EXPECT_EQ(map.LastError(), "");
  PortSetLine(port, 0, kLineRts);
  EXPECT_EQ(port.Backend()->Lines(), kLineDtr);

  SendFromModem({0xFF, 0xFF, 0x06});
  const uint64_t giveUpUs = clock.NowUs() + 5'000'000;
  while (PortRxCount(port) < 6 && clock.NowUs() < giveUpUs) PortWaitRx(port, clock, giveUpUs);
  uint8_t pairs[6];
  ASSERT_EQ(PortRead(port, pairs, sizeof pairs), 6u);
  const uint8_t expected[6] = {0x01, 0xFF, 0x01, 0xFF, 0x01, 0x06};
  EXPECT_EQ(0, std::memcmp(pairs, expected, 6));
  PortClose(port, 0);
  EXPECT_FALSE(port.IsOpen());

  // Another row that leads to a missing device: the no-port value and why.
  map.SetOpener(2, SerialOpener("/nonexistent/ttyUSB7", clock), "/nonexistent/ttyUSB7");
  ModemPort none = PortOpen(map, kPortTable[2].portCode, kDivisor1200, kLineControl8O1,
                            kRxBufferBytes, kTxBufferBytes);
  EXPECT_FALSE(none.IsOpen());
  EXPECT_NE(map.LastError().find("/nonexistent/ttyUSB7: No such file"), std::string::npos)
      << map.LastError();
  EXPECT_EQ(PortRxCount(none), 0u);
  EXPECT_EQ(PortTxPending(none), 0u);
}

}  // namespace
}  // namespace hart
