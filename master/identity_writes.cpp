// "Write New Polling Address" (command 6), "Write Tag, Descriptor, Date to
// Field Instrument" (command 18) and "Write Message to Field Instrument"
// (command 17): what identifies the instrument on the loop and in the plant.
//
// Texts are typed in entry fields that upper-case letters (packed ASCII has
// no lower case), padded with blanks to their field and packed; the date is
// typed as day, month and a four-digit year, or "S" for the computer's date.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "master/actions.h"
#include "master/response_screens.h"
#include "master/screen_kit.h"

namespace hart {
namespace {

constexpr uint32_t kPauseBeforeFailureMs = 1000;
constexpr uint8_t kHighestPollingAddress = 15;

// Asks for a text of up to `size` characters: the window is cleared, the two
// centred lines and the indentation before the field are written, the field
// runs with `picture`. The answer is padded with blanks to `size` and packed
// into `packed` (size * 6 / 8 bytes). Returns false on Esc.
bool PromptPackedText(ui::TextUi& ui, const char* ask, const char* limit, const char* indent,
                      const char* picture, size_t size, uint8_t* packed) {
  ui.ClearWindow();
  ui.WriteCentred(ask);
  ui.WriteCentred(limit);
  ui.WriteText(indent);
  std::string text;
  if (ui.EntryField(text, picture) != 0) return false;
  text.resize(size, ' ');
  PackAscii(text.data(), size, packed);
  return true;
}

DeviceDate DateOf(int day, int month, int year) {
  return DeviceDate{static_cast<uint8_t>(day), static_cast<uint8_t>(month),
                    static_cast<uint8_t>((year - kDateYearBase) & 0xFF)};
}

// A day and a month that a calendar has, and a year the date's year byte
// holds (1900 to 2155): nothing else is written to an instrument.
bool IsPossibleDate(int day, int month, int year) {
  constexpr int kLastYear = kDateYearBase + 0xFF;
  return day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= kDateYearBase &&
         year <= kLastYear;
}

// The date as D D , M M , Y Y Y Y (the commas are the field's own), or S for
// the computer's date. An answer that is neither S nor all eight digits
// holds no month or year, and one that is no possible date would write a
// wrong one: both are refused and the date asked again. Returns false on
// Esc.
bool PromptDate(MasterContext& context, DeviceDate& date) {
  ui::TextUi& ui = context.ui;
  constexpr size_t kDateDigits = 8;
  for (;;) {
    ui.ClearWindow();
    ui.WriteCentred("\n\nEnter the date as 3 numbers:");
    ui.WriteCentred("\nDay, Month, Year or enter just 'S'");
    ui.WriteCentred("\nto use system's date");
    ui.WriteText("\n\n                ");
    std::string answer;
    if (ui.EntryField(answer, "!U!!-R!< 0123Ss>!R!#','< 01>#','<12>###") != 0) return false;
    if (!answer.empty() && answer[0] == 'S') {
      const CalendarDate today = context.today();
      date = DateOf(today.day, today.month, today.year);
      return true;
    }
    if (answer.size() == kDateDigits) {
      const std::string_view typed = answer;
      const int day = TypedNumber(typed.substr(0, 2)).value_or(0);
      const int month = TypedNumber(typed.substr(2, 2)).value_or(0);
      const int year = TypedNumber(typed.substr(4, 4)).value_or(0);
      if (IsPossibleDate(day, month, year)) {
        date = DateOf(day, month, year);
        return true;
      }
    }
    ui.ErrorPopup("  Bad Date  ");
  }
}

// The polling address typed at the prompt, 0 to 15 (nothing typed reads as
// 0); anything above is refused with the "  Bad Number  " box and asked
// again. Returns false on Esc.
bool PromptPollingAddress(MasterContext& context, uint8_t& address) {
  ui::TextUi& ui = context.ui;
  for (;;) {
    ui.ClearWindow();
    ui.PrintText("\n\n    Address is now %d\n\n", context.session.pollingAddress);
    std::string answer;
    if (ui.EntryField(answer, "'    New Address (0 - 15): '!R!#!R!# ") != 0) return false;
    const int typed = TypedNumber(answer).value_or(0);
    if (typed <= kHighestPollingAddress) {
      address = static_cast<uint8_t>(typed);
      return true;
    }
    ui.ErrorPopup("  Bad Number  ");
  }
}

}  // namespace

void WritePollingAddress(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  MasterSession& session = context.session;
  const ScopedWindow prompt(ui, 5, 15, 12, 50, ui::kBorderSingleAcrossDoubleSides, 0x1F, 0x1F);
  uint8_t address = 0;
  if (!PromptPollingAddress(context, address)) return;
  uint8_t reply[1];
  const ExchangeResult result = RunCommand(context, 6, &address, 1, reply, sizeof reply);
  // Command 6 echoes the address; whatever the reply carries, it was heard.
  const ReplyVerdict verdict =
      JudgeReply(context, 6, result, Between(0, UINT8_MAX), kPauseBeforeFailureMs);
  if (verdict == ReplyVerdict::kNoReply) return;
  const ScopedWindow outcome(ui, 5, 20, 15, 60, ui::kBorderSingleAcrossDoubleSides, 0x0F, 0x0F);
  if (verdict == ReplyVerdict::kNotSent) {
    // Nothing is known of the instrument's address: keep the selection (its
    // long address still reaches it) and say so.
    ShowNotConfirmed(context, "\n\nPolling Address", kResumePrompt);
    return;
  }
  if (session.responseCode != 0) {
    ReportResponseCode(context, 6);
    ui.WriteText("\n\n    Polling Address may");
    ui.WriteText("\n    not have been changed.");
  } else {
    ui.WriteText("\n\n   Polling Address Changed");
    ui.PrintText("\n\n   From %d To %d", session.pollingAddress, address);
  }
  ui.WriteCentred(kResumePrompt);
  ui.WaitKey(ui::kWaitForever);
  // The instrument may answer at another address now: the next action
  // searches again, and that search sets the polling address.
  session.instrumentSelected = 0;
}

void WriteTagDescriptorDate(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  const ScopedWindow window(ui, 5, 12, 14, 68, ui::kBorderSingleAcrossDoubleSides, 0x6F, 0x6F);
  // Tag, descriptor and date, back to back as command 18 carries them.
  uint8_t request[kTagBytes + kDescriptorBytes + 3];
  uint8_t* const tag = request;
  uint8_t* const descriptor = request + kTagBytes;
  uint8_t* const date = descriptor + kDescriptorBytes;
  DeviceDate typedDate{};
  const bool entered = PromptPackedText(ui, "\n\nEnter Tag to Store in Field",
                                        "\nInstrument (up to 8 characters):", "\n\n              ",
                                        "!-U!********", kTagChars, tag) &&
                       PromptPackedText(ui, "\n\nEnter Descriptor to Store in Field",
                                        "\nInstrument (up to 16 characters):", "\n\n              ",
                                        "!-U!****************", kDescriptorChars, descriptor) &&
                       PromptDate(context, typedDate);
  if (entered) {
    date[0] = typedDate.day;
    date[1] = typedDate.month;
    date[2] = typedDate.year;
    uint8_t reply[sizeof request];
    const ExchangeResult result =
        RunCommand(context, 18, request, sizeof request, reply, sizeof reply);
    // The reply echoes exactly what was written.
    FinishWrite(context, 18, result, Exactly(sizeof reply),
                {"\n\nTag, Descriptor, Date",
                 {"\n\nTag, Descriptor, Date", "\nmay not have been written."},
                 {"\n\nTag, Descriptor, Date Written"},
                 kResumePrompt},
                kPauseBeforeFailureMs);
  }
}

void WriteMessage(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  const ScopedWindow window(ui, 5, 12, 18, 68, ui::kBorderSingleAcrossDoubleSides, 0x6F, 0x6F);
  uint8_t request[kMessageBytes];
  if (PromptPackedText(ui, "\n\nEnter Message to Store in Field",
                       "\nInstrument (up to 32 characters):", "\n\n       ",
                       "!U!????????????????????????????????", kMessageChars, request)) {
    uint8_t reply[kMessageBytes];
    const ExchangeResult result =
        RunCommand(context, 17, request, sizeof request, reply, sizeof reply);
    FinishWrite(context, 17, result, Exactly(sizeof reply),
                {"\n\nMessage",
                 {"\n\nMessage may not", "\nhave been written."},
                 {"\n\nMessage Written"},
                 kResumePrompt},
                kPauseBeforeFailureMs);
  }
}

}  // namespace hart
