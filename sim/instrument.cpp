/*
 * Simulates field instruments that listen to a line byte by byte and answer requests addressed to
 * them. A small receiver hunts for preambles, collects a frame until its byte count is satisfied,
 * checks it and hands it to the command table, then wraps the handler's data in a reply frame.
 * Settings stay as configured, while a separate live state holds what commands change. Process
 * value and loop current are computed from the caller's clock, so characters must be fed in time
 * order. A loop object passes the line to several instruments and returns the first answer.
 */
#include "sim/instrument.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "sim/commands.h"

namespace hart::sim {
namespace {

// A silence longer than this between two characters of one frame abandons
// the frame (about three character times of idle line).
constexpr uint64_t kFrameGapUs = WireTimeUs(4);
// A single flag from either group is enough to spoil a character.
constexpr uint8_t kAnyLineFlag = kLineErrorMask | kBreakDetected;
// Room for the delimiter, a long address, command and byte count, 255 data bytes and the check
// byte: 264 with a five-byte address.
constexpr size_t kMaxFrame = 1 + kLongAddressSize + 2 + 255 + 1;

// Gives exactly `width` characters, as the fixed-size text fields of the replies need: at width 8,
// "PT-101" gains two blanks.
std::string Padded(const std::string& text, size_t width) {
  std::string out = text.substr(0, std::min(text.size(), width));
  out.resize(width, ' ');
  return out;
}

// Copies into the live state what commands may change; the configuration keeps the starting
// values.
Instrument::State StartState(const InstrumentConfig& k) {
  Instrument::State s;
  s.tag = Padded(k.tag, kTagChars);
  s.descriptor = Padded(k.descriptor, kDescriptorChars);
  s.message = Padded(k.message, kMessageChars);
  s.date = k.date;
  // The number travels in three bytes, so higher bits could not be reported.
  s.finalAssemblyNumber = k.finalAssemblyNumber & 0xFFFFFF;
  s.pollingAddress = k.pollingAddress;
  s.pvUnits = k.pvUnits;
  s.rangeUnits = k.rangeUnits;
  s.lowerRange = k.lowerRange;
  s.upperRange = k.upperRange;
  s.damping = k.damping;
  s.transferFunction = k.transferFunction;
  s.writeProtected = k.writeProtected;
  // The primary variable keeps its slot even when 0 is configured, and 9 would become 4.
  const uint8_t count = std::clamp<uint8_t>(k.dynamicVariables, 1, 4);
  s.assignmentCount = count;
  s.busyLeft = k.busyAnswers;
  return s;
}

}  // namespace

struct Instrument::Impl {
  InstrumentConfig config;
  State state;
  std::vector<HeardRequest> heard;

  // Receiver.
  enum class Phase { kHunt, kFrame } phase = Phase::kHunt;
  size_t preambles = 0;
  uint8_t frame[kMaxFrame] = {};
  size_t frameLength = 0;
  // It stays 0 for the delimiter, address and command, which keeps the frame from being taken as
  // complete too early.
  size_t expectedLength = 0;  // 0 until the byte count has arrived
  bool damaged = false;
  uint64_t lastUs = 0;
  bool heardAny = false;

  // Turnaround of the latest reply, and the generator that varies it.
  uint32_t replyTurnaroundUs = 0;
  uint32_t jitterSeed = 0;

  // The device id seeds the generator, so instruments with different ids vary differently. It
  // fills just the low 24 bits, so the constant's top byte keeps the seed from being zero, a value
  // xorshift never leaves. Id 01 02 03 gives 0x9E367BBA.
  explicit Impl(const InstrumentConfig& k)
      : config(k),
        state(StartState(k)),
        replyTurnaroundUs(k.turnaroundUs),
        jitterSeed((uint32_t{k.deviceId[0]} << 16 | uint32_t{k.deviceId[1]} << 8 | k.deviceId[2]) ^
                   0x9E3779B9u) {}

  uint32_t NextTurnaroundUs() {
    if (config.turnaroundJitterUs == 0) return config.turnaroundUs;
    // xorshift32: cheap, and the same sequence on every run.
    jitterSeed ^= jitterSeed << 13;
    jitterSeed ^= jitterSeed >> 17;
    jitterSeed ^= jitterSeed << 5;
    // The + 1 makes the upper end reachable: 10'000 with a jitter of 40'000 gives 10'000 to 50'000
    // microseconds.
    return config.turnaroundUs + jitterSeed % (config.turnaroundJitterUs + 1);
  }

