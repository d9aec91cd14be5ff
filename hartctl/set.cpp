#include "hartctl/set.h"

#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/replies.h"
#include "core/response_codes.h"
#include "core/tables.h"
#include "hartctl/commands.h"
#include "hartctl/decode.h"
#include "hartctl/fields.h"
#include "hartctl/vocabulary.h"
#include "platform/signals.h"

namespace hart::ctl {
namespace {

// What the instrument holds, as far as it was read; or, with the writes
// asked for applied, what it is to hold.
struct Settings {
  std::optional<TagDescriptorDate> names;       // command 13
  std::optional<std::string> message;           // command 12, 32 characters
  std::optional<uint32_t> finalAssemblyNumber;  // command 16
  std::optional<std::string> longTag;           // command 20, ISO Latin-1
  std::optional<OutputInformation> output;      // command 15
  std::optional<uint8_t> pvUnit;                // command 1
  std::optional<uint8_t> pollingAddress;        // where it answers a poll
};

// One write command: the fields it carries and the command that reads them
// back (and reads, first, what it carries unchanged).
struct WriteCommand {
  uint8_t command;
  uint8_t readCommand;  // 0: the polling address, read back by a poll
  std::vector<SetField> fields;
  // The request carries every field of the command: those not asked to
  // change must be read first.
  bool carriesAll;
};

// In the order they are sent: the polling address last, so that every
// other write goes to the instrument where it was found.
const std::vector<WriteCommand>& WriteCommands() {
  static const std::vector<WriteCommand> commands = {
      {18, 13, {SetField::kTag, SetField::kDescriptor, SetField::kDate}, true},
      {17, 12, {SetField::kMessage}, false},
      {19, 16, {SetField::kFinalAssemblyNumber}, false},
      {22, 20, {SetField::kLongTag}, false},
      {34, 15, {SetField::kDamping}, false},
      {35,
       15,
       {SetField::kUpperRangeValue, SetField::kLowerRangeValue, SetField::kRangeUnit},
       true},
      {44, 1, {SetField::kPvUnit}, false},
      {6, 0, {SetField::kPollingAddress}, false},
  };
  return commands;
}

// The first universal revision that has commands 20 to 22 (the long tag)
// and polling addresses above 15.
constexpr uint8_t kRevision6 = 6;
// Command 6 from revision 6 on: the loop current follows the process (1)
// or stays at 4 mA (0).
constexpr uint8_t kLoopCurrentEnabled = 1;
constexpr uint8_t kLoopCurrentDisabled = 0;

// Reads what `readCommand` gives into `s`; false with why when no reply
// carried its data.
bool ReadInto(PortTalk& talk, const Found& found, uint8_t readCommand, Settings& s,
              std::string& why) {
  if (readCommand == 0) {
    s.pollingAddress = found.pollingAddress;
    return true;
  }
  const std::optional<Reply> reply = talk.Command(found.device, readCommand);
  if (!reply) {
    why = talk.WhyNoReply(readCommand);
    return false;
  }
  if (!CarriesData(reply)) {
    why = "command " + std::to_string(readCommand) + ": " +
          ResponseCodeText(readCommand, reply->responseCode) + " (response code " +
          std::to_string(reply->responseCode) + ")";
    return false;
  }
  const uint8_t* data = reply->data.data();
  const size_t length = reply->data.size();
  bool decoded = false;
  switch (readCommand) {
    case 13: {
      TagDescriptorDate names;
      if ((decoded = DecodeCommand13(data, length, names))) s.names = names;
      break;
    }
    case 12: {
      std::string message;
      if ((decoded = DecodeCommand12(data, length, message))) s.message = message;
      break;
    }
    case 16: {
      uint32_t number = 0;
      if ((decoded = DecodeCommand16(data, length, number))) s.finalAssemblyNumber = number;
      break;
    }
    case 20: {
      std::string longTag;
      if ((decoded = DecodeCommand20(data, length, longTag))) s.longTag = longTag;
      break;
    }
    case 15: {
      OutputInformation output;
      if ((decoded = DecodeCommand15(data, length, output))) s.output = output;
      break;
    }
    case 1: {
      PrimaryVariable pv;
      if ((decoded = DecodeCommand1(data, length, pv))) s.pvUnit = pv.units;
      break;
    }
    default:
      break;
  }
  if (!decoded) why = "command " + std::to_string(readCommand) + " gave no data of its layout";
  return decoded;
}

// A field's value in `s` as the records show it; none where it was not read.
Value ValueOf(SetField field, const Settings& s) {
  switch (field) {
    case SetField::kTag:
      if (s.names) return Trimmed(s.names->tag);
      break;
    case SetField::kDescriptor:
      if (s.names) return Trimmed(s.names->descriptor);
      break;
    case SetField::kDate:
      if (s.names && !DateText(s.names->date).empty()) return DateText(s.names->date);
      break;
    case SetField::kMessage:
      if (s.message) return Trimmed(*s.message);
      break;
    case SetField::kFinalAssemblyNumber:
      if (s.finalAssemblyNumber) return Whole(*s.finalAssemblyNumber);
      break;
    case SetField::kLongTag:
      if (s.longTag) return Latin1ToUtf8(*s.longTag);
      break;
    case SetField::kDamping:
      if (s.output) return s.output->damping;
      break;
    case SetField::kUpperRangeValue:
      if (s.output) return s.output->upperRange;
      break;
    case SetField::kLowerRangeValue:
      if (s.output) return s.output->lowerRange;
      break;
    case SetField::kRangeUnit:
      if (s.output) return std::string(UnitLabel(s.output->rangeUnits));
      break;
    case SetField::kPvUnit:
      if (s.pvUnit) return std::string(UnitLabel(*s.pvUnit));
      break;
    case SetField::kPollingAddress:
      if (s.pollingAddress) return Whole(*s.pollingAddress);
      break;
  }
  return {};
}

// The unit code of a unit field; none for the others, or where not read.
Value UnitCodeOf(SetField field, const Settings& s) {
  if (field == SetField::kRangeUnit && s.output) return Whole(s.output->rangeUnits);
  if (field == SetField::kPvUnit && s.pvUnit) return Whole(*s.pvUnit);
  return {};
}

// The computer's date, as the master writes it for "S".
DeviceDate Today(uint64_t unixUs) {
  const time_t seconds = static_cast<time_t>(unixUs / 1'000'000);
  tm parts{};
  localtime_r(&seconds, &parts);
  return DeviceDate{static_cast<uint8_t>(parts.tm_mday), static_cast<uint8_t>(parts.tm_mon + 1),
                    static_cast<uint8_t>(parts.tm_year & 0xFF)};
}

// `s` with `write` applied.
void Apply(const FieldWrite& write, const DeviceDate& today, Settings& s) {
  auto names = [&s]() -> TagDescriptorDate& {
    if (!s.names) s.names = TagDescriptorDate{};
    return *s.names;
  };
  auto output = [&s]() -> OutputInformation& {
    if (!s.output) s.output = OutputInformation{};
    return *s.output;
  };
  switch (write.field) {
    case SetField::kTag:
      names().tag = write.text;
      break;
    case SetField::kDescriptor:
      names().descriptor = write.text;
      break;
    case SetField::kDate:
      names().date = write.today ? today : write.date;
      break;
    case SetField::kMessage:
      s.message = write.text;
      break;
    case SetField::kFinalAssemblyNumber:
      s.finalAssemblyNumber = write.whole;
      break;
    case SetField::kLongTag:
      s.longTag = write.text;
      break;
    case SetField::kDamping:
      output().damping = write.number;
      break;
    case SetField::kUpperRangeValue:
      output().upperRange = write.number;
      break;
    case SetField::kLowerRangeValue:
      output().lowerRange = write.number;
      break;
    case SetField::kRangeUnit:
      output().rangeUnits = static_cast<uint8_t>(write.whole);
      break;
    case SetField::kPvUnit:
      s.pvUnit = static_cast<uint8_t>(write.whole);
      break;
    case SetField::kPollingAddress:
      s.pollingAddress = static_cast<uint8_t>(write.whole);
      break;
  }
}

// A field as the instrument stores it is the one asked for: texts as their
// packed field holds them (padded with blanks), numbers as IEEE singles.
bool Same(SetField field, const Settings& wanted, const Settings& got) {
  switch (field) {
    case SetField::kTag:
      return got.names && Trimmed(got.names->tag) == Trimmed(wanted.names->tag);
    case SetField::kDescriptor:
      return got.names && Trimmed(got.names->descriptor) == Trimmed(wanted.names->descriptor);
    case SetField::kDate: {
      if (!got.names) return false;
      const DeviceDate& a = got.names->date;
      const DeviceDate& b = wanted.names->date;
      return a.day == b.day && a.month == b.month && a.year == b.year;
    }
    case SetField::kMessage:
      return got.message && Trimmed(*got.message) == Trimmed(*wanted.message);
    case SetField::kFinalAssemblyNumber:
      return got.finalAssemblyNumber == wanted.finalAssemblyNumber;
    case SetField::kLongTag:
      return got.longTag == wanted.longTag;
    case SetField::kDamping:
      return got.output && got.output->damping == wanted.output->damping;
    case SetField::kUpperRangeValue:
      return got.output && got.output->upperRange == wanted.output->upperRange;
    case SetField::kLowerRangeValue:
      return got.output && got.output->lowerRange == wanted.output->lowerRange;
    case SetField::kRangeUnit:
      return got.output && got.output->rangeUnits == wanted.output->rangeUnits;
    case SetField::kPvUnit:
      return got.pvUnit == wanted.pvUnit;
    case SetField::kPollingAddress:
      return got.pollingAddress == wanted.pollingAddress;
  }
  return false;
}

void PutPacked(std::vector<uint8_t>& out, std::string text, size_t chars) {
  text.resize(chars, ' ');
  uint8_t packed[kMessageBytes];
  const size_t bytes = PackAscii(text.data(), chars, packed);
  out.insert(out.end(), packed, packed + bytes);
}

void PutFloat(std::vector<uint8_t>& out, float value) {
  uint8_t wire[4];
  FloatToWire(value, wire);
  out.insert(out.end(), wire, wire + 4);
}

// The request data of `command` that writes `s`, for an instrument of
// `revision`.
std::vector<uint8_t> RequestData(uint8_t command, const Settings& s, uint8_t revision) {
  std::vector<uint8_t> data;
  switch (command) {
    case 18:
      PutPacked(data, s.names->tag, kTagChars);
      PutPacked(data, s.names->descriptor, kDescriptorChars);
      data.push_back(s.names->date.day);
      data.push_back(s.names->date.month);
      data.push_back(s.names->date.year);
      break;
    case 17:
      PutPacked(data, *s.message, kMessageChars);
      break;
    case 19: {
      uint8_t wire[3];
      Uint24ToWire(*s.finalAssemblyNumber, wire);
      data.assign(wire, wire + 3);
      break;
    }
    case 22:
      data.assign(s.longTag->begin(), s.longTag->end());
      data.resize(kLongTagBytes, 0);
      break;
    case 34:
      PutFloat(data, s.output->damping);
      break;
    case 35:
      data.push_back(s.output->rangeUnits);
      PutFloat(data, s.output->upperRange);
      PutFloat(data, s.output->lowerRange);
      break;
    case 44:
      data.push_back(*s.pvUnit);
      break;
    case 6:
      data.push_back(*s.pollingAddress);
      // From revision 6 on the loop current mode goes with it, as the
      // instrument takes a request without it: the loop current follows
      // the process at address 0 and stays at 4 mA (multi-drop) elsewhere.
      if (revision >= kRevision6) {
        data.push_back(*s.pollingAddress == 0 ? kLoopCurrentEnabled : kLoopCurrentDisabled);
      }
      break;
    default:
      break;
  }
  return data;
}

// Why the instrument cannot take `write` at all; "" when it can.
std::string Unwritable(const FieldWrite& write, uint8_t revision) {
  if (revision >= kRevision6) return "";
  if (write.field == SetField::kLongTag) {
    return "an instrument of universal revision " + std::to_string(revision) +
           " has no long tag (revision 6 on)";
  }
  if (write.field == SetField::kPollingAddress && write.whole > kMaxPollingAddressRevision5) {
    return "an instrument of universal revision " + std::to_string(revision) +
           " takes polling addresses 0 to 15";
  }
  return "";
}

// The frame of the request from its delimiter to its check byte, as every
// transport carries it (a modem line sends preambles before it).
std::string FrameText(const Found& found, uint8_t command, const std::vector<uint8_t>& data) {
  uint8_t address[kLongAddressSize];
  LongAddress(found.device, address);
  uint8_t frame[kLongAddressSize + kMaxCommandData + 8];
  const size_t length = BuildLongRequest(frame, sizeof frame, 0, address, command, data.data(),
                                         static_cast<uint8_t>(data.size()));
  return Hex(frame, length);
}

// Reads the polling address back: a poll at the new address, answered by
// this instrument (its long address).
bool PollBack(PortTalk& talk, const Found& found, uint8_t address, Settings& got,
              std::string& why) {
  const std::optional<Found> answer = talk.Poll(address);
  if (!answer) {
    why = "no instrument answers at polling address " + std::to_string(address);
    return false;
  }
  if (LongAddressText(answer->device) != LongAddressText(found.device)) {
    why = "another instrument (" + LongAddressText(answer->device) +
          ") answers at polling address " + std::to_string(address);
    return false;
  }
  got.pollingAddress = address;
  return true;
}

// A value in a message: a text in quotes, as it is (the message is escaped
// as a whole).
std::string Said(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return "\"" + *text + "\"";
  if (std::holds_alternative<std::monostate>(value)) return "nothing";
  return PlainText(value);
}

class SetRun {
 public:
  SetRun(const Options& options, OpenPort& port, Environment& env)
      : options_(options),
        port_(port),
        env_(env),
        talk_(port, options.line->searchPreambles),
        schema_(options.dryRun ? SetDryRunSchema() : SetSchema()),
        writer_(LayoutOf(options, env), schema_, env.out) {}

