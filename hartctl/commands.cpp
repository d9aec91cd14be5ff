#include "hartctl/commands.h"

#include <algorithm>

#include "core/response_codes.h"
#include "core/tables.h"
#include "hartctl/decode.h"
#include "hartctl/vocabulary.h"
#include "link/fixed_current.h"
#include "platform/signals.h"

namespace hart::ctl {
namespace {

// The identity fields that scan, info and cmd records share.
void PutIdentity(Record& r, const Found& found) {
  const IdentityReply& id = found.identity;
  const DeviceIdentity& d = found.device;
  // Stays unset when the search yielded no polling address.
  if (found.pollingAddress) r.Set("address", Whole(*found.pollingAddress));
  r.Set("long_address", LongAddressText(d));
  r.Set("manufacturer_id", Whole(d.manufacturerId));
  r.Set("manufacturer", std::string(ManufacturerName(d.manufacturerId)));
  r.Set("device_type", Whole(d.deviceType));
  r.Set("device_id", DeviceIdText(d));
  r.Set("universal_revision", Whole(id.universalRevision));
  r.Set("device_revision", Whole(id.deviceRevision));
  r.Set("software_revision", Whole(d.softwareRevision));
  // From revision 6 on the byte holds the hardware revision in its top five
  // bits and the physical signalling code below.
  r.Set("hardware_revision",
        Whole(id.universalRevision >= 6 ? d.hardwareRevision >> 3 : d.hardwareRevision));
  r.Set("preambles", Whole(d.preambleCount));
  r.Set("flags", Whole(d.flags));
}

// Command 20's long tag (revision 6 on), or nothing.
std::optional<std::string> ReadLongTag(PortTalk& talk, const Found& found) {
  if (found.identity.universalRevision < 6) return std::nullopt;
  const std::optional<Reply> reply = talk.Command(found.device, 20);
  std::string longTag;
  if (!CarriesData(reply) || !DecodeCommand20(reply->data.data(), reply->data.size(), longTag))
    return std::nullopt;
  return Latin1ToUtf8(longTag);
}

// What scan writes on standard error while it runs, on a terminal only,
// and wipes when it is done.
class Progress {
 public:
  explicit Progress(Environment& env) : env_(env) {}
  // Wipes the line on every way out of the scope, early returns included. After an explicit Clear
  // it writes nothing, since shown_ is false by then.
  ~Progress() { Clear(); }
  void Show(const std::string& text) {
    // Without a terminal shown_ is never set either, so Clear stays silent too and no control
    // sequences reach a redirected error stream.
    if (!env_.errIsTerminal) return;
    // The carriage return goes back to the start of the line and the escape sequence erases to its
    // end, so a shorter text leaves no tail of a longer one.
    env_.err.Write("\r" + text + "\x1b[K");
    env_.err.Flush();
    shown_ = true;
  }
  void Clear() {
    if (!shown_) return;
    env_.err.Write("\r\x1b[K");
    env_.err.Flush();
    shown_ = false;
  }

