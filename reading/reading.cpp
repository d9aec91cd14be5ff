/*
 * Turns instrument replies into record fields and judges whether a reading was taken, refused or
 * left unanswered. ReadWatched starts the record, looks for the instrument where it is not known,
 * and calls TakeReading, which first tries one direct exchange and otherwise sends command 3 and
 * then command 9. Command 3 decides the outcome through PutReply; command 9 only adds device
 * variables. What an instrument refuses is kept in the caller's Watched between readings, so it is
 * not asked again.
 */
#include "reading/reading.h"

#include "core/response_codes.h"
#include "core/tables.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "reading/schemas.h"
#include "reading/text.h"

namespace hart::reading {
namespace {

constexpr const char* kVariablePrefixes[kMaxDynamicVariables] = {"pv", "sv", "tv", "qv"};

// Fills three fields from one prefix: "pv" gives pv, pv_unit and pv_unit_code. The schema must
// have all three, as Record::Set throws for a name it does not know.
void PutVariable(Record& r, const char* prefix, float value, uint8_t units) {
  r.Set(prefix, value);
  r.Set(std::string(prefix) + "_unit", std::string(UnitLabel(units)));
  r.Set(std::string(prefix) + "_unit_code", Whole(units));
}

}  // namespace

Reading PutReply(uint8_t command, const Reply& reply, Record& record, std::string& whyNot) {
  const uint8_t rc = reply.responseCode;
  record.Set("response_code", Whole(rc));
  record.Set("response_text", ResponseCodeText(command, rc));
  // With bit 7 set the second status byte is no device status either.
  if (KindOf(rc) != ResponseKind::kCommunicationError) {
    record.Set("device_status", StatusBitNames(reply.deviceStatus));
  }
  if (!ReplyCarriesData(rc)) {
    whyNot = "command " + std::to_string(command) + ": " + ResponseCodeText(command, rc) +
             " (response code " + std::to_string(rc) + ")";
    return Reading::kRefused;
  }
  switch (command) {
    case 1: {
      PrimaryVariable pv;
      // Data that does not decode leaves the switch for the refusal at the end; the response code
      // and its text are in the record by then.
      if (!DecodeCommand1(reply.data.data(), reply.data.size(), pv)) break;
      PutVariable(record, kVariablePrefixes[0], pv.value, pv.units);
      return Reading::kTaken;
    }
    case 3: {
      DynamicVariables v;
      if (!DecodeCommand3(reply.data.data(), reply.data.size(), v)) break;
      record.Set("loop_current_ma", v.loopCurrentMa);
      for (int i = 0; i < v.count; ++i) {
        PutVariable(record, kVariablePrefixes[i], v.variable[i].value, v.variable[i].units);
      }
      return Reading::kTaken;
    }
    case 9:
      PutDeviceVariables(reply.data, record);
      return Reading::kTaken;
    default:
      whyNot = "command " + std::to_string(command) + " carries no reading";
      return Reading::kRefused;
  }
  whyNot = "command " + std::to_string(command) + " gave no variables";
  return Reading::kRefused;
}

namespace {

// Commands 3 and 9 in one Direct PDU, where the port is a native HART-IP
// instrument that takes them.
std::optional<Reading> TakeDirectReading(PortTalk& talk, const Found& found, Record& record,
                                         std::string& whyNot, RefusedCommands* refused) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> commands = {{3, {}}};
  std::vector<uint8_t> codes;
  for (uint8_t code = 0; code < kReadDeviceVariables; ++code) codes.push_back(code);
  // A null `refused` means that no refusals are remembered, so from revision 6 on command 9 is
  // asked each time.
  const bool askNine =
      found.identity.universalRevision >= 6 && (refused == nullptr || !refused->Has(9));
  if (askNine) commands.push_back({9, codes});
  const std::optional<std::vector<Reply>> replies = talk.Direct(found.device, commands);
  // Nothing here sends TakeReading on to the separate commands. A refusal of command 3 is a
  // result, though: it is returned below and the command is not sent a second time.
  if (!replies || replies->empty()) return std::nullopt;
  const Reading taken = PutReply(3, replies->front(), record, whyNot);
  if (taken == Reading::kTaken && replies->size() > 1) {
    const Reply& nine = (*replies)[1];
    if (refused != nullptr && nine.responseCode == kRcNotImplemented) refused->Add(9);
    if (ReplyCarriesData(nine.responseCode)) PutDeviceVariables(nine.data, record);
  }
  return taken;
}

}  // namespace

