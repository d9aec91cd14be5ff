// "Get Field Instrument Characteristics": the identity strings (commands 13
// and 12) and the final assembly number (command 16), the instrument's
// condition from its device status byte, and one screen with everything the
// master knows about the instrument.
#include <cstdio>
#include <string>

#include "core/encoding.h"
#include "core/replies.h"
#include "core/status_codes.h"
#include "core/tables.h"
#include "master/actions.h"
#include "master/response_screens.h"
#include "master/screen_kit.h"

namespace hart {
namespace {

constexpr const char* kNotAvailable = "Not Available";

// What the three reads gave, as text; "Not Available" where a read failed.
struct Characteristics {
  std::string tag = kNotAvailable;
  std::string descriptor = kNotAvailable;
  std::string date = kNotAvailable;
  std::string message = kNotAvailable;
  std::string finalAssemblyNumber = kNotAvailable;
};

// A date as in "March 7, 1995"; a month outside 1-12 reads "Undefined" alone.
std::string DateText(const DeviceDate& date) {
  const uint8_t month = date.month > 12 ? 0 : date.month;
  if (month == 0) return MonthName(0);
  char text[48];
  std::snprintf(text, sizeof text, "%s %d, %d", MonthName(month), date.day,
                date.year + kDateYearBase);
  return text;
}

// The condition lines for a device status byte, in this order.
struct ConditionLine {
  uint8_t bit;
  const char* text;
};
constexpr ConditionLine kConditionLines[] = {
    {kStatusMalfunction, "    Field Instrument Reports Malfunction.\n"},
    {kStatusConfigChanged, "    Field Instrument Reports Configuration Changed.\n"},
    {kStatusColdStart, "    Field Instrument Reports Cold Start.\n"},
    {kStatusCurrentFixed, "    Field Instrument Reports Output Current Fixed.\n"},
    {kStatusOutputSaturated, "    Field Instrument Reports Analog Output Saturated.\n"},
    {kStatusNonPrimaryOutOfLimits,
     "    Field Instrument Reports Non-Primary\n     Variable Out of Limits.\n"},
    {kStatusPrimaryOutOfLimits,
     "    Field Instrument Reports Primary\n     Variable Out of Limits.\n"},
};

std::string ConditionText(uint8_t deviceStatus) {
  std::string text = "\n\n";
  if (deviceStatus == 0) text += "    Field Instrument Reports it is OK.\n";
  for (const ConditionLine& line : kConditionLines) {
    if (deviceStatus & line.bit) text += line.text;
  }
  return text + "\n\n                Hit any key to resume\n\n";
}

// What came of one read of the three.
enum class Read { kDone, kFailed, kKeyPressed };

// One read of the three: success is a reply with exactly `count` data
// bytes; anything else (another length, no reply) shows the command-failure
// screen. A non-zero response code is explained either way; an error's
// data are not taken, even when there are `count` of them, so its fields
// read "Not Available". An exchange that a waiting key stopped shows
// nothing here: the instrument is not to blame for it.
Read ReadOne(MasterContext& context, uint8_t command, uint8_t* reply, uint8_t count,
             uint8_t& errors) {
  const ExchangeResult result = RunCommand(context, command, nullptr, 0, reply, count);
  if (result.KeyWaiting()) return Read::kKeyPressed;
  const bool whole = result.RepliedWith(count);
  if (!whole) ReportCommandFailure(context, command);
  if (context.session.responseCode != 0) ReportResponseCode(context, command);
  errors |= context.session.responseCode;
  return whole && ReplyCarriesData(context.session.responseCode) ? Read::kDone : Read::kFailed;
}

void ShowProperties(MasterContext& context, const Characteristics& read) {
  ui::TextUi& ui = context.ui;
  const DeviceIdentity& device = context.session.device;
  const int labels = ui.OpenWindow(1, 5, 23, 40, ui::kBorderNone, 0x4F, 0x4F);
  // The title goes in before the value window opens beside it.
  ui.WriteCentred("<< Field Instrument Property >>");
  const int values = ui.OpenWindow(1, 41, 23, 75, ui::kBorderNone, 0x1A, 0x1A);

  // The first label separator fills its window's 36 columns, so the next
  // label starts on the row below, level with its value.
  ui.WriteTo(labels, "\n  ----------------------------------");
  ui.WriteTo(values, "\n---------------------------------\n");
  auto separator = [&] {
    ui.WriteTo(labels, "  ----------------------------------");
    ui.WriteTo(values, "---------------------------------\n");
  };
  ui.WriteTo(labels, " Manufacturer\n");
  ui.PrintTo(values, " %s\n", ManufacturerName(device.manufacturerId));
  ui.WriteTo(labels, " Manufacturer's Device Type Code\n");
  ui.PrintTo(values, " %d\n", device.deviceType);
  ui.WriteTo(labels, " Final Assembly Number\n");
  ui.PrintTo(values, " %s\n", read.finalAssemblyNumber.c_str());
  separator();
  ui.WriteTo(labels, " Tag\n");
  ui.PrintTo(values, " %s\n", read.tag.c_str());
  ui.WriteTo(labels, " Descriptor\n");
  ui.PrintTo(values, " %s\n", read.descriptor.c_str());
  ui.WriteTo(labels, " Date\n");
  ui.PrintTo(values, " %s\n", read.date.c_str());
  ui.WriteTo(labels, " Message\n");
  ui.PrintTo(values, " %s\n", read.message.c_str());
  separator();
  ui.WriteTo(labels, " Software Revision Level\n");
  ui.PrintTo(values, " %d\n", device.softwareRevision);
  ui.WriteTo(labels, " Hardware Revision Level\n");
  ui.PrintTo(values, " %d\n", device.hardwareRevision);
  ui.WriteTo(labels, " Long Address (Hex)\n");
  ui.PrintTo(values, " %x  %x  %x  %x  %x \n", device.manufacturerId, device.deviceType,
             device.deviceId[0], device.deviceId[1], device.deviceId[2]);
  ui.WriteTo(labels, " Polling (short) Address (Hex)\n");
  ui.PrintTo(values, " %x\n", context.session.pollingAddress);
  ui.WriteTo(labels, " Number of Preambles Required\n");
  ui.PrintTo(values, " %d\n", device.preambleCount);
  separator();
  ui.WriteTo(labels, " Device Flags Byte (Hex)\n");
  ui.PrintTo(values, " %x\n", device.flags);

  // Written as plain console output at row 23, column 30 (counted from 1),
  // over both windows.
  ui.WriteConsole(22, 29, "Hit any key to resume");
  ui.WaitKey(ui::kWaitForever);
  ui.CloseWindow();
  ui.CloseWindow();
}

}  // namespace

void ShowCharacteristics(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  MasterSession& session = context.session;
  ui.OpenWindow(5, 18, 13, 62, ui::kBorderSingleAcrossDoubleSides, 0x1F, 0x1F);
  ui.WriteCentred("\n\nGetting Field Instrument Information...");

  Characteristics read;
  int successes = 0;
  uint8_t lastStatus = 0;  // device status of the last successful read
  uint8_t errors = 0;      // response codes of the three reads, ORed

  // A key that stops a read stops the screen: the reading window says so,
  // and nothing is shown of what was or was not read.
  auto stoppedByKey = [&ui, &context] {
    ShowNotRead(context, {"\n\nField Instrument Information", "\nnot read:"}, kResumePromptStop);
    ui.CloseWindow();
  };
  uint8_t identity[21];
  TagDescriptorDate names;
  const Read identityRead = ReadOne(context, 13, identity, sizeof identity, errors);
  if (identityRead == Read::kKeyPressed) return stoppedByKey();
  if (identityRead == Read::kDone && DecodeCommand13(identity, sizeof identity, names)) {
    read.tag = names.tag;
    read.descriptor = names.descriptor;
    read.date = DateText(names.date);
    ++successes;
    lastStatus = session.deviceStatus;
  }
  uint8_t message[kMessageBytes];
  const Read messageRead = ReadOne(context, 12, message, sizeof message, errors);
  if (messageRead == Read::kKeyPressed) return stoppedByKey();
  if (messageRead == Read::kDone && DecodeCommand12(message, sizeof message, read.message)) {
    ++successes;
    lastStatus = session.deviceStatus;
  }
  uint8_t assembly[3];
  uint32_t assemblyNumber = 0;
  const Read assemblyRead = ReadOne(context, 16, assembly, sizeof assembly, errors);
  if (assemblyRead == Read::kKeyPressed) return stoppedByKey();
  if (assemblyRead == Read::kDone && DecodeCommand16(assembly, sizeof assembly, assemblyNumber)) {
    read.finalAssemblyNumber = std::to_string(assemblyNumber);
    ++successes;
    lastStatus = session.deviceStatus;
  }
  ui.CloseWindow();

  if (successes > 0) {
    session.deviceStatus = lastStatus;
    ui.OpenWindow(1, 13, 15, 67, ui::kBorderSingleAcrossDoubleSides, 0x4F, 0x4F);
    ui.SetTitle("<<  Field Instrument Condition  >>", 0x4E);
    ui.PrintText("%s", ConditionText(lastStatus).c_str());
    ui.WaitKey(ui::kWaitForever);
    ui.CloseWindow();
  }
  if (errors != 0) {
    const ScopedWindow window(ui, 5, 20, 10, 60, ui::kBorderNone, 0x4F, 0x4F);
    ShowMessage(ui, {"\n\nPossible Error in Getting", "\nField Instrument Info."},
                kResumePromptStop, Lines::kCentred);
  }
  ShowProperties(context, read);
}

}  // namespace hart
