// A simulated HART modem line: the master's port backend wired to a loop of
// simulated instruments, on the master's own clock.
//
// The line is lazy and keeps no thread or timer: every operation first brings
// it up to clock.NowUs(). Both directions take their wire time (11 bits a
// character at 1200 baud). Characters the master writes go out back to back;
// the modem is keyed only while RTS is on, so only characters whose last bit
// leaves while RTS is on reach the instruments (the others are lost), and
// not while an instrument is sending a reply (half-duplex modems). Each
// character is handed to the responder at the moment its last bit arrives;
// a reply starts after the instrument's turnaround and arrives one character
// per character time.
//
// Between the line and the master there may be a USB serial adapter, which
// hands what it received over in batches: every character that came in
// during a batch period becomes readable at the period's end, all at once
// (FTDI adapters by default every 16 ms, their latency timer).
//
// A LineScenario stages the line's misbehaviour: another station talking,
// noise, and faults on the next N replies (or all of them).
//
// A bursting instrument on the loop sends its burst frames at its burst
// period, whenever the line is free (sim::BurstStartUs): between the
// master's transactions, never over a request or a reply; a request the
// master sends while a burst is on the line is not heard. Another master
// (a handheld) may talk on the same loop: its requests and the replies they
// get arrive at this port as a listener hears them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "link/line/modem_port.h"
#include "link/ports/factory.h"

namespace hart {
class Clock;
}

namespace hart::sim {

class InstrumentLoop;

// Hears one character of the master's request (finished arriving at nowUs).
// Returns true with the whole reply (preambles first) and its turnaround when
// the character completed a request somebody answers.
using LineResponder = std::function<bool(uint8_t byte, uint8_t lineFlags, uint64_t nowUs,
                                         std::vector<uint8_t>& reply, uint32_t& turnaroundUs)>;

// One fault applied to replies as they are put on the line.
struct ReplyFault {
  // Replies it applies to; 0 means every reply from now on.
  uint32_t replies = 0;
  // The reply is not sent at all (an instrument that does not answer).
  bool silence = false;
  // Characters sent before the reply, at the character rate, no gap.
  std::vector<uint8_t> garbageBefore;
  // Line status bits (kParityError, kFramingError, kOverrunError,
  // kBreakDetected) on chosen characters of the reply, counted in the
  // instrument's reply; a negative index counts from its end (-1 is the
  // check byte).
  struct Flag {
    int index;
    uint8_t status;
  };
  std::vector<Flag> flags;
  // A pause of pauseUs after character pauseAfter (0-based) of the reply.
  int pauseAfter = -1;
  uint64_t pauseUs = 0;
  // The first character starts this long after the end of the request, in
  // place of the instrument's own turnaround (a late answer).
  int64_t turnaroundUs = -1;
  // Characters appended to the reply (0x00, 0x01, ... wrapping), a flood.
  size_t floodCharacters = 0;
  // The reply is cut after this many characters (negative: not cut).
  int cutAfter = -1;
};

struct LineScenario {
  // Another station transmitting from startUs for durationUs, one character
  // after the other: a busy line.
  struct Traffic {
    uint64_t startUs;
    uint64_t durationUs;
    uint8_t byte;
  };
  std::vector<Traffic> traffic;
  // A few characters of noise from startUs, back to back, with line status
  // bits (a burst that a modem demodulates out of interference).
  struct Noise {
    uint64_t startUs;
    std::vector<uint8_t> bytes;
    uint8_t status;
  };
  std::vector<Noise> noise;
  std::vector<ReplyFault> replyFaults;
};

// What the master did on the line, for tests to check.
struct LineChange {
  uint64_t atUs;
  uint8_t lines;  // kLineDtr | kLineRts after the change
};
struct SentCharacter {
  uint64_t startUs;  // first bit on the line
  uint64_t endUs;    // last stop bit gone
  uint8_t byte;
  bool keyed;  // RTS was on when it finished
  bool heard;  // keyed, and no instrument was sending a reply meanwhile
};

class SimulatedLine final : public PortBackend {
 public:
  // A line with nobody on it but what the scenario puts there.
  explicit SimulatedLine(Clock& clock);
  SimulatedLine(LineResponder responder, Clock& clock);
  // The line of a loop of simulated instruments (shared with the caller so it
  // can look at them and change them while the line runs).
  SimulatedLine(std::shared_ptr<InstrumentLoop> loop, Clock& clock);
  ~SimulatedLine() override;