  // Depends on nothing but configuration and time, so the reply data and the status byte of one
  // request see the same value. With base 150, amplitude 25 and a 30 s period, 7.5 s is a quarter
  // cycle and gives 175.
  float Pv(uint64_t nowUs) const {
    if (config.pvAmplitude == 0 || config.pvPeriodMs == 0) return config.pvBase;
    // Widened first, because a period above about 71 minutes would overflow 32 bits in
    // microseconds.
    const uint64_t periodUs = uint64_t{config.pvPeriodMs} * 1000;
    // Reducing the time to one period in integers keeps the phase exact however long the simulator
    // has run.
    const double cycle = static_cast<double>(nowUs % periodUs) / static_cast<double>(periodUs);
    return config.pvBase +
           config.pvAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycle));
  }

  // Loop current and whether the output is saturated.
  std::pair<float, bool> Current(uint64_t nowUs) const {
    // A fixed current ignores the process and is never reported as saturated.
    if (state.currentFixed) return {state.fixedCurrentMa, false};
    // Uses the live range, so a range command moves the current at once. A value of 50 in a linear
    // range of 0 to 100 gives 12 mA.
    const float raw =
        UnclampedCurrentMa(Pv(nowUs), state.lowerRange, state.upperRange, state.transferFunction);
    // std::clamp would let a NaN through, since its comparisons with the limits are false.
    if (std::isnan(raw)) return {kCurrentLowMa, true};
    const float clamped = std::clamp(raw, kCurrentLowMa, kCurrentHighMa);
    return {clamped, clamped != raw};
  }

  // Resets the frame but not `lastUs` or `heardAny`, so silence is still measured from the last
  // character heard.
  void StartHunt() {
    phase = Phase::kHunt;
    preambles = 0;
    frameLength = 0;
    expectedLength = 0;
    damaged = false;
  }

  // Takes one character and returns true when it completes a request that gets an answer;
  // otherwise `reply` is left untouched.
  bool Hear(uint8_t byte, uint8_t lineFlags, uint64_t nowUs, std::vector<uint8_t>& reply) {
    // The times mark the ends of characters, so four character times between them leave about
    // three of silence. The test `nowUs > lastUs` keeps the unsigned difference from wrapping if
    // the clock stands still or steps back.
    const bool gap = heardAny && nowUs > lastUs && nowUs - lastUs > kFrameGapUs;
    heardAny = true;
    lastUs = nowUs;
    const bool flagged = (lineFlags & kAnyLineFlag) != 0;
    // After a silence the line starts over: a frame under way is abandoned,
    // and preambles heard before it no longer count.
    if (gap) StartHunt();

    if (phase == Phase::kHunt) {
      if (flagged) {
        preambles = 0;
      } else if (byte == kPreamble) {
        ++preambles;
      } else if ((byte == kShortRequestDelimiter || byte == kLongRequestDelimiter) &&
                 preambles >= 2) {
        phase = Phase::kFrame;
        frame[0] = byte;
        frameLength = 1;
        expectedLength = 0;
        damaged = false;
      } else {
        // A delimiter after fewer than two preambles also ends here, and the count starts again.
        preambles = 0;
      }
      return false;
    }

    if (frameLength >= kMaxFrame) {  // cannot happen with an 8-bit byte count
      StartHunt();
      return false;
    }
    frame[frameLength++] = byte;
    // A damaged frame is still collected to its end, so its remaining bytes are not searched for a
    // new start. If the byte count itself was hit, a silence can still end the frame.
    if (flagged) damaged = true;
    const size_t addressSize =
        frame[0] == kLongRequestDelimiter ? kLongAddressSize : kShortAddressSize;
    const size_t countAt = 1 + addressSize + 1;
    // The total is known once the count byte is in. With a one-byte address it sits at index 3, so
    // a request without data is 3 + 1 + 0 + 1 = 5 bytes long.
    if (frameLength == countAt + 1) expectedLength = countAt + 1 + frame[countAt] + 1;
    if (expectedLength == 0 || frameLength < expectedLength) return false;

    // Running the checksum over the frame including its check byte gives 0 when they agree.
    const bool intact = !damaged && ComputeChecksum(frame, frameLength) == 0;
    const bool answered = intact && Accept(addressSize, nowUs, reply);
    StartHunt();
    return answered;
  }

  bool AddressedToMe(size_t addressSize) const {
    const uint8_t* address = frame + 1;
    if (addressSize == kShortAddressSize) {
      // The top two bits carry flags such as the master bit and are masked off. The live polling
      // address is compared, so a new one takes effect with the next request.
      return (address[0] & 0x3F) == state.pollingAddress;
    }
    // A long address holds just the low six bits of the manufacturer id, so both sides are masked:
    // 0xA6 matches manufacturer 0x26.
    return (address[0] & 0x3F) == (config.manufacturerId & 0x3F) &&
           address[1] == config.deviceType && address[2] == config.deviceId[0] &&
           address[3] == config.deviceId[1] && address[4] == config.deviceId[2];
  }

  bool Accept(size_t addressSize, uint64_t nowUs, std::vector<uint8_t>& reply) {
    if (!AddressedToMe(addressSize)) return false;
    const uint8_t command = frame[1 + addressSize];
    const uint8_t dataLength = frame[2 + addressSize];
    const uint8_t* data = frame + 3 + addressSize;
    const bool primary = (frame[1] & kPrimaryMasterBit) != 0;
    // The log is for tests; a long-running simulator keeps only the latest.
    if (heard.size() >= kMaxHeard) heard.erase(heard.begin(), heard.begin() + kMaxHeard / 2);
    // Logged before the command is judged, so requests answered with busy or an error appear too.
    heard.push_back(HeardRequest{command, addressSize == kLongAddressSize,
                                 std::vector<uint8_t>(data, data + dataLength), primary});

    std::vector<uint8_t> replyData;
    uint8_t rc = kRcSuccess;
    const CommandEntry* entry = FindCommand(command);
    bool resetAfter = false;
    if (state.busyLeft > 0 && (config.busyCommand < 0 || config.busyCommand == command)) {
      // Counts down for matching requests only: with two busy answers set for command 3, the first
      // two of those are refused while other commands are served.
      --state.busyLeft;
      rc = kRcBusy;
    } else if (entry == nullptr) {
      rc = kRcNotImplemented;
    } else if (dataLength < entry->minRequestBytes) {
      // Handlers read their data without checking its minimum length, so short requests must be
      // turned away before the call.
      rc = kRcTooFewBytes;
    } else if (entry->writes && state.writeProtected) {
      rc = kRcWriteProtected;
    } else {
      const float currentMa = Current(nowUs).first;
      CommandContext context{config, state,     data,      dataLength,
                             nowUs,  Pv(nowUs), currentMa, replyData};
      rc = entry->handler(context);
      const bool done = rc == kRcSuccess || IsWarningCode(rc);
      // A refused command sends no data, even if its handler had already added some.
      if (!done) replyData.clear();
      if (done && entry->writes) {
        state.configChanged = true;
        // Command 38 clears the flag but leaves this counter as it is.
        ++state.configChangeCounter;
      }
      resetAfter = done && command == 42;
    }

    // Built after the handler has run, so the reply already shows its effect: fixing the current
    // with command 40 sets the current-fixed bit in that same reply.
    uint8_t status = 0;
    if (state.configChanged) status |= kStatusConfigChanged;
    // Each master has its own mark, cleared by the first reply to it, so telling one does not use
    // up the other's notice.
    bool& coldStart = primary ? state.coldStartPrimary : state.coldStartSecondary;
    if (coldStart) status |= kStatusColdStart;
    coldStart = false;
    if (state.currentFixed) status |= kStatusCurrentFixed;
    if (Current(nowUs).second) status |= kStatusOutputSaturated;
    const float pv = Pv(nowUs);
    if (pv < config.sensorLowerLimit || pv > config.sensorUpperLimit) {
      status |= kStatusPrimaryOutOfLimits;
    }

    // assign also drops whatever an earlier reply left in the buffer.
    reply.assign(config.replyPreambles, kPreamble);
    // The checksum begins at the delimiter; preambles do not count.
    const size_t start = reply.size();
    reply.push_back(addressSize == kLongAddressSize ? kLongReplyDelimiter : kShortReplyDelimiter);
    // The request's address is echoed with its master bit, which shows whose request is being
    // answered.
    reply.insert(reply.end(), frame + 1, frame + 1 + addressSize);
    reply.push_back(command);
    // The count includes the response code and status: a unit byte and a float make 5 data bytes,
    // so 7.
    reply.push_back(static_cast<uint8_t>(2 + replyData.size()));
    reply.push_back(rc);
    reply.push_back(status);
    reply.insert(reply.end(), replyData.begin(), replyData.end());
    reply.push_back(ComputeChecksum(reply.data() + start, reply.size() - start));

    if (resetAfter) {
      // The instrument restarts: the analogue output is free again and both
      // masters are told of the cold start.
      state.currentFixed = false;
      state.fixedCurrentMa = 0;
      // Set after this reply's status was built; done earlier, the resetting master's notice would
      // already be spent on this reply.
      state.coldStartPrimary = state.coldStartSecondary = true;
      ++state.resets;
    }
    return true;
  }
};

