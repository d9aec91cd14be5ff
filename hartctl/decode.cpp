/*
 * Turns the data bytes of a reply into a line of text and a list of typed values, built side by
 * side so that they agree. Decode picks the layout by command number, has the core decoder fill a
 * local struct, and feeds its members to Pairs in the order they are to appear. A decoder that
 * rejects the data ends the call with nothing, before a pair is added, so no half-decoded result
 * gets out. DecodedText runs the same path and keeps just the text.
 */
#include "hartctl/decode.h"

#include "core/replies.h"
#include "core/tables.h"
#include "hartctl/vocabulary.h"

namespace hart::ctl {
namespace {

// The pairs of the text and the values beside them.
class Pairs {
 public:
  Pairs& Number(const std::string& name, float value) { return Add(name, FloatText(value), value); }
  // Widened to int64_t, so that even the largest 32-bit number stays positive among the values.
  Pairs& Whole(const std::string& name, unsigned value) {
    return Add(name, std::to_string(value), static_cast<int64_t>(value));
  }
  Pairs& Text(const std::string& name, const std::string& value) {
    return Add(name, "\"" + value + "\"", value);
  }
  // Digits that are not a number (a device id): unquoted, a string all the
  // same; none when empty.
  Pairs& Digits(const std::string& name, const std::string& value) {
    // An empty string still leaves "name=" in the text, while its value is an empty Value rather
    // than "", so a program can tell that there is none.
    return Add(name, value, value.empty() ? Value{} : Value{value});
  }
  // A unit by its name, and its code among the values only.
  Pairs& Unit(const std::string& name, uint8_t code) {
    Text(name, UnitLabel(code));
    // Pushed straight into the values, past Add, which would put the code into the text as well.
    // It follows its unit's name directly.
    done_.values.push_back({name + "_code", static_cast<int64_t>(code)});
    return *this;
  }
  std::optional<Decoded> Done() const { return done_; }