Reading TakeReading(PortTalk& talk, const Found& found, Record& record, std::string& whyNot,
                    RefusedCommands* refused) {
  record.Set("long_address", LongAddressText(found.device));
  if (const std::optional<Reading> direct =
          TakeDirectReading(talk, found, record, whyNot, refused)) {
    return *direct;
  }
  const std::optional<Reply> reply = talk.Command(found.device, 3);
  if (!reply) {
    whyNot = talk.WhyNoReply(3);
    return Reading::kNoReply;
  }
  const Reading taken = PutReply(3, *reply, record, whyNot);
  if (taken != Reading::kTaken) return taken;

  // Command 9 came with revision 6; older instruments do not have it.
  if (found.identity.universalRevision < 6 || Ending()) return Reading::kTaken;
  // Command 3 has given its values by now, so leaving out command 9 still counts as taken.
  if (refused != nullptr && refused->Has(9)) return Reading::kTaken;
  std::vector<uint8_t> codes;
  for (uint8_t code = 0; code < kReadDeviceVariables; ++code) codes.push_back(code);
  const std::optional<Reply> variables = talk.Command(found.device, 9, codes);
  if (refused != nullptr && NotImplemented(variables)) refused->Add(9);
  if (CarriesData(variables)) PutDeviceVariables(variables->data, record);
  return Reading::kTaken;
}

void PutDeviceVariables(const std::vector<uint8_t>& data, Record& record) {
  DeviceVariablesWithStatus d;
  if (!DecodeCommand9(data.data(), data.size(), d)) return;
  // Bounded twice: by the slots the reply holds and by the number of codes asked for.
  for (int i = 0; i < d.count && i < kReadDeviceVariables; ++i) {
    const DeviceVariableSlot& s = d.slot[i];
    // A skipped slot leaves its fields unset. Codes past those asked for must not get through,
    // since the field name is built from the code and Set throws where the schema has no such
    // field.
    if (s.code >= kReadDeviceVariables || s.units == 250) continue;
    // The name follows the slot's own code and not its position: a first slot with code 2 fills
    // dv2_value, not dv0_value.
    const std::string name = "dv" + std::to_string(s.code);
    record.Set(name + "_value", s.value);
    record.Set(name + "_unit", std::string(UnitLabel(s.units)));
    record.Set(name + "_unit_code", Whole(s.units));
    record.Set(name + "_status", std::string(ProcessDataStatusWords(s.status)));
    record.Set(name + "_limit", std::string(LimitStatusWords(s.status)));
  }
}

std::optional<TagDescriptorDate> ReadNames(PortTalk& talk, const Found& found) {
  const std::optional<Reply> reply = talk.Command(found.device, 13);
  TagDescriptorDate names;
  if (!CarriesData(reply) || !DecodeCommand13(reply->data.data(), reply->data.size(), names))
    return std::nullopt;
  return names;
}

Record WatchRecord(const std::string& port, const Target& target, uint64_t unixUs) {
  Record r(WatchSchema());
  r.Set("time", IsoTimeUtc(unixUs));
  r.Set("port", port);
  r.Set("target", target.written);
  return r;
}

Record FailedReading(const std::string& port, const Target& target, uint64_t unixUs,
                     const std::string& why) {
  Record r = WatchRecord(port, target, unixUs);
  r.Set("ok", false);
  r.Set("error", why);
  return r;
}

std::optional<Record> ReadWatched(PortTalk& talk, Watched& watched, uint64_t unixUs) {
  Record r = WatchRecord(talk.Port().Name(), watched.target, unixUs);
  Clock& clock = talk.Port().TimeOf();
  std::string why;
  // Cleared before the search, so that a search that finds nothing does not leave the last
  // reading's time and first mark behind.
  watched.readingUs = 0;
  watched.firstReading = false;
  if (!watched.found) watched.found = talk.Find(watched.target, why);
  bool ok = watched.found.has_value();
  if (ok) {
    // Taken before `read` is set. A first reading that is refused uses up the mark too, so the
    // next one is not first.
    watched.firstReading = !watched.read;
    watched.read = true;
    const uint64_t startUs = clock.NowUs();
    const Reading reading = TakeReading(talk, *watched.found, r, why, &watched.refused);
    watched.readingUs = clock.NowUs() - startUs;
    ok = reading == Reading::kTaken;
    // Only silence drops the instrument; a refusal keeps it. The place, the refusals and the read
    // mark go together, so the next call searches again, asks command 9 afresh and counts as a
    // first reading.
    if (reading == Reading::kNoReply) {
      watched.found.reset();
      talk.Forget(watched.target);
      watched.refused = RefusedCommands{};
      watched.read = false;
    }
  }
  // Checked after the state above is settled: the record is given up, but what was learned about
  // the instrument stays in `watched`.
  if (Ending()) return std::nullopt;
  r.Set("ok", ok);
  if (!ok) r.Set("error", why);
  return r;
}

}  // namespace hart::reading
