/*
 * Assembles HART frames from bytes that others sent and turns them into records for the listen
 * command. A FrameScanner is fed either from a modem line or from frames a HART-IP server
 * publishes, and HearFrames picks the source by what the port offers. Finished frames go to the
 * caller's callback with a time of day; Listen's callback builds a record with FrameRecord and
 * passes it to the writer. Both hearing loops stop at the time limit, on a requested end, or once
 * the callback returns false.
 */
#include "hartctl/listen.h"

#include <algorithm>
#include <cmath>

#include "core/frame_scanner.h"
#include "core/status_codes.h"
#include "hartctl/decode.h"
#include "hartctl/vocabulary.h"
#include "link/exchange.h"
#include "link/hartip/transport.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace hart::ctl {
namespace {

const char* KindWords(HeardFrame::Kind kind) {
  switch (kind) {
    case HeardFrame::Kind::kRequest:
      return "request";
    case HeardFrame::Kind::kReply:
      return "reply";
    case HeardFrame::Kind::kBurst:
      return "burst";
  }
  return "";
}

const char* DamageWords(HeardFrame::Damage damage) {
  switch (damage) {
    case HeardFrame::Damage::kNone:
      return "";
    case HeardFrame::Damage::kCheckByte:
      return "check byte wrong";
    case HeardFrame::Damage::kLineError:
      return "line error";
    case HeardFrame::Damage::kCutShort:
      return "cut short";
  }
  return "";
}

// Fields are set in stages, and an early return leaves the later ones unset: a damaged frame stops
// after its damage, a request after its data, an error reply after its raw bytes.
Record FrameRecord(const HeardFrame& f, uint64_t wallUs) {
  Record r(ListenSchema());
  r.Set("time", IsoTimeUtc(wallUs));
  r.Set("kind", std::string(KindWords(f.kind)));
  r.Set("preambles", static_cast<int64_t>(f.preambles));
  r.Set("master", std::string((f.address[0] & kPrimaryMasterBit) != 0 ? "primary" : "secondary"));
  r.Set("burst_mode", (f.address[0] & kBurstModeBit) != 0);
  if (f.addressSize == kShortAddressSize) {
    // The low six bits are the polling address; the upper two are the master and burst bits
    // reported above, so 0x85 gives address 5.
    r.Set("address", static_cast<int64_t>(f.address[0] & 0x3F));
  } else {
    DeviceIdentity device{};
    device.manufacturerId = f.address[0];
    device.deviceType = f.address[1];
    std::copy(f.address + 2, f.address + 5, device.deviceId);
    r.Set("long_address", LongAddressText(device));
  }
  r.Set("command", static_cast<int64_t>(f.command));
  r.Set("byte_count", static_cast<int64_t>(f.byteCount));
  r.Set("damage", std::string(DamageWords(f.damage)));
  // What failed its checks is never shown as data.
  if (f.damage != HeardFrame::Damage::kNone) return r;
  if (f.kind == HeardFrame::Kind::kRequest) {
    r.Set("data", Hex(f.body.data(), f.body.size()));
    return r;
  }
  // The body of a reply or burst opens with the response code and the status byte. The + 2 and - 2
  // below rely on this check: with a shorter body the subtraction would wrap round.
  if (f.body.size() < 2) return r;
  const uint8_t rc = f.body[0];
  r.Set("response_code", static_cast<int64_t>(rc));
  r.Set("device_status", StatusBitNames(f.body[1]));
  r.Set("data", Hex(f.body.data() + 2, f.body.size() - 2));
  // An error's data, as they went by, but no values from them.
  if (!ReplyCarriesData(rc)) return r;
  if (std::optional<Decoded> decoded = Decode(f.command, f.body.data() + 2, f.body.size() - 2)) {
    r.Set("decoded", decoded->text);
    r.Set("values", std::move(decoded->values));
  }
  return r;
}

// Over HART-IP nothing is heard but what the server publishes: the session
// subscribes to every instrument's process data (command 533), again in
// each new session, and each burst frame published to it is heard as on
// the line (without preambles: the network has none).
int HearPublished(OpenPort& port, HartIpTransport& server, uint64_t endUs, Environment& env,
                  const HeardFn& heard) {
  Clock& clock = port.TimeOf();
  bool enough = false;
  server.SetPublishListener([&](const std::vector<uint8_t>& frame, uint64_t atUs) {
    // A new scanner for each published frame carries nothing over from the one before. The two
    // preamble bytes stand in for those the network leaves out, so that the scanner can find the
    // start; they were not heard, hence the count set back to 0 below.
    FrameScanner scanner;
    scanner.Hear(kPreamble, 0, atUs);
    scanner.Hear(kPreamble, 0, atUs);
    const uint64_t wallUs = env.wallClockUs(clock);
    for (const uint8_t byte : frame) {
      for (HeardFrame& f : scanner.Hear(byte, 0, atUs)) {
        f.preambles = 0;
        if (!enough && !heard(f, wallUs)) enough = true;
      }
    }
  });
  UnattendedDisplay watch;
  hartip::Subscription every;
  every.flags = hartip::kSubscribeProcessData;
  int subscribedIn = -1;
  int status = kExitOk;
  while (!Ending() && !enough && clock.NowUs() < endUs) {
    // The first pass subscribes because -1 matches no session count; later a changed count or a
    // closed session does it again. The count is stored after Subscribe, so a session opened
    // meanwhile is the one remembered.
    if (subscribedIn != server.SessionsOpened() || !server.SessionOpen()) {
      std::string why;
      if (!server.Subscribe(every, watch, why)) {
        if (!Ending()) Say(env, port.Name() + ": " + why);
        status = kExitFailed;
        break;
      }
      subscribedIn = server.SessionsOpened();
    }
    server.AwaitPublished(endUs, watch);
  }
  // The listener holds references to locals of this function, so it has to be removed before they
  // go; a failed subscription leaves the loop by break and passes here too.
  server.SetPublishListener({});
  return status;
}

int HearLine(OpenPort& port, ModemPort& line, uint64_t endUs, Environment& env,
             const HeardFn& heard) {
  Clock& clock = port.TimeOf();
  // The listener never keys the modem.
  PortSetLine(line, 0, kLineRts);
  FrameScanner scanner;
  bool enough = false;
  auto hear = [&](const std::vector<HeardFrame>& frames) {
    const uint64_t nowUs = clock.NowUs();
    const uint64_t wallUs = env.wallClockUs(clock);
    for (const HeardFrame& f : frames) {
      // A frame may have ended some time before it is handed over, so its age is taken off the
      // wall clock: ended at 4,980,000 and seen at 5,000,000 us, it is dated 20 ms back. The
      // comparisons keep the unsigned subtractions from wrapping.
      const uint64_t agoUs = nowUs > f.endUs ? nowUs - f.endUs : 0;
      if (!enough && !heard(f, wallUs > agoUs ? wallUs - agoUs : wallUs)) enough = true;
    }
  };
  uint8_t pairs[256];
  while (!Ending() && !enough) {
    const uint64_t nowUs = clock.NowUs();
    if (nowUs >= endUs) break;
    // The wait also ends at the scanner's next quiet time. Waiting for bytes alone would hold back
    // a frame that only silence can end until something else is sent.
    PortWaitRx(line, clock, std::min(endUs, scanner.NextQuietUs()));
    const size_t waiting = PortRxCount(line);
    if (waiting == 0) {
      hear(scanner.Quiet(clock.NowUs()));
      continue;
    }
    // Each received byte takes two places in the buffer: first the line's mark for it, then the
    // byte itself. Rounding down to an even count, 7 to 6, keeps the loop on whole pairs.
    const size_t got = PortRead(line, pairs, std::min(waiting, sizeof pairs)) & ~size_t{1};
    const uint64_t atUs = clock.NowUs();
    for (size_t k = 0; k + 1 < got; k += 2) hear(scanner.Hear(pairs[k + 1], pairs[k], atUs));
  }
  // At the time limit the latest possible time makes the scanner give up what it still holds.
  // After a requested end, or once the callback has had enough, that remainder is dropped.
  if (!Ending() && !enough) hear(scanner.Quiet(UINT64_MAX));
  return kExitOk;
}

}  // namespace

int HearFrames(OpenPort& port, uint64_t endUs, Environment& env, const HeardFn& heard) {
  if (ModemLines* modem = port.Line()) return HearLine(port, modem->Port(), endUs, env, heard);
  if (HartIpTransport* server = port.Carrier().HartIp()) {
    return HearPublished(port, *server, endUs, env, heard);
  }
  Say(env, port.Name() + ": nothing can be heard on this port");
  return kExitFailed;
}

int Listen(const Options& options, OpenPort& port, Environment& env) {
  Clock& clock = port.TimeOf();
  // A limit of 2.5 seconds becomes 2,500,000 us from now on the port's own clock, the one the
  // hearing loops compare with; 0 or less means no limit.
  const uint64_t endUs =
      options.seconds > 0
          ? clock.NowUs() + static_cast<uint64_t>(std::llround(options.seconds * 1e6))
          : UINT64_MAX;
  RecordWriter writer(LayoutOf(options, env), ListenSchema(), env.out);
  const int status = HearFrames(port, endUs, env, [&](const HeardFrame& f, uint64_t wallUs) {
    writer.Write(FrameRecord(f, wallUs));
    return true;
  });
  writer.Finish();
  return status;
}

}  // namespace hart::ctl