  // The scenario may be changed at any time; traffic given with times in the
  // past has partly arrived already.
  void AddTraffic(uint64_t startUs, uint64_t durationUs, uint8_t byte = 0x55);
  // Characters that begin to arrive at startUs, back to back, all with the
  // line status bits `status` (kStatusDataReady is added).
  void Inject(uint64_t startUs, const std::vector<uint8_t>& bytes, uint8_t status = 0);
  void AddReplyFault(const ReplyFault& fault);
  // Adds the scenario's traffic and reply faults to what is staged already.
  void SetScenario(const LineScenario& scenario);
  // Characters received from now on are handed over in batches, at the
  // moments phaseUs + k * periodUs (k = 0, 1, ...) of the clock: each at the
  // first such moment at or after its last bit arrived. 0: each as soon as
  // it has arrived, as a UART hands it over.
  void HandOverInBatches(uint64_t periodUs, uint64_t phaseUs = 0);
  // Another master on the loop sends `frame` (preambles first) from
  // `startUs`, one character per character time: the instruments hear it
  // and answer, and this port receives both.
  void OtherMasterSends(uint64_t startUs, const std::vector<uint8_t>& frame);
  // The device goes away (an adapter pulled out): from now on the port
  // says so (Failure()), and nothing more is heard.
  void GoAway() { gone_ = true; }

  // The logs keep the latest kMaxLogEntries entries, so a long --simulate
  // session does not grow without bound.
  static constexpr size_t kMaxLogEntries = size_t{1} << 16;
  const std::vector<LineChange>& LineLog() const { return lineLog_; }
  // Every character the master wrote that has wholly left the port so far,
  // in the order sent.
  const std::vector<SentCharacter>& SentLog();
  // Replies put on the line so far.
  size_t RepliesSent() const { return repliesSent_; }
  // Burst frames put on the line so far.
  size_t BurstsSent() const { return burstsSent_; }

  // PortBackend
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
  std::string Failure() const override { return gone_ ? kDeviceGone : ""; }

 private:
  bool gone_ = false;
  struct Arrival {
    uint64_t atUs;  // readable from here: its last bit arrived (and its batch ended)
    RxChar ch;
  };
  struct Queued {
    uint64_t startUs;
    uint8_t byte;
  };

  // Hands every character that has finished leaving a master by nowUs to
  // the responder, and puts every burst that may start by then on the line,
  // all in the order of time.
  void Advance();
  // One character of a master (this port's, or another's) whose last bit
  // left at endUs.
  void Hear(uint8_t byte, uint64_t endUs);
  // When the next burst frame may start (UINT64_MAX: nobody bursts).
  uint64_t NextBurstStartUs() const;
  void PutBurst(uint64_t startUs);
  void PutReply(std::vector<uint8_t> reply, uint64_t requestEndUs, uint32_t turnaroundUs);
  void AddArrival(uint64_t atUs, uint8_t data, uint8_t status);
  // The earliest moment something may change: a queued character finishing
  // or a character arriving.
  uint64_t NextEventUs() const;

  Clock& clock_;
  LineResponder responder_;
  std::shared_ptr<InstrumentLoop> loop_;
  uint8_t lines_ = kLineDtr | kLineRts;  // as a freshly opened port
  bool open_ = true;

  std::vector<Queued> txQueue_;      // not yet finished, oldest first
  std::vector<Queued> otherMaster_;  // another master's characters to come
  uint64_t txEndUs_ = 0;             // the last queued stop bit leaves here
  std::vector<Arrival> arrivals_;    // not yet taken, sorted by time
  std::vector<ReplyFault> faults_;
  std::vector<LineChange> lineLog_;
  std::vector<SentCharacter> sentLog_;
  size_t repliesSent_ = 0;
  size_t burstsSent_ = 0;
  // The last master character the instruments heard ended here.
  uint64_t lastHeardEndUs_ = 0;
  // The last reply's (or burst's) characters occupy the line in this span.
  uint64_t replyStartUs_ = 0;
  uint64_t replyEndUs_ = 0;
  uint64_t batchPeriodUs_ = 0;
  uint64_t batchPhaseUs_ = 0;
};

// Opens a SimulatedLine over `loop` on `clock` for a row of the PortMap (the
// shell's --simulate). The loop and the clock must outlive every port opened.
PortMap::Opener MakeSimulatedOpener(std::shared_ptr<InstrumentLoop> loop, Clock& clock);

// The built-in simulated loop, as every program offers it under the name
// "sim" (and the master's --simulate): the instruments of DefaultLoop() on
// one line, on `clock`, which must outlive every port opened.
SimulatedLoop DefaultSimulatedLoop(Clock& clock);

}  // namespace hart::sim
