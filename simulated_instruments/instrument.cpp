#include "simulated_instruments/instrument.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "simulated_instruments/commands.h"

namespace hart::sim {
namespace {

// A silence longer than this between two characters of one frame abandons
// the frame (about three character times of idle line).
constexpr uint64_t kFrameGapUs = WireTimeUs(4);
constexpr uint8_t kAnyLineFlag = kLineErrorMask | kBreakDetected;
constexpr size_t kMaxFrame = FrameLengthFor(kLongRequestDelimiter, 255);

std::string Padded(const std::string& text, size_t width) {
  std::string out = text.substr(0, std::min(text.size(), width));
  out.resize(width, ' ');
  return out;
}

Instrument::State StartState(const InstrumentConfig& k) {
  Instrument::State s;
  s.tag = Padded(k.tag, kTagChars);
  s.descriptor = Padded(k.descriptor, kDescriptorChars);
  s.message = Padded(k.message, kMessageChars);
  s.date = k.date;
  s.finalAssemblyNumber = k.finalAssemblyNumber & 0xFFFFFF;
  s.pollingAddress = k.pollingAddress;
  s.pvUnits = k.pvUnits;
  s.rangeUnits = k.rangeUnits;
  s.lowerRange = k.lowerRange;
  s.upperRange = k.upperRange;
  s.damping = k.damping;
  s.transferFunction = k.transferFunction;
  s.writeProtected = k.writeProtected;
  const uint8_t count = std::clamp<uint8_t>(k.dynamicVariables, 1, 4);
  s.assignmentCount = count;
  s.busyLeft = k.busyAnswers;
  s.longTag = k.longTag.substr(0, std::min(k.longTag.size(), kLongTagBytes));
  s.longTag.resize(kLongTagBytes, '\0');
  std::copy(std::begin(k.deviceSpecificStatus), std::end(k.deviceSpecificStatus),
            s.deviceSpecificStatus);
  s.burstMode = k.burstMode ? 1 : 0;
  s.burstCommand = k.burstCommand;
  const uint64_t periodMs =
      std::clamp(k.burstPeriodMs, kShortestBurstPeriodMs, kLongestBurstPeriodMs);
  s.burstPeriodUs = periodMs * 1000;
  s.burstMaxPeriodUs = s.burstPeriodUs;
  s.burstDueUs = s.burstPeriodUs;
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
  size_t expectedLength = 0;  // 0 until the byte count has arrived
  bool damaged = false;
  uint64_t lastUs = 0;
  bool heardAny = false;

  // Turnaround of the latest reply, and the generator that varies it.
  uint32_t replyTurnaroundUs = 0;
  uint32_t jitterSeed = 0;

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
    return config.turnaroundUs + jitterSeed % (config.turnaroundJitterUs + 1);
  }