  int Run() {
    const Target& target = options_.targets.front();
    const std::optional<Found> found = FindOrSay(talk_, target, env_);
    if (!found) return kExitFailed;
    const DeviceDate today = Today(env_.wallClockUs(port_.TimeOf()));
    bool allOk = true;
    for (const WriteCommand& command : WriteCommands()) {
      std::vector<const FieldWrite*> writes;
      for (const FieldWrite& write : options_.writes) {
        if (std::find(command.fields.begin(), command.fields.end(), write.field) !=
            command.fields.end())
          writes.push_back(&write);
      }
      if (writes.empty()) continue;
      if (Ending()) return kExitFailed;
      allOk &= Write(*found, command, writes, today);
    }
    if (Ending()) return kExitFailed;
    return allOk ? kExitOk : kExitFailed;
  }

 private:
  // One write command with its fields: a record per field. True when every
  // field took (or, in a dry run, would be sent).
  bool Write(const Found& found, const WriteCommand& command,
             const std::vector<const FieldWrite*>& writes, const DeviceDate& today) {
    const uint8_t revision = found.identity.universalRevision;
    std::string refused;
    for (const FieldWrite* write : writes) {
      if (refused.empty()) refused = Unwritable(*write, revision);
    }
    Settings old;
    std::string readWhy;
    const bool read = refused.empty() && ReadInto(talk_, found, command.readCommand, old, readWhy);
    // What the request carries unchanged must be read first, unless every
    // field of it is asked for.
    if (refused.empty() && !read && command.carriesAll && writes.size() < command.fields.size()) {
      refused = "the fields it writes with it could not be read: " + readWhy;
    }
    Settings wanted = old;
    for (const FieldWrite* write : writes) Apply(*write, today, wanted);

    std::vector<Record> records;
    for (const FieldWrite* write : writes) {
      Record r(schema_);
      r.Set("port", port_.Name());
      r.Set("target", options_.targets.front().written);
      r.Set("long_address", LongAddressText(found.device));
      r.Set("field", std::string(FieldName(write->field)));
      r.Set("command", Whole(command.command));
      r.Set("old", ValueOf(write->field, old));
      r.Set("old_unit_code", UnitCodeOf(write->field, old));
      r.Set("new", ValueOf(write->field, wanted));
      r.Set("new_unit_code", UnitCodeOf(write->field, wanted));
      r.Set("sent", false);
      records.push_back(std::move(r));
    }
    if (!refused.empty()) return Finish(writes, records, false, refused);

    const std::vector<uint8_t> data = RequestData(command.command, wanted, revision);
    for (Record& r : records) {
      r.Set("request", Hex(data.data(), data.size()));
      r.Set("frame", FrameText(found, command.command, data));
    }
    // A dry run sends nothing: the records show what would be sent.
    if (options_.dryRun) return Finish(writes, records, true, "");

    for (Record& r : records) r.Set("sent", true);
    const std::optional<Reply> reply = talk_.Command(found.device, command.command, data);
    std::string why;
    if (!reply) {
      if (Ending()) return false;
      // It may have taken the write and lost only its answer: what it
      // holds now is read all the same.
      why = talk_.WhyNoReply(command.command);
    } else {
      const uint8_t rc = reply->responseCode;
      for (Record& r : records) {
        r.Set("response_code", Whole(rc));
        r.Set("response_text", ResponseCodeText(command.command, rc));
      }
      if (!CarriesData(reply)) {
        return Finish(writes, records, false,
                      "command " + std::to_string(command.command) + ": " +
                          ResponseCodeText(command.command, rc) + " (response code " +
                          std::to_string(rc) + ")");
      }
    }

    // The read-back, by the long address (the instrument may answer at
    // another polling address now).
    Settings got;
    std::string readBackWhy;
    const bool readBack = command.command == 6
                              ? PollBack(talk_, found, *wanted.pollingAddress, got, readBackWhy)
                              : ReadInto(talk_, found, command.readCommand, got, readBackWhy);
    if (Ending()) return false;
    bool allSame = true;
    for (size_t i = 0; i < writes.size(); ++i) {
      const SetField field = writes[i]->field;
      Record& r = records[i];
      r.Set("read_back", ValueOf(field, got));
      r.Set("read_back_unit_code", UnitCodeOf(field, got));
      std::string fieldWhy = why;
      if (!readBack) {
        fieldWhy = (why.empty() ? "" : why + "; ") + "no read-back: " + readBackWhy;
      } else if (!Same(field, wanted, got)) {
        fieldWhy = (why.empty() ? "" : why + "; ") + "reads back " + Said(ValueOf(field, got)) +
                   ", not " + Said(ValueOf(field, wanted));
        if (reply && reply->responseCode != kRcSuccess) {
          fieldWhy += " (command " + std::to_string(command.command) + ": " +
                      ResponseCodeText(command.command, reply->responseCode) + ")";
        }
      }
      const bool ok = fieldWhy.empty();
      allSame &= ok;
      r.Set("ok", ok);
      if (!ok) Fail(*writes[i], r, fieldWhy);
      writer_.Write(r);
    }
    return allSame;
  }

  // Writes the records of fields that all came out the same way: `ok`
  // (null in a dry run), or failed for `why`.
  bool Finish(const std::vector<const FieldWrite*>& writes, std::vector<Record>& records, bool ok,
              const std::string& why) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (!why.empty()) {
        records[i].Set("ok", false);
        Fail(*writes[i], records[i], why);
      } else if (!options_.dryRun) {
        records[i].Set("ok", ok);
      }
      writer_.Write(records[i]);
    }
    return ok;
  }

  void Fail(const FieldWrite& write, Record& r, const std::string& why) {
    r.Set("error", why);
    Say(env_, Where(options_.targets.front(), port_) + ": " + FieldName(write.field) + ": " + why);
  }

  const Options& options_;
  OpenPort& port_;
  Environment& env_;
  PortTalk talk_;
  const Schema& schema_;
  RecordWriter writer_;
};

}  // namespace

int Set(const Options& options, OpenPort& port, Environment& env) {
  return SetRun(options, port, env).Run();
}

}  // namespace hart::ctl