Instrument::Instrument(const InstrumentConfig& config) : impl_(std::make_unique<Impl>(config)) {}
Instrument::~Instrument() = default;
Instrument::Instrument(Instrument&&) noexcept = default;
Instrument& Instrument::operator=(Instrument&&) noexcept = default;

bool Instrument::HearByte(uint8_t byte, uint8_t lineFlags, uint64_t nowUs,
                          std::vector<uint8_t>& reply) {
  if (!impl_->Hear(byte, lineFlags, nowUs, reply)) return false;
  // Drawn once per reply, not per character, so the sequence depends on the number of replies and
  // the value holds until the next one.
  impl_->replyTurnaroundUs = impl_->NextTurnaroundUs();
  return true;
}

uint32_t Instrument::TurnaroundUs() const { return impl_->replyTurnaroundUs; }
const InstrumentConfig& Instrument::Config() const { return impl_->config; }
// Once the log is full its older half is dropped, so indexes into it shift.
const std::vector<HeardRequest>& Instrument::Heard() const { return impl_->heard; }
Instrument::State& Instrument::Live() { return impl_->state; }
const Instrument::State& Instrument::Live() const { return impl_->state; }
float Instrument::PrimaryVariableAt(uint64_t nowUs) const { return impl_->Pv(nowUs); }
float Instrument::LoopCurrentAt(uint64_t nowUs) const { return impl_->Current(nowUs).first; }