  float Pv(uint64_t nowUs) const {
    if (config.pvAmplitude == 0 || config.pvPeriodMs == 0) return config.pvBase;
    const uint64_t periodUs = uint64_t{config.pvPeriodMs} * 1000;
    const double cycle = static_cast<double>(nowUs % periodUs) / static_cast<double>(periodUs);
    return config.pvBase +
           config.pvAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycle));
  }

  // Loop current and whether the output is saturated.
  std::pair<float, bool> Current(uint64_t nowUs) const {
    if (state.currentFixed) return {state.fixedCurrentMa, false};
    if (!state.loopCurrentEnabled) return {kMultidropCurrentMa, false};
    const float raw =
        UnclampedCurrentMa(Pv(nowUs), state.lowerRange, state.upperRange, state.transferFunction);
    if (std::isnan(raw)) return {kCurrentLowMa, true};
    const float clamped = std::clamp(raw, kCurrentLowMa, kCurrentHighMa);
    return {clamped, clamped != raw};
  }

  void StartHunt() {
    phase = Phase::kHunt;
    preambles = 0;
    frameLength = 0;
    expectedLength = 0;
    damaged = false;
  }

  bool Hear(uint8_t byte, uint8_t lineFlags, uint64_t nowUs, std::vector<uint8_t>& reply) {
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
        preambles = 0;
      }
      return false;
    }

    if (frameLength >= kMaxFrame) {  // cannot happen with an 8-bit byte count
      StartHunt();
      return false;
    }
    frame[frameLength++] = byte;
    if (flagged) damaged = true;
    const size_t addressSize = AddressSizeOf(frame[0]);
    const size_t countAt = ByteCountOffset(frame[0]);
    if (frameLength == countAt + 1) expectedLength = FrameLengthFor(frame[0], frame[countAt]);
    if (expectedLength == 0 || frameLength < expectedLength) return false;

    const bool intact = !damaged && ComputeChecksum(frame, frameLength) == 0;
    const bool answered = intact && Accept(addressSize, nowUs, reply);
    StartHunt();
    return answered;
  }

  bool AddressedToMe(size_t addressSize) const {
    const uint8_t* address = frame + 1;
    if (addressSize == kShortAddressSize) {
      return (address[0] & 0x3F) == state.pollingAddress;
    }
    const bool broadcast = (address[0] & 0x3F) == 0 && address[1] == 0 && address[2] == 0 &&
                           address[3] == 0 && address[4] == 0;
    if (broadcast) return AnswersBroadcast(frame[1 + addressSize]);
    return (address[0] & 0x3F) == (config.manufacturerId & 0x3F) &&
           address[1] == config.deviceType && address[2] == config.deviceId[0] &&
           address[3] == config.deviceId[1] && address[4] == config.deviceId[2];
  }

  // Carries out `command` with its request data; the reply data go to
  // `replyData`. Returns the response code; `silent` when the instrument
  // does not answer at all, `resetAfter` when it restarts once the reply
  // is out.
  uint8_t Execute(uint8_t command, const uint8_t* data, uint8_t dataLength, uint64_t nowUs,
                  std::vector<uint8_t>& replyData, bool& silent, bool& resetAfter) {
    const CommandEntry* entry = FindCommand(command, config.universalRevision);
    if (state.busyLeft > 0 && (config.busyCommand < 0 || config.busyCommand == command)) {
      --state.busyLeft;
      return kRcBusy;
    }
    const bool refused = std::find(config.refusedCommands.begin(), config.refusedCommands.end(),
                                   command) != config.refusedCommands.end();
    if (entry == nullptr || refused) return kRcNotImplemented;
    if (dataLength < entry->minRequestBytes) return kRcTooFewBytes;
    if (entry->writes && state.writeProtected) return kRcWriteProtected;
    const float currentMa = Current(nowUs).first;
    CommandContext context{config, state, data, dataLength, nowUs, Pv(nowUs), currentMa, replyData};
    const uint8_t rc = entry->handler(context);
    silent = context.noReply;
    const bool done = ReplyCarriesData(rc);
    if (!done) replyData.clear();
    if (done && entry->writes) {
      state.configChanged = true;
      ++state.configChangeCounter;
    }
    resetAfter = done && command == 42;
    return rc;
  }

  // The field device status of a reply to the primary or the secondary
  // master; cold start is reported once to each (`consumeColdStart`).
  uint8_t DeviceStatus(bool primary, uint64_t nowUs, bool consumeColdStart) {
    uint8_t status = 0;
    if (state.configChanged) status |= kStatusConfigChanged;
    bool& coldStart = primary ? state.coldStartPrimary : state.coldStartSecondary;
    if (coldStart) status |= kStatusColdStart;
    if (consumeColdStart) coldStart = false;
    if (state.currentFixed || !state.loopCurrentEnabled) status |= kStatusCurrentFixed;
    if (Current(nowUs).second) status |= kStatusOutputSaturated;
    const float pv = Pv(nowUs);
    if (pv < config.sensorLowerLimit || pv > config.sensorUpperLimit) {
      status |= kStatusPrimaryOutOfLimits;
    }
    if (!std::equal(std::begin(state.deviceSpecificStatus), std::end(state.deviceSpecificStatus),
                    state.deviceSpecificStatusRead)) {
      status |= kStatusMoreStatus;
    }
    return status;
  }

  // Preambles, delimiter, address, command, byte count, the two status
  // bytes, the data and the check byte.
  void BuildFrame(uint8_t delimiter, const uint8_t* address, size_t addressSize, uint8_t command,
                  uint8_t rc, uint8_t status, const std::vector<uint8_t>& replyData,
                  std::vector<uint8_t>& out) const {
    out.assign(config.replyPreambles, kPreamble);
    const size_t start = out.size();
    out.push_back(delimiter);
    out.insert(out.end(), address, address + addressSize);
    // A bursting instrument says so in every frame it sends.
    if (state.burstMode != 0) out[start + 1] |= kBurstModeBit;
    out.push_back(command);
    out.push_back(static_cast<uint8_t>(2 + replyData.size()));
    out.push_back(rc);
    out.push_back(status);
    out.insert(out.end(), replyData.begin(), replyData.end());
    out.push_back(ComputeChecksum(out.data() + start, out.size() - start));
  }

  bool Accept(size_t addressSize, uint64_t nowUs, std::vector<uint8_t>& reply) {
    if (!AddressedToMe(addressSize)) return false;
    const uint8_t command = frame[1 + addressSize];
    const uint8_t dataLength = frame[2 + addressSize];
    const uint8_t* data = frame + 3 + addressSize;
    const bool primary = (frame[1] & kPrimaryMasterBit) != 0;
    // The log is for tests; a long-running simulator keeps only the latest.
    if (heard.size() >= kMaxHeard) heard.erase(heard.begin(), heard.begin() + kMaxHeard / 2);
    heard.push_back(HeardRequest{command, addressSize == kLongAddressSize,
                                 std::vector<uint8_t>(data, data + dataLength), primary});

    std::vector<uint8_t> replyData;
    bool silent = false, resetAfter = false;
    const uint8_t rc = Execute(command, data, dataLength, nowUs, replyData, silent, resetAfter);
    if (silent) return false;
    const uint8_t status = DeviceStatus(primary, nowUs, true);
    const uint8_t delimiter =
        addressSize == kLongAddressSize ? kLongReplyDelimiter : kShortReplyDelimiter;
    BuildFrame(delimiter, frame + 1, addressSize, command, rc, status, replyData, reply);

    if (resetAfter) {
      // The instrument restarts: the analogue output is free again and both
      // masters are told of the cold start.
      state.currentFixed = false;
      state.fixedCurrentMa = 0;
      state.coldStartPrimary = state.coldStartSecondary = true;
      ++state.resets;
    }
    return true;
  }

  // The burst frame due now: the reply to the burst command (for command 9
  // the device variables of the burst slots), to the primary and the
  // secondary master in turn. The next one is due a period after this one
  // was due, or a period from now when the line held it back longer.
  void Burst(uint64_t nowUs, std::vector<uint8_t>& out) {
    uint8_t slots[std::size(Instrument::State{}.burstSlots)];
    uint8_t slotCount = 0;
    for (uint8_t code : state.burstSlots) {
      if (code != kCodeNotUsed) slots[slotCount++] = code;
    }
    const bool variables = state.burstCommand == 9;
    std::vector<uint8_t> replyData;
    const CommandEntry* entry = FindCommand(state.burstCommand, config.universalRevision);
    uint8_t rc = kRcNotImplemented;
    if (entry != nullptr) {
      CommandContext context{
          config, state,     variables ? slots : nullptr, variables ? slotCount : uint8_t{0},
          nowUs,  Pv(nowUs), Current(nowUs).first,        replyData};
      rc = entry->handler(context);
    }
    const bool primary = state.burstToPrimary;
    state.burstToPrimary = !state.burstToPrimary;
    uint8_t address[kLongAddressSize] = {
        static_cast<uint8_t>((primary ? kPrimaryMasterBit : 0) | (config.manufacturerId & 0x3F)),
        config.deviceType, config.deviceId[0], config.deviceId[1], config.deviceId[2]};
    BuildFrame(kLongBurstDelimiter, address, kLongAddressSize, state.burstCommand, rc,
               DeviceStatus(primary, nowUs, false), replyData, out);
    state.burstDueUs += state.burstPeriodUs;
    if (state.burstDueUs <= nowUs) state.burstDueUs = nowUs + state.burstPeriodUs;
  }
};