 private:
  Environment& env_;
  bool shown_ = false;
};

}  // namespace

std::optional<Found> FindOrSay(PortTalk& talk, const Target& target, Environment& env) {
  std::string why;
  std::optional<Found> found = talk.Find(target, why);
  if (!found && !Ending()) Say(env, Where(target, talk.Port()) + ": " + why);
  return found;
}

std::string Where(const Target& target, const OpenPort& port) {
  return target.written + " on " + port.Name();
}

int Scan(const Options& options, OpenPort& port, Environment& env) {
  PortTalk talk(port, options.line->searchPreambles);
  RecordWriter writer(LayoutOf(options, env), ScanSchema(), env.out);
  Progress progress(env);
  int found = 0;
  for (unsigned a = options.firstAddress; a <= options.lastAddress && !Ending(); ++a) {
    progress.Show("scan " + port.Name() + ": address " + std::to_string(a) + " (" +
                  std::to_string(options.firstAddress) + "-" + std::to_string(options.lastAddress) +
                  "), " + std::to_string(found) + " found");
    const std::optional<Found> instrument = talk.Poll(static_cast<uint8_t>(a));
    // A port that fails reaches no address: nothing more is asked.
    if (talk.PortDown()) break;
    if (!instrument) continue;
    Record r(ScanSchema());
    r.Set("port", port.Name());
    PutIdentity(r, *instrument);
    if (const auto names = ReadNames(talk, *instrument)) r.Set("tag", Trimmed(names->tag));
    if (const auto longTag = ReadLongTag(talk, *instrument)) r.Set("long_tag", *longTag);
    progress.Clear();
    writer.Write(r);
    ++found;
  }
  progress.Clear();
  writer.Finish();
  if (found == 0 && !Ending()) {
    const std::string why = talk.Explain("no instrument answered at polling addresses " +
                                         std::to_string(options.firstAddress) + " to " +
                                         std::to_string(options.lastAddress));
    Say(env, port.Name() + ": " + why);
    return kExitFailed;
  }
  return kExitOk;
}

int Info(const Options& options, OpenPort& port, Environment& env) {
  const Target& target = options.targets.front();
  PortTalk talk(port, options.line->searchPreambles);
  const std::optional<Found> found = FindOrSay(talk, target, env);
  if (!found) return kExitFailed;
  Record r(InfoSchema());
  r.Set("port", port.Name());
  PutIdentity(r, *found);
  const IdentityReply& id = found->identity;
  if (id.universalRevision >= 6)
    r.Set("physical_signaling", Whole(found->device.hardwareRevision & 0x07));
  if (id.hasRevision6Fields) {
    r.Set("reply_preambles", Whole(id.replyPreambles));
    r.Set("device_variables", Whole(id.maxDeviceVariables));
  }
  if (id.hasRevision7Fields) r.Set("configuration_change_counter", Whole(id.configChangeCounter));

  std::vector<std::string> unanswered;
  uint8_t lastStatus = 0;
  bool anyStatus = false;
  // Each read: its data when the reply had them, the commands that gave
  // none noted for the message. A command the instrument does not have
  // (Command Not Implemented) leaves its fields empty, and is no failure.
  auto read = [&](uint8_t command, const std::vector<uint8_t>& request = {}) {
    std::optional<Reply> reply = talk.Command(found->device, command, request);
    if (reply) {
      lastStatus = reply->deviceStatus;
      anyStatus = true;
    }
    const bool data = CarriesData(reply);
    if (!data && !NotImplemented(reply) && !Ending()) {
      unanswered.push_back(std::to_string(command));
    }
    return data ? reply : std::nullopt;
  };
  if (const auto reply = read(13)) {
    TagDescriptorDate t;
    if (DecodeCommand13(reply->data.data(), reply->data.size(), t)) {
      r.Set("tag", Trimmed(t.tag));
      r.Set("descriptor", Trimmed(t.descriptor));
      const std::string date = DateText(t.date);
      if (!date.empty()) r.Set("date", date);
    }
  }
  if (const auto reply = read(12)) {
    std::string message;
    if (DecodeCommand12(reply->data.data(), reply->data.size(), message))
      r.Set("message", Trimmed(message));
  }
  if (const auto reply = read(16)) {
    uint32_t number = 0;
    if (DecodeCommand16(reply->data.data(), reply->data.size(), number))
      r.Set("final_assembly_number", static_cast<int64_t>(number));
  }
  if (const auto reply = read(15)) {
    OutputInformation o;
    if (DecodeCommand15(reply->data.data(), reply->data.size(), o)) {
      r.Set("range_unit", std::string(UnitLabel(o.rangeUnits)));
      r.Set("range_unit_code", Whole(o.rangeUnits));
      r.Set("upper_range_value", o.upperRange);
      r.Set("lower_range_value", o.lowerRange);
      r.Set("transfer_function",
            std::string(o.transferFunction <= 1 ? TransferFunctionNames[o.transferFunction]
                                                : "Undefined"));
      r.Set("damping_s", o.damping);
      if (o.writeProtect <= 1) r.Set("write_protected", o.writeProtect == 1);
      r.Set("alarm_selection", Whole(o.alarmSelection));
    }
  }
  if (id.universalRevision >= 6) {
    if (const auto reply = read(20)) {
      std::string longTag;
      if (DecodeCommand20(reply->data.data(), reply->data.size(), longTag))
        r.Set("long_tag", Latin1ToUtf8(longTag));
    }
  }
  // Command 48 where the instrument has it: an instrument without it says
  // so with "not implemented", which is no failure of the read.
  if (!Ending()) {
    const std::optional<Reply> reply = talk.Command(found->device, 48);
    if (reply) {
      lastStatus = reply->deviceStatus;
      anyStatus = true;
    }
    if (CarriesData(reply)) r.Set("additional_status", Hex(reply->data.data(), reply->data.size()));
  }
  if (anyStatus) r.Set("device_status", StatusBitNames(lastStatus));
  if (Ending()) return kExitFailed;
  RecordWriter writer(LayoutOf(options, env), InfoSchema(), env.out);
  writer.Write(r);
  if (!unanswered.empty()) {
    std::string list;
    for (const std::string& c : unanswered) list += (list.empty() ? "" : ", ") + c;
    Say(env, Where(target, port) + ": no data from command" + (unanswered.size() > 1 ? "s " : " ") +
                 list);
    return kExitFailed;
  }
  return kExitOk;
}

int Read(const Options& options, OpenPort& port, Environment& env) {
  const Target& target = options.targets.front();
  PortTalk talk(port, options.line->searchPreambles);
  const std::optional<Found> found = FindOrSay(talk, target, env);
  if (!found) return kExitFailed;
  Record r(ReadSchema());
  r.Set("port", port.Name());
  r.Set("target", target.written);
  std::string why;
  const Reading reading = TakeReading(talk, *found, r, why);
  if (Ending()) return kExitFailed;
  // An answer without values is a record all the same: it holds the
  // response code that says why.
  r.Set("ok", reading == Reading::kTaken);
  if (reading != Reading::kTaken) r.Set("error", why);
  if (reading != Reading::kNoReply) {
    RecordWriter writer(LayoutOf(options, env), ReadSchema(), env.out);
    writer.Write(r);
  }
  if (reading == Reading::kTaken) return kExitOk;
  Say(env, Where(target, port) + ": " + why);
  return kExitFailed;
}

int Cmd(const Options& options, OpenPort& port, Environment& env) {
  const Target& target = options.targets.front();
  PortTalk talk(port, options.line->searchPreambles);
  const std::optional<Found> found = FindOrSay(talk, target, env);
  if (!found) return kExitFailed;
  const uint8_t command = options.commandNumber;
  const std::vector<uint8_t>& data = options.requestData;

  // Command 40 with a current puts the instrument in fixed current mode.
  // Without a reply it may have taken the request and lost only its answer,
  // so it is taken out of it again: at once, or, should the program be
  // stopped first, by the guard on the way out. Left there by a reply, it
  // stays, as the user asked. An exit that gets no reply is said, naming
  // the instrument by its long address.
  const LinkContext link{port.Carrier(), talk};
  FixedCurrentGuard fixedCurrent(link, found->device);
  auto sayStillFixed = [&] {
    Say(env, LongAddressText(found->device) + " on " + port.Name() + ": " + kMayStillBeFixed);
  };
  fixedCurrent.OnExitUnanswered(sayStillFixed);
  const bool fixedCurrentCommand = command == kFixedCurrentCommand && data.size() >= 4;
  const bool entersFixedCurrent = fixedCurrentCommand && FloatFromWire(data.data()) != 0.0f;
  if (entersFixedCurrent) fixedCurrent.Entering();
  // In a Direct PDU where the port is a native HART-IP instrument that
  // takes them; else in a frame, as always.
  std::optional<Reply> reply;
  if (auto direct = talk.Direct(found->device, {{command, data}}); direct && !direct->empty()) {
    reply = direct->front();
  } else {
    reply = talk.Command(found->device, command, data);
  }
  if (reply) fixedCurrent.Left();
  if (!reply) {
    if (Ending()) return kExitFailed;
    Say(env, Where(target, port) + ": " + talk.WhyNoReply(command));
    if (entersFixedCurrent) {
      fixedCurrent.LeaveNow(kEndExitAttempts);
    } else if (fixedCurrentCommand) {
      sayStillFixed();  // the user's own exit
    }
    return kExitFailed;
  }
  const ResponseKind kind = KindOf(reply->responseCode);
  Record r(CmdSchema());
  r.Set("port", port.Name());
  r.Set("target", target.written);
  r.Set("long_address", LongAddressText(found->device));
  r.Set("command", Whole(command));
  r.Set("request", Hex(data.data(), data.size()));
  r.Set("response_code", Whole(reply->responseCode));
  r.Set("response_kind", std::string(ResponseKindWords(kind)));
  r.Set("response_text", ResponseCodeText(command, reply->responseCode));
  r.Set("device_status", StatusBitNames(reply->deviceStatus));
  r.Set("data", Hex(reply->data.data(), reply->data.size()));
  // The data as they came, but decoded into values only where the reply
  // may carry them.
  if (CarriesData(reply)) {
    if (std::optional<Decoded> decoded = Decode(command, reply->data.data(), reply->data.size())) {
      r.Set("decoded", decoded->text);
      r.Set("values", std::move(decoded->values));
    }
  }
  RecordWriter writer(LayoutOf(options, env), CmdSchema(), env.out);
  writer.Write(r);
  if (CarriesData(reply)) return kExitOk;
  Say(env, Where(target, port) + ": command " + std::to_string(command) + ": " +
               ResponseCodeText(command, reply->responseCode));
  return kExitFailed;
}

int Io(const Options& options, OpenPort& port, Environment& env) {
  PortTalk talk(port, options.line->searchPreambles);
  const std::optional<Found> system = talk.Poll(0);
  auto fail = [&](const std::string& why) {
    if (Ending()) return kExitFailed;
    Say(env, port.Name() + ": " + talk.Explain(why));
    return kExitFailed;
  };
  if (!system) return fail("no I/O system answered at polling address 0");
  const std::optional<Reply> caps = talk.Command(system->device, 74);
  IoCapabilities c;
  if (!CarriesData(caps) || !DecodeCommand74(caps->data.data(), caps->data.size(), c)) {
    return fail("not an I/O system: no capabilities (command 74)");
  }
  RecordWriter writer(LayoutOf(options, env), IoSchema(), env.out);
  int missing = 0;
  for (unsigned index = 0; index < c.devicesDetected && !Ending(); ++index) {
    const std::vector<uint8_t> request = {static_cast<uint8_t>(index >> 8),
                                          static_cast<uint8_t>(index)};
    const std::optional<Reply> reply = talk.Command(system->device, 84, request);
    SubDeviceSummary s;
    if (!CarriesData(reply) || !DecodeCommand84(reply->data.data(), reply->data.size(), s)) {
      ++missing;
      continue;
    }
    Record r(IoSchema());
    r.Set("port", port.Name());
    r.Set("index", Whole(s.index));
    r.Set("card", Whole(s.card));
    r.Set("channel", Whole(s.channel));
    r.Set("manufacturer_id", Whole(s.manufacturerId));
    r.Set("device_type", Whole(s.deviceType));
    r.Set("device_id", Hex(s.deviceId, 3));
    r.Set("universal_revision", Whole(s.universalRevision));
    r.Set("tag", Latin1ToUtf8(s.longTag));
    r.Set("device_revision", Whole(s.deviceRevision));
    r.Set("device_profile", Whole(s.deviceProfile));
    r.Set("distributor", Whole(s.distributorId));
    if (index == 0) {
      r.Set("max_cards", Whole(c.maxCards));
      r.Set("max_channels_per_card", Whole(c.maxChannelsPerCard));
      r.Set("max_sub_devices_per_channel", Whole(c.maxSubDevicesPerChannel));
      r.Set("devices_detected", Whole(c.devicesDetected));
      r.Set("max_delayed_responses", Whole(c.maxDelayedResponses));
      r.Set("master_mode", std::string(c.masterMode == 1 ? "primary" : "secondary"));
      r.Set("retry_count", Whole(c.retryCount));
    }
    writer.Write(r);
  }
  writer.Finish();
  if (missing > 0) return fail(std::to_string(missing) + " sub-devices did not answer command 84");
  return kExitOk;
}

}  // namespace hart::ctl
