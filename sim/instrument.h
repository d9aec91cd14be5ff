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
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"

namespace hart::sim {

struct InstrumentConfig {
  // Identity (command 0).
  uint8_t manufacturerId = 0x26;
  uint8_t deviceType = 0x05;
  uint8_t deviceId[3] = {0x01, 0x02, 0x03};
  uint8_t preamblesRequired = 5;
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

  // Line behaviour.
  uint8_t replyPreambles = 5;
  uint32_t turnaroundUs = 20'000;
  // Answer this many requests with response code 32 (busy) before answering
  // normally; `busyCommand` < 0 means any command, otherwise only that one.
  uint32_t busyAnswers = 0;
  int busyCommand = -1;
};

// One request the instrument accepted (for tests to check what arrived).
struct HeardRequest {
  uint8_t command;
  bool longFrame;
  std::vector<uint8_t> data;
};

class Instrument {
 public:
  explicit Instrument(const InstrumentConfig& config);

  // One character, finished arriving at `nowUs`, with its line status flags
  // (kParityError and friends; a character with flags corrupts its frame).
  // Returns true when it completed a request this instrument answers;
  // `reply` then holds the whole reply, preambles first.
  bool HearByte(uint8_t byte, uint8_t lineFlags, uint64_t nowUs, std::vector<uint8_t>& reply);

  uint32_t TurnaroundUs() const;
  const InstrumentConfig& Config() const;
  // Requests accepted so far, oldest first.
  const std::vector<HeardRequest>& Heard() const;

  // Live state a test may look at (or change to stage a scenario). The
  // implementation defines what it holds.
  struct State;
  State& Live();
  const State& Live() const;

  ~Instrument();
  Instrument(Instrument&&) noexcept;
  Instrument& operator=(Instrument&&) noexcept;

 private:
  struct Impl;
  Impl* impl_;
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

 private:
  std::vector<Instrument> instruments_;
};

// The loop that `hartsim` serves and `--simulate` connects to: at least two
// instruments at different polling addresses whose primary variables move.
std::vector<InstrumentConfig> DefaultLoop();

}  // namespace hart::sim
