// A simulated HART field instrument (a 4-20 mA transmitter).
//
// It hears the line one character at a time, as its modem demodulates it,
// and answers as a real transmitter does: it waits for preambles, a request
// delimiter, its own short (polling) or long address, the command, byte count,
// data and check byte, and ignores what is malformed or not for it (no
// answer at all). A gap in the middle of a frame longer than a few character
// times abandons that frame.
//
// Timing is the caller's business: HearByte is told when each character
// finished arriving; the caller sends the reply after TurnaroundUs(),
// character by character at the line's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"

namespace hart::sim {

inline constexpr uint64_t kNoBurst = UINT64_MAX;
// "Not used": a device variable slot that carries nothing, and the units of
// a device variable the instrument does not have.
inline constexpr uint8_t kCodeNotUsed = 250;
// The loop current of an instrument in multi-drop (revision 6 on).
inline constexpr float kMultidropCurrentMa = 4.0f;

inline constexpr uint8_t kOldestUniversalRevision = 5;
inline constexpr uint8_t kNewestUniversalRevision = 7;

struct InstrumentConfig {
  // Identity (command 0).
  uint8_t manufacturerId = 0x26;
  uint8_t deviceType = 0x05;
  uint8_t deviceId[3] = {0x01, 0x02, 0x03};
  uint8_t preamblesRequired = 5;
  // Universal command revision, kOldestUniversalRevision to
  // kNewestUniversalRevision: later revisions append data to the replies of
  // command 0 (14 and 22 data bytes in place of 12) and command 15 (18 in
  // place of 17).
  uint8_t universalRevision = 5;
  uint8_t deviceRevision = 1;
  uint8_t softwareRevision = 3;
  uint8_t hardwareRevision = 2;
  uint8_t flags = 0x00;
  uint8_t pollingAddress = 0;

  // Identity texts; shorter ones are padded with blanks, longer cut.
  std::string tag = "TAG";
  std::string descriptor = "SIMULATED XMTR";
  std::string message = "HART SIMULATOR";
  DeviceDate date{1, 1, 95};
  uint32_t finalAssemblyNumber = 0;
  // Long tag (commands 20, 21 and 22, revision 6 on): up to 32 characters
  // of ISO Latin-1, NUL padded on the wire.
  std::string longTag;
  // The first six bytes of command 48, device-specific status. Bit 4 of the
  // device status (more status available) is set while they differ from what
  // a master last read with command 48.
  uint8_t deviceSpecificStatus[6] = {};

  // The primary variable moves around its base value (a sine wave) so that
  // monitors show live values; amplitude 0 keeps it still.
  uint8_t pvUnits = 12;  // kPA
  float pvBase = 50.0f;
  float pvAmplitude = 10.0f;
  uint32_t pvPeriodMs = 20'000;
  float lowerRange = 0.0f;
  float upperRange = 100.0f;
  uint8_t rangeUnits = 12;
  float damping = 0.5f;
  uint8_t transferFunction = 0;  // 0 linear, 1 square root
  bool writeProtected = false;
  // What the sensor can measure; range values outside are refused.
  float sensorLowerLimit = -100.0f;
  float sensorUpperLimit = 300.0f;
  float minimumSpan = 1.0f;

  // Dynamic variables reported by command 3 (1 to 4): the primary variable
  // and up to three more, still ones, with their units.
  uint8_t dynamicVariables = 4;
  uint8_t variableUnits[3] = {32, 12, 39};  // degC, kPa, mA
  float variableValues[3] = {23.5f, 101.3f, 12.0f};

  // Line behaviour.
  uint8_t replyPreambles = 5;
  uint32_t turnaroundUs = 20'000;
  // Real transmitters do not answer after exactly the same pause every time:
  // each reply's turnaround is turnaroundUs plus up to this much more, drawn
  // from a sequence seeded by the device id (repeatable from run to run).
  uint32_t turnaroundJitterUs = 0;
  // Answer this many requests with response code 32 (busy) before answering
  // normally; `busyCommand` < 0 means any command, otherwise only that one.
  uint32_t busyAnswers = 0;
  int busyCommand = -1;
  // Commands answered with Command Not Implemented (64), as an instrument
  // that does not have them answers, whatever its revision has.
  std::vector<uint8_t> refusedCommands;

  // Burst mode (commands 103, 105, 108 and 109): when on, the instrument
  // sends the reply to `burstCommand` unasked every `burstPeriodMs`, in
  // frames of delimiter 0x81, between the masters' transactions.
  bool burstMode = false;
  uint8_t burstCommand = 1;
  uint32_t burstPeriodMs = 1000;
};

// One request the instrument accepted (for tests to check what arrived).
struct HeardRequest {
  uint8_t command;
  bool longFrame;
  std::vector<uint8_t> data;
  bool primaryMaster = true;  // bit 7 of the first address byte
};

class Instrument {
 public:
  explicit Instrument(const InstrumentConfig& config);

  // One character, finished arriving at `nowUs`, with its line status flags
  // (kParityError and friends; a character with flags corrupts its frame).
  // Returns true when it completed a request this instrument answers;
  // `reply` then holds the whole reply, preambles first.
  bool HearByte(uint8_t byte, uint8_t lineFlags, uint64_t nowUs, std::vector<uint8_t>& reply);