Instrument::Instrument(const InstrumentConfig& config) : impl_(std::make_unique<Impl>(config)) {}
Instrument::~Instrument() = default;
Instrument::Instrument(Instrument&&) noexcept = default;
Instrument& Instrument::operator=(Instrument&&) noexcept = default;

bool Instrument::HearByte(uint8_t byte, uint8_t lineFlags, uint64_t nowUs,
                          std::vector<uint8_t>& reply) {
  if (!impl_->Hear(byte, lineFlags, nowUs, reply)) return false;
  impl_->replyTurnaroundUs = impl_->NextTurnaroundUs();
  return true;
}

uint64_t Instrument::BurstDueUs() const {
  return impl_->state.burstMode != 0 ? impl_->state.burstDueUs : kNoBurst;
}

bool Instrument::TakeBurst(uint64_t nowUs, std::vector<uint8_t>& frame) {
  if (BurstDueUs() > nowUs) return false;
  impl_->Burst(nowUs, frame);
  return true;
}

uint32_t Instrument::TurnaroundUs() const { return impl_->replyTurnaroundUs; }
const InstrumentConfig& Instrument::Config() const { return impl_->config; }
const std::vector<HeardRequest>& Instrument::Heard() const { return impl_->heard; }
Instrument::State& Instrument::Live() { return impl_->state; }
const Instrument::State& Instrument::Live() const { return impl_->state; }
float Instrument::PrimaryVariableAt(uint64_t nowUs) const { return impl_->Pv(nowUs); }
float Instrument::LoopCurrentAt(uint64_t nowUs) const { return impl_->Current(nowUs).first; }

