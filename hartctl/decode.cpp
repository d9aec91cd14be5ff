/*
 * Turns the data bytes of a reply into one line of name=value pairs. DecodedText picks the layout
 * by command number, has the matching decoder check and unpack the bytes, and strings the fields
 * together with a small builder. Data that a decoder refuses give an empty string, never half a
 * line. Nothing is kept between calls.
 */
#include "hartctl/decode.h"

#include "core/replies.h"
#include "core/tables.h"
#include "hartctl/talk.h"
#include "hartctl/text.h"

namespace hart::ctl {
namespace {

// Builds the line by chaining: each adder returns the builder, and all of them end in Add, which
// puts a single space between pairs and none before the first. Whole("card", 2) followed by
// Text("tag", "A") gives card=2 tag="A".
class Pairs {
 public:
  Pairs& Add(const std::string& name, const std::string& value) {
    if (!text_.empty()) text_ += ' ';
    text_ += name + "=" + value;
    return *this;
  }
  Pairs& Number(const std::string& name, float value) { return Add(name, FloatText(value)); }
  Pairs& Whole(const std::string& name, unsigned value) { return Add(name, std::to_string(value)); }
  Pairs& Text(const std::string& name, const std::string& value) {
    // The quotes mark where a text begins and ends, since tags and unit names can contain spaces.
    return Add(name, "\"" + value + "\"");
  }
  Pairs& Unit(const std::string& name, uint8_t code) { return Text(name, UnitLabel(code)); }
  // The reference is good only while the builder lives. The functions here return std::string by
  // value, so the text is copied before the local builder goes.
  const std::string& Done() const { return text_; }

 private:
  std::string text_;
};

const char* const kVariableNames[kMaxDynamicVariables] = {"pv", "sv", "tv", "qv"};

std::string Identity(const IdentityReply& r) {
  Pairs p;
  p.Whole("manufacturer_id", r.identity.manufacturerId)
      .Text("manufacturer", ManufacturerName(r.identity.manufacturerId))
      .Whole("device_type", r.identity.deviceType)
      .Add("device_id", DeviceIdText(r.identity))
      .Whole("universal_revision", r.universalRevision)
      .Whole("device_revision", r.deviceRevision)
      .Whole("preambles", r.identity.preambleCount);
  return p.Done();
}

}  // namespace

std::string DateText(const DeviceDate& date) {
  // Tested before formatting, so a date sent as all zeros gives an empty string and not a
  // malformed date.
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return "";
  // The instrument sends the year as an offset, so the base is added to get the calendar year.
  return IsoDate(date.year + kDateYearBase, date.month, date.day);
}

std::string DecodedText(uint8_t command, const uint8_t* data, size_t length) {
  Pairs p;
  switch (command) {
    // These three commands differ in how the instrument is addressed, but their replies share the
    // identity layout.
    case 0:
    case 11:
    case 21: {
      IdentityReply r;
      return DecodeIdentity(data, length, r) ? Identity(r) : "";
    }
    case 1: {
      PrimaryVariable v;
      // The struct is read only after the decoder has accepted the data; the other cases keep the
      // same order.
      if (!DecodeCommand1(data, length, v)) return "";
      return p.Number("pv", v.value).Unit("pv_unit", v.units).Done();
    }
    case 2: {
      CurrentAndPercent c;
      if (!DecodeCommand2(data, length, c)) return "";
      return p.Number("loop_current_ma", c.loopCurrentMa)
          .Number("percent_of_range", c.percentOfRange)
          .Done();
    }
    case 3: {
      DynamicVariables v;
      if (!DecodeCommand3(data, length, v)) return "";
      p.Number("loop_current_ma", v.loopCurrentMa);
      // Only the variables the reply held are listed. The count must stay within kVariableNames.
      for (int i = 0; i < v.count; ++i) {
        p.Number(kVariableNames[i], v.variable[i].value)
            .Unit(std::string(kVariableNames[i]) + "_unit", v.variable[i].units);
      }
      return p.Done();
    }
    case 9: {
      DeviceVariablesWithStatus d;
      if (!DecodeCommand9(data, length, d)) return "";
      // Shows every slot decoded, whatever its code or unit, while TakeReading filters them. The
      // value stands under the bare name, such as dv2, without the "_value" the records use.
      for (int i = 0; i < d.count; ++i) {
        const DeviceVariableSlot& s = d.slot[i];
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
                                                    : "";
    }
    case 13: {
      TagDescriptorDate t;
      if (!DecodeCommand13(data, length, t)) return "";
      // The date is added without quotes. If DateText refuses it, the pair stays in the line as
      // "date=" with nothing behind it.
      return p.Text("tag", Trimmed(t.tag))
          .Text("descriptor", Trimmed(t.descriptor))
          .Add("date", DateText(t.date))
          .Done();
    }
    case 15: {
      OutputInformation o;
      if (!DecodeCommand15(data, length, o)) return "";
      // The transfer function is checked against the two-entry name table before indexing, as in
      // Info.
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
                                                   : "";
    }
    case 20: {
      std::string longTag;
      // Latin-1 bytes above 0x7F become two bytes in UTF-8: E9 turns into C3 A9.
      return DecodeCommand20(data, length, longTag)
                 ? p.Text("long_tag", Latin1ToUtf8(longTag)).Done()
                 : "";
    }
    case 74: {
      IoCapabilities c;
      if (!DecodeCommand74(data, length, c)) return "";
      return p.Whole("max_cards", c.maxCards)
          .Whole("max_channels_per_card", c.maxChannelsPerCard)
          .Whole("devices_detected", c.devicesDetected)
          .Done();
    }
    case 84: {
      SubDeviceSummary s;
      if (!DecodeCommand84(data, length, s)) return "";
      return p.Whole("index", s.index)
          .Whole("card", s.card)
          .Whole("channel", s.channel)
          .Whole("manufacturer_id", s.manufacturerId)
          .Whole("device_type", s.deviceType)
          .Text("tag", Latin1ToUtf8(s.longTag))
          .Done();
    }
    default:
      // Callers take the empty string as the sign to leave their "decoded" field unset.
      return "";
  }
}

}  // namespace hart::ctl