  // Burst mode: when the next burst frame is due (kNoBurst when the
  // instrument is not bursting). The line sends it at that moment when it is
  // free, or after the transaction under way.
  uint64_t BurstDueUs() const;
  // When a burst is due by `nowUs`: `frame` holds it, preambles first, and
  // the next one is scheduled. False when none is due.
  bool TakeBurst(uint64_t nowUs, std::vector<uint8_t>& frame);

  // The pause before the reply HearByte produced last.
  uint32_t TurnaroundUs() const;
  const InstrumentConfig& Config() const;
  // Requests accepted so far, oldest first; once kMaxHeard are kept, the
  // older half is forgotten.
  static constexpr size_t kMaxHeard = 4096;
  const std::vector<HeardRequest>& Heard() const;

  // Live state a test may look at (or change to stage a scenario).
  struct State {
    std::string tag, descriptor, message;  // blank padded to 8, 16, 32
    DeviceDate date{};
    uint32_t finalAssemblyNumber = 0;
    uint8_t pollingAddress = 0;
    uint8_t pvUnits = 0;
    uint8_t rangeUnits = 0;
    float lowerRange = 0, upperRange = 0;
    float damping = 0;
    uint8_t transferFunction = 0;
    bool writeProtected = false;
    bool currentFixed = false;
    float fixedCurrentMa = 0;
    // Last measured currents handed over by the D/A trims (0 until trimmed).
    float zeroTrimMa = 0, gainTrimMa = 0;
    // Device variable code reported in each dynamic variable slot.
    uint8_t assignments[4] = {0, 1, 2, 3};
    uint8_t assignmentCount = 4;
    bool configChanged = false;
    // Cold start is reported once to each kind of master.
    bool coldStartPrimary = true, coldStartSecondary = true;
    uint32_t busyLeft = 0;
    uint32_t resets = 0;  // command 42 count
    // Counts the writes that changed the configuration (revision 7 reports
    // it in command 0).
    uint16_t configChangeCounter = 0;
    std::string longTag;  // NUL padded to 32
    // From revision 6 on: false in multi-drop, the loop current stays at 4 mA.
    bool loopCurrentEnabled = true;
    // Device-specific status as configured, and as a master last read it
    // with command 48.
    uint8_t deviceSpecificStatus[6] = {};
    uint8_t deviceSpecificStatusRead[6] = {};
    // Burst mode: control code (0 off, 1 on), the command burst, the update
    // periods (microseconds), the device variables of command 9 in a burst,
    // and when the next burst frame is due.
    uint8_t burstMode = 0;
    uint8_t burstCommand = 1;
    uint64_t burstPeriodUs = 0;
    uint64_t burstMaxPeriodUs = 0;
    uint8_t burstSlots[8] = {0, 1, 2, 3, kCodeNotUsed, kCodeNotUsed, kCodeNotUsed, kCodeNotUsed};
    uint64_t burstDueUs = 0;
    // Burst frames alternate the master bit of their address, so that the
    // primary and the secondary master take turns.
    bool burstToPrimary = true;
  };
  State& Live();
  const State& Live() const;

  // The primary variable and the loop current at `nowUs` (what command 3
  // would report then).
  float PrimaryVariableAt(uint64_t nowUs) const;
  float LoopCurrentAt(uint64_t nowUs) const;

  ~Instrument();
  Instrument(Instrument&&) noexcept;
  Instrument& operator=(Instrument&&) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Several instruments on one loop (multi-drop): every instrument hears every
// character; at most one answers a request.
class InstrumentLoop {
 public:
  void Add(const InstrumentConfig& config);
  size_t Size() const;
  Instrument& At(size_t index);

  // As Instrument::HearByte; `turnaroundUs` is that of the answering one.
  bool HearByte(uint8_t byte, uint8_t lineFlags, uint64_t nowUs, std::vector<uint8_t>& reply,
                uint32_t& turnaroundUs);

  // The earliest burst due of any instrument on the loop (kNoBurst: none
  // bursts), and that instrument's burst frame when it is due by `nowUs`.
  uint64_t NextBurstDueUs() const;
  bool TakeBurst(uint64_t nowUs, std::vector<uint8_t>& frame);

 private:
  std::vector<Instrument> instruments_;
};

// When a burst frame due at `dueUs` may start on a half-duplex loop, as
// bursting instruments take turns with the masters: never while a request or
// reply is on the line; two character times after an instrument's reply
// ends (the burst takes the turn after each transaction); and a slave
// time-out after a request that nobody answered. `lastHeardEndUs` is the end
// of the last master character, `lastSentEndUs` that of the last character
// an instrument sent (0: none yet).
uint64_t BurstStartUs(uint64_t dueUs, uint64_t lastHeardEndUs, uint64_t lastSentEndUs);

// The loop that `hartsim` serves and `--simulate` connects to: at least two
// instruments at different polling addresses whose primary variables move.
std::vector<InstrumentConfig> DefaultLoop();

}  // namespace hart::sim
