// A scripted HART-IP server with the simulator's instruments (or its I/O
// system) behind it, that stays silent where nobody answers, as a HART-IP
// instrument or a pass-through gateway may, or says so at once as the
// simulator's own server does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/hartip_message.h"
#include "hartsim/frame_responder.h"
#include "hartsim/io_system.h"
#include "platform/clock.h"
#include "tests/link/hartip/scripted_peer.h"

namespace hart::testing {

enum class Nobody {
  kSilent,  // no message at all
  kSaysSo,  // the server's error message (status 35), or the I/O system's error, at once
};

// An instrument at `pollingAddress` with `tag`, a device id of its own.
inline sim::InstrumentConfig TaggedAt(uint8_t pollingAddress, const std::string& tag) {
  sim::InstrumentConfig c;
  c.pollingAddress = pollingAddress;
  c.deviceId[2] = static_cast<uint8_t>(0x10 + pollingAddress);
  c.tag = tag;
  return c;
}

// Puts `instruments` behind `peer` (an I/O system in front of them where
// `ioSystem`), every reply a turnaround of `loopUs` after its request.
// Without `findsAnswered` a find by tag (command 11, 21) goes unanswered,
// as by instruments older than it.
inline void ServeLoop(ScriptedPeer& peer, Clock& clock,
                      const std::vector<sim::InstrumentConfig>& instruments, bool ioSystem,
                      Nobody nobody, uint64_t loopUs = 20'000, bool findsAnswered = true) {
  auto loop = std::make_shared<sim::InstrumentLoop>();
  for (const auto& c : instruments) loop->Add(c);
  std::shared_ptr<sim::FrameResponder> responder;
  if (ioSystem) {
    responder = std::make_shared<sim::IoSystem>(loop);
  } else {
    responder = std::make_shared<sim::LoopResponder>(loop);
  }
  peer.turnaroundUs = loopUs;
  peer.responder = [responder, &clock, findsAnswered](const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> reply;
    const bool find =
        frame.size() > 6 && frame[0] == kLongRequestDelimiter && (frame[6] == 11 || frame[6] == 21);
    if (find && !findsAnswered) return reply;
    uint32_t turnaroundUs = 0;
    if (!responder->Answer(frame.data(), frame.size(), clock.NowUs(), reply, turnaroundUs)) {
      return std::vector<uint8_t>{};
    }
    return reply;
  };
  using Outgoing = ScriptedPeer::Outgoing;
  peer.meddle = [nobody](const hartip::Header& request, Outgoing answer) {
    if (nobody == Nobody::kSaysSo || request.id != hartip::MessageId::kTokenPassingPdu) {
      return std::vector<Outgoing>{answer};
    }
    hartip::Header h;
    hartip::ParseHeader(answer.bytes.data(), answer.bytes.size(), h);
    if (h.status == hartip::kStatusNoDeviceReply) return std::vector<Outgoing>{};
    // Through the I/O system: its command 77 answer that the sub-device did
    // not answer (a long reply frame: delimiter, 5 address bytes, command,
    // byte count, response code).
    const size_t at = hartip::kHeaderSize;
    if (answer.bytes.size() > at + 8 && answer.bytes[at + 6] == 77 && answer.bytes[at + 8] != 0) {
      return std::vector<Outgoing>{};
    }
    return std::vector<Outgoing>{answer};
  };
}

}  // namespace hart::testing