 private:
  // The one place that extends text and values together. The blank goes before a pair, and not
  // before the first, so the line has none at either end.
  Pairs& Add(const std::string& name, const std::string& text, Value value) {
    if (!done_.text.empty()) done_.text += ' ';
    done_.text += name + "=" + text;
    done_.values.push_back({name, std::move(value)});
    return *this;
  }
  Decoded done_;
};

// Indexed by a variable's position in the reply to command 3; the decoder's count must stay within
// kMaxDynamicVariables.
const char* const kVariableNames[kMaxDynamicVariables] = {"pv", "sv", "tv", "qv"};

std::optional<Decoded> Identity(const IdentityReply& r) {
  Pairs p;
  p.Whole("manufacturer_id", r.identity.manufacturerId)
      .Text("manufacturer", ManufacturerName(r.identity.manufacturerId))
      .Whole("device_type", r.identity.deviceType)
      .Digits("device_id", DeviceIdText(r.identity))
      .Whole("universal_revision", r.universalRevision)
      .Whole("device_revision", r.deviceRevision)
      .Whole("preambles", r.identity.preambleCount);
  return p.Done();
}

}  // namespace

std::string DateText(const DeviceDate& date) {
  // Day and month are checked each by itself, so 30 February passes here. The year is stored as an
  // offset from 1900: 124 gives 2024.
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return "";
  return IsoDate(date.year + kDateYearBase, date.month, date.day);
}

std::string DecodedText(uint8_t command, const uint8_t* data, size_t length) {
  const std::optional<Decoded> decoded = Decode(command, data, length);
  return decoded ? decoded->text : "";
}

std::optional<Decoded> Decode(uint8_t command, const uint8_t* data, size_t length) {
  Pairs p;
  switch (command) {
    // Three commands whose replies share the identity layout, so one decoder and one list of pairs
    // serve them all.
    case 0:
    case 11:
    case 21: {
      IdentityReply r;
      return DecodeIdentity(data, length, r) ? Identity(r) : std::nullopt;
    }
    case 1: {
      PrimaryVariable v;
      if (!DecodeCommand1(data, length, v)) return std::nullopt;
      return p.Number("pv", v.value).Unit("pv_unit", v.units).Done();
    }
    case 2: {
      CurrentAndPercent c;
      if (!DecodeCommand2(data, length, c)) return std::nullopt;
      return p.Number("loop_current_ma", c.loopCurrentMa)
          .Number("percent_of_range", c.percentOfRange)
          .Done();
    }
    case 3: {
      DynamicVariables v;
      if (!DecodeCommand3(data, length, v)) return std::nullopt;
      p.Number("loop_current_ma", v.loopCurrentMa);
      // The reply may carry fewer variables than there are names: with a count of 2 the pairs end
      // after sv and its unit, and tv and qv are absent rather than empty.
      for (int i = 0; i < v.count; ++i) {
        p.Number(kVariableNames[i], v.variable[i].value)
            .Unit(std::string(kVariableNames[i]) + "_unit", v.variable[i].units);
      }
      return p.Done();
    }
    case 9: {
      DeviceVariablesWithStatus d;
      if (!DecodeCommand9(data, length, d)) return std::nullopt;
      for (int i = 0; i < d.count; ++i) {
        const DeviceVariableSlot& s = d.slot[i];
        // Named by the variable's code, not by its slot: code 2 in the first slot gives dv2,
        // dv2_unit, dv2_status and dv2_limit.
        const std::string name = "dv" + std::to_string(s.code);
        p.Number(name, s.value)
            .Unit(name + "_unit", s.units)
            .Text(name + "_status", ProcessDataStatusWords(s.status))
            .Text(name + "_limit", LimitStatusWords(s.status));
      }
      return p.Done();
    }
    case 12: {
      std::string message;
      return DecodeCommand12(data, length, message) ? p.Text("message", Trimmed(message)).Done()
                                                    : std::nullopt;
    }
    case 13: {
      TagDescriptorDate t;
      if (!DecodeCommand13(data, length, t)) return std::nullopt;
      // Tag and descriptor lose their padding here. A date that DateText turns down becomes an
      // empty value, and the rest of the reply is still given.
      return p.Text("tag", Trimmed(t.tag))
          .Text("descriptor", Trimmed(t.descriptor))
          .Digits("date", DateText(t.date))
          .Done();
    }
    case 15: {
      OutputInformation o;
      if (!DecodeCommand15(data, length, o)) return std::nullopt;
      // The transfer function code is compared with 1 before it indexes the names, so a larger
      // code from the instrument reads "Undefined" instead of reaching past the entries used here.
      return p.Unit("range_unit", o.rangeUnits)
          .Number("upper_range_value", o.upperRange)
          .Number("lower_range_value", o.lowerRange)
          .Text("transfer_function",
                o.transferFunction <= 1 ? TransferFunctionNames[o.transferFunction] : "Undefined")
          .Number("damping_s", o.damping)
          .Done();
    }
    case 16: {
      uint32_t number = 0;
      return DecodeCommand16(data, length, number) ? p.Whole("final_assembly_number", number).Done()
                                                   : std::nullopt;
    }
    case 20: {
      std::string longTag;
      // Long tags travel as ISO Latin-1; they are converted because the text and the values are
      // UTF-8.
      return DecodeCommand20(data, length, longTag)
                 ? p.Text("long_tag", Latin1ToUtf8(longTag)).Done()
                 : std::nullopt;
    }
    case 74: {
      IoCapabilities c;
      if (!DecodeCommand74(data, length, c)) return std::nullopt;
      return p.Whole("max_cards", c.maxCards)
          .Whole("max_channels_per_card", c.maxChannelsPerCard)
          .Whole("devices_detected", c.devicesDetected)
          .Done();
    }
    case 84: {
      SubDeviceSummary s;
      if (!DecodeCommand84(data, length, s)) return std::nullopt;
      return p.Whole("index", s.index)
          .Whole("card", s.card)
          .Whole("channel", s.channel)
          .Whole("manufacturer_id", s.manufacturerId)
          .Whole("device_type", s.deviceType)
          .Text("tag", Latin1ToUtf8(s.longTag))
          .Done();
    }
    default:
      // A new command needs a case above; until then its reply has no decoded form, and
      // DecodedText gives "".
      return std::nullopt;
  }
}

}  // namespace hart::ctl