void InstrumentLoop::Add(const InstrumentConfig& config) { instruments_.emplace_back(config); }
size_t InstrumentLoop::Size() const { return instruments_.size(); }
Instrument& InstrumentLoop::At(size_t index) { return instruments_.at(index); }

bool InstrumentLoop::HearByte(uint8_t byte, uint8_t lineFlags, uint64_t nowUs,
                              std::vector<uint8_t>& reply, uint32_t& turnaroundUs) {
  bool answered = false;
  std::vector<uint8_t> own;
  for (Instrument& instrument : instruments_) {
    // Every instrument hears every character, even after one has answered,
    // so that all stay in step with the line.
    if (instrument.HearByte(byte, lineFlags, nowUs, own) && !answered) {
      answered = true;
      reply = own;
      turnaroundUs = instrument.TurnaroundUs();
    }
  }
  return answered;
}

uint64_t InstrumentLoop::NextBurstDueUs() const {
  uint64_t next = kNoBurst;
  for (const Instrument& instrument : instruments_) next = std::min(next, instrument.BurstDueUs());
  return next;
}

bool InstrumentLoop::TakeBurst(uint64_t nowUs, std::vector<uint8_t>& frame) {
  Instrument* first = nullptr;
  for (Instrument& instrument : instruments_) {
    if (first == nullptr || instrument.BurstDueUs() < first->BurstDueUs()) first = &instrument;
  }
  return first != nullptr && first->TakeBurst(nowUs, frame);
}

uint64_t BurstStartUs(uint64_t dueUs, uint64_t lastHeardEndUs, uint64_t lastSentEndUs) {
  constexpr uint64_t kAfterReplyUs = WireTimeUs(2);
  constexpr uint64_t kSlaveTimeOutUs = WireTimeUs(28);
  const bool answered = lastSentEndUs >= lastHeardEndUs;
  const uint64_t afterRequestUs = lastHeardEndUs + (answered ? 0 : kSlaveTimeOutUs);
  return std::max({dueUs, afterRequestUs, lastSentEndUs + kAfterReplyUs});
}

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
  temperature.date = DeviceDate{21, 11, 101};
  temperature.finalAssemblyNumber = 123456;
  temperature.turnaroundUs = 10'000;
  temperature.turnaroundJitterUs = 40'000;
  temperature.pvUnits = 32;  // degC
  temperature.rangeUnits = 32;
  temperature.pvBase = 150.0f;
  temperature.pvAmplitude = 25.0f;
  temperature.pvPeriodMs = 30'000;
  temperature.lowerRange = 0.0f;
  temperature.upperRange = 300.0f;
  temperature.sensorLowerLimit = -50.0f;
  temperature.sensorUpperLimit = 500.0f;
  temperature.dynamicVariables = 2;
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
