#include "hartctl/listen.h"

#include <algorithm>
#include <cmath>

#include "core/frame_scanner.h"
#include "core/status_codes.h"
#include "hartctl/decode.h"
#include "hartctl/schemas.h"
#include "hartctl/talk.h"
#include "hartctl/text.h"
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

Record FrameRecord(const HeardFrame& f, uint64_t wallUs) {
  Record r(ListenSchema());
  r.Set("time", IsoTimeUtc(wallUs));
  r.Set("kind", std::string(KindWords(f.kind)));
  r.Set("preambles", static_cast<int64_t>(f.preambles));
  r.Set("master", std::string((f.address[0] & kPrimaryMasterBit) != 0 ? "primary" : "secondary"));
  r.Set("burst_mode", (f.address[0] & kBurstModeBit) != 0);
  if (f.addressSize == kShortAddressSize) {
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

uint64_t EndOf(const Options& options, uint64_t startUs) {
  return options.seconds > 0 ? startUs + static_cast<uint64_t>(std::llround(options.seconds * 1e6))
                             : UINT64_MAX;
}

// Over HART-IP nothing is heard but what the server publishes: the session
// subscribes to every instrument's process data (command 533), again in
// each new session, and each burst frame published to it is a record, as
// on the line (without preambles: the network has none).
int ListenOverHartIp(const Options& options, OpenPort& port, HartIpTransport& server,
                     Environment& env) {
  Clock& clock = port.TimeOf();
  const uint64_t endUs = EndOf(options, clock.NowUs());
  RecordWriter writer(LayoutOf(options, env), ListenSchema(), env.out);
  server.SetPublishListener([&](const std::vector<uint8_t>& frame, uint64_t atUs) {
    FrameScanner scanner;
    const uint8_t preamble = kPreamble;
    scanner.Hear(preamble, 0, atUs);
    scanner.Hear(preamble, 0, atUs);
    const uint64_t wallUs = env.wallClockUs(clock);
    for (const uint8_t byte : frame) {
      for (HeardFrame& f : scanner.Hear(byte, 0, atUs)) {
        f.preambles = 0;
        writer.Write(FrameRecord(f, wallUs));
      }
    }
  });
  UnattendedDisplay watch;
  hartip::Subscription every;
  every.flags = hartip::kSubscribeProcessData;
  int subscribedIn = -1;
  int status = kExitOk;
  while (!Ending() && clock.NowUs() < endUs) {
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
  server.SetPublishListener({});
  writer.Finish();
  return status;
}

}  // namespace

int Listen(const Options& options, OpenPort& port, Environment& env) {
  ModemLines* modem = port.Line();
  if (modem == nullptr) {
    if (HartIpTransport* server = port.Carrier().HartIp()) {
      return ListenOverHartIp(options, port, *server, env);
    }
    Say(env, port.Name() + ": listen hears a modem line or a HART-IP server; this port is none");
    return kExitFailed;
  }
  ModemPort* line = &modem->Port();
  Clock& clock = port.TimeOf();
  const uint64_t startUs = clock.NowUs();
  const uint64_t endUs = EndOf(options, startUs);
  // The listener never keys the modem.
  PortSetLine(*line, 0, kLineRts);
  RecordWriter writer(LayoutOf(options, env), ListenSchema(), env.out);
  FrameScanner scanner;
  auto write = [&](const std::vector<HeardFrame>& frames) {
    const uint64_t nowUs = clock.NowUs();
    const uint64_t wallUs = env.wallClockUs(clock);
    for (const HeardFrame& f : frames) {
      const uint64_t agoUs = nowUs > f.endUs ? nowUs - f.endUs : 0;
      writer.Write(FrameRecord(f, wallUs > agoUs ? wallUs - agoUs : wallUs));
    }
  };
  uint8_t pairs[256];
  while (!Ending()) {
    const uint64_t nowUs = clock.NowUs();
    if (nowUs >= endUs) break;
    PortWaitRx(*line, clock, std::min(endUs, scanner.NextQuietUs()));
    const size_t waiting = PortRxCount(*line);
    if (waiting == 0) {
      write(scanner.Quiet(clock.NowUs()));
      continue;
    }
    const size_t got = PortRead(*line, pairs, std::min(waiting, sizeof pairs)) & ~size_t{1};
    const uint64_t atUs = clock.NowUs();
    for (size_t k = 0; k + 1 < got; k += 2) write(scanner.Hear(pairs[k + 1], pairs[k], atUs));
  }
  if (!Ending()) write(scanner.Quiet(UINT64_MAX));
  writer.Finish();
  return kExitOk;
}

}  // namespace hart::ctl