// Adding may move the instruments in memory, so references obtained from At() do not survive it.
void InstrumentLoop::Add(const InstrumentConfig& config) { instruments_.emplace_back(config); }
size_t InstrumentLoop::Size() const { return instruments_.size(); }
// Throws std::out_of_range for an index past the end.
Instrument& InstrumentLoop::At(size_t index) { return instruments_.at(index); }

bool InstrumentLoop::HearByte(uint8_t byte, uint8_t lineFlags, uint64_t nowUs,
                              std::vector<uint8_t>& reply, uint32_t& turnaroundUs) {
  bool answered = false;
  // A separate buffer keeps a second instrument's answer from overwriting the first.
  std::vector<uint8_t> own;
  for (Instrument& instrument : instruments_) {
    // Every instrument hears every character, even after one has answered,
    // so that all stay in step with the line.
    if (instrument.HearByte(byte, lineFlags, nowUs, own) && !answered) {
      // The instrument added first wins. Another with the same address still carries out the
      // command, but its reply is dropped.
      answered = true;
      reply = own;
      turnaroundUs = instrument.TurnaroundUs();
    }
  }
  return answered;
}

// Fields not set here keep their InstrumentConfig defaults, so the pressure swings between 40 and
// 60.
std::vector<InstrumentConfig> DefaultLoop() {
  InstrumentConfig pressure;
  pressure.pollingAddress = 0;
  pressure.manufacturerId = 0x26;
  pressure.deviceType = 0x05;
  pressure.deviceId[0] = 0x01;
  pressure.deviceId[1] = 0x02;
  pressure.deviceId[2] = 0x03;
  pressure.tag = "PT-101";
  pressure.descriptor = "INLET PRESSURE";
  pressure.message = "SIMULATED PRESSURE TRANSMITTER";
  pressure.date = DeviceDate{7, 3, 95};
  // Larger than 16 bits, so all three wire bytes are non-zero: 01 11 70.
  pressure.finalAssemblyNumber = 70000;
  pressure.turnaroundUs = 10'000;
  pressure.turnaroundJitterUs = 40'000;

  InstrumentConfig temperature;
  temperature.pollingAddress = 1;
  temperature.manufacturerId = 0x11;
  temperature.deviceType = 0x22;
  temperature.deviceId[0] = 0x00;
  temperature.deviceId[1] = 0x01;
  temperature.deviceId[2] = 0x02;
  temperature.tag = "TT-202";
  temperature.descriptor = "REACTOR TEMP";
  temperature.message = "SIMULATED TEMPERATURE XMTR";
  // Day, month and years since 1900: 21 November 2001.
  temperature.date = DeviceDate{21, 11, 101};
  temperature.finalAssemblyNumber = 123456;
  temperature.turnaroundUs = 10'000;
  temperature.turnaroundJitterUs = 40'000;
  temperature.pvUnits = 32;  // degC
  temperature.rangeUnits = 32;
  temperature.pvBase = 150.0f;
  // The value swings from 125 to 175, about 10.7 to 13.3 mA in the range of 0 to 300.
  temperature.pvAmplitude = 25.0f;
  temperature.pvPeriodMs = 30'000;
  temperature.lowerRange = 0.0f;
  temperature.upperRange = 300.0f;
  temperature.sensorLowerLimit = -50.0f;
  temperature.sensorUpperLimit = 500.0f;
  temperature.dynamicVariables = 2;
  // Index 0 belongs to device variable 1; code 0 is the primary variable, whose units are set
  // above.
  temperature.variableUnits[0] = 32;
  temperature.variableValues[0] = 24.0f;
  temperature.softwareRevision = 7;
  temperature.hardwareRevision = 4;
  // A newer instrument beside the older one: its command 0 and command 15
  // replies carry the data later revisions append.
  temperature.universalRevision = 7;
  return {pressure, temperature};
}

}  // namespace hart::sim
