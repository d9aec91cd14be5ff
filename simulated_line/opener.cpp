// The simulated line over a loop of simulated instruments.
#include <utility>

#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"

namespace hart::sim {

SimulatedLine::SimulatedLine(std::shared_ptr<InstrumentLoop> loop, Clock& clock)
    : SimulatedLine(LineResponder{}, clock) {
  // The delegated constructor has already run with an empty responder, and a null loop leaves it
  // that way.
  loop_ = std::move(loop);
  if (!loop_) return;
  // The responder holds a bare pointer, valid because loop_ shares ownership of the instruments
  // for as long as this line keeps it. Code that replaces loop_ must replace responder_ too.
  InstrumentLoop* instruments = loop_.get();
  responder_ = [instruments](uint8_t byte, uint8_t lineFlags, uint64_t nowUs,
                             std::vector<uint8_t>& reply, uint32_t& turnaroundUs) {
    return instruments->HearByte(byte, lineFlags, nowUs, reply, turnaroundUs);
  };
}

// Every line this opener makes shares the one loop, so two opens reach the same instruments. The
// clock is held by pointer and must outlive the opener.
PortMap::Opener MakeSimulatedOpener(std::shared_ptr<InstrumentLoop> loop, Clock& clock) {
  Clock* lineClock = &clock;
  return [loop = std::move(loop), lineClock](const LineSettings& settings,
                                             std::string& whyNot) -> std::unique_ptr<PortBackend> {
    // The simulated modems speak only the HART line settings; anything else
    // would be noise to them.
    if (settings.baud != 1200 || settings.dataBits != 8 || settings.parity != 'O' ||
        settings.stopBits != 1) {
      whyNot = "the simulated loop runs at 1200 baud, 8 data bits, odd parity, 1 stop bit";
      return nullptr;
    }
    return std::make_unique<SimulatedLine>(loop, *lineClock);
  };
}

SimulatedLoop DefaultSimulatedLoop(Clock& clock) {
  const std::vector<InstrumentConfig> instruments = DefaultLoop();
  // Each port opened is a loop of its own.
  PortMap::Opener opener = [instruments, &clock](const LineSettings& settings,
                                                 std::string& whyNot) {
    // Built afresh on each call from the captured configurations, so what happens to an instrument
    // on one port doesn't show on another. If the settings are then refused, this loop is dropped
    // with the temporary opener.
    auto loop = std::make_shared<InstrumentLoop>();
    for (const InstrumentConfig& config : instruments) loop->Add(config);
    return MakeSimulatedOpener(std::move(loop), clock)(settings, whyNot);
  };
  return SimulatedLoop{std::move(opener),
                       "simulated loop (" + std::to_string(instruments.size()) + " instruments)"};
}

}  // namespace hart::sim
