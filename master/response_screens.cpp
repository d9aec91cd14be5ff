#include "master/response_screens.h"

#include <array>
#include <initializer_list>

#include "core/status_codes.h"

namespace hart {
namespace {

constexpr uint8_t kScreenAttr = 0x4F;  // white on red

// Response codes 0-127 by screen class.
constexpr std::array<ResponseClass, 128> BuildClassTable() {
  using C = ResponseClass;
  std::array<C, 128> table{};
  auto set = [&table](int first, int last, C c) {
    for (int code = first; code <= last; ++code) table[static_cast<size_t>(code)] = c;
  };
  set(0, 127, C::kUndefinedError);
  set(0, 0, C::kByteCountIncorrect);
  set(2, 2, C::kInvalidSelection);
  set(3, 3, C::kParameterTooLarge);
  set(4, 4, C::kParameterTooSmall);
  set(5, 5, C::kTooFewBytes);
  set(6, 6, C::kTransmitterSpecific);
  set(7, 7, C::kWriteProtected);
  set(8, 8, C::kWarningByCommand);
  set(9, 13, C::kErrorByCommand);
  set(14, 14, C::kWarningByCommand);
  set(15, 15, C::kErrorByCommand);
  set(16, 16, C::kAccessRestricted);
  set(24, 27, C::kUndefinedWarning);
  set(28, 28, C::kInvalidUnits);
  set(29, 29, C::kErrorByCommand);
  set(30, 31, C::kWarningByCommand);
  set(32, 32, C::kBusy);
  set(64, 64, C::kNotImplemented);
  set(65, 95, C::kErrorByCommand);
  set(96, 111, C::kUndefinedWarning);
  set(112, 127, C::kWarningByCommand);
  return table;
}

// The screens of the classes that read the same for every command: a first
// line, the class line, the command, the status byte, the key prompt.
struct PlainScreen {
  const char* first;
  const char* classLine;
  const char* commandIndent;  // before the command in hex
  const char* statusPrefix;   // before the status byte in hex; null: no status line
  const char* keyPrompt;
};

constexpr const char* kReporting = "\n\n   Field Instrument reporting";
constexpr const char* kCommandIndent = "\n       ";
constexpr const char* kStatusPrefix = "\n\n    Status1 Byte = ";
constexpr const char* kKeyPrompt = "\n\n    Hit any key to resume.";

PlainScreen PlainScreenOf(ResponseClass c) {
  using C = ResponseClass;
  auto standard = [](const char* classLine) {
    return PlainScreen{kReporting, classLine, kCommandIndent, kStatusPrefix, kKeyPrompt};
  };
  switch (c) {
    case C::kInvalidSelection:
      return standard("\n    'Invalid Selection' Error on HART CMD");
    case C::kParameterTooLarge:
      return standard("\n    'Parameter Too Large' Error on HART CMD");
    case C::kParameterTooSmall:
      return standard("\n    'Parameter Too Small' Error on HART CMD");
    case C::kTooFewBytes:
      return standard("\n    'Too Few Bytes Received' Error on HART CMD");
    case C::kWriteProtected:
      return standard("\n    it is Write Protected on HART CMD");
    case C::kAccessRestricted:
      return standard("\n    'Access Restricted' Error on HART CMD");
    case C::kUndefinedWarning:
      return PlainScreen{kReporting, "\n   Undefined Warning on HART CMD", "\n     ",
                         "\n\n   Status 1 Byte = ", "\n\n   Hit any key to resume."};
    case C::kBusy:
      return standard("\n    it is Busy on HART CMD");
    case C::kNotImplemented:
      return standard("\n    'Command Not Implemented' on HART CMD");
    case C::kInvalidUnits:
      return standard("\n    'Invalid Range Units Code' Error on HART CMD");
    case C::kByteCountIncorrect:
      return PlainScreen{"\n\n   Received Byte Count", "\n    is incorrect for HART CMD",
                         kCommandIndent, nullptr, kKeyPrompt};
    case C::kTransmitterSpecific:
      return standard("\n    'Xmitter Specific Command Error' on HART CMD");
    default:  // kUndefinedError; the by-command classes have screens of their own
      return standard("\n    Undefined Error on HART CMD");
  }
}

// Warnings and errors whose meaning depends on the command: the lines of
// each pair of command and code that has one.
struct ByCommandScreen {
  std::initializer_list<uint8_t> commands;
  uint8_t code;
  std::initializer_list<const char*> lines;
};

const ByCommandScreen kWarnings[] = {
    {{3}, 8, {"\n\n   Field Instrument warning", "\n    of Update Failure"}},
    {{34}, 8, {"\n\n   Field Instrument warning of", "\n    Set to Nearest Possible Value"}},
    {{35, 36}, 14, {"\n\n   Field Instrument warning", "\n    of Span Too Small"}},
    {{37},
     14,
     {"\n\n   Field Instrument warning", "\n    of New Lower Range Value",
      "\n    Pushed Upper Range Value", "\n    Over Sensor Limit"}},
};

const ByCommandScreen kErrors[] = {
    {{35}, 9, {"\n    Error 9 -- ", "\n    Lower Range Value Too High"}},
    {{35}, 10, {"\n    Error 10 -- ", "\n    Lower Range Value Too Low"}},
    {{35}, 11, {"\n    Error 11 -- ", "\n    Upper Range Value Too High"}},
    {{35}, 12, {"\n    Error 12 -- ", "\n    Upper Range Value Too Low"}},
    {{35}, 13, {"\n    Error 13 -- ", "\n    Upper and Lower Range Values", "\n    Out of Limits"}},
    {{36, 37}, 9, {"\n    Error 9 -- ", "\n    Applied Process Too High"}},
    {{36, 37}, 10, {"\n    Error 10 -- ", "\n    Applied Process Too Low"}},
    {{40}, 11, {"\n    Error 11 -- ", "\n    It is in Multidrop Mode"}},
    {{45, 46}, 9, {"\n    Error 9 -- ", "\n    Not in Proper Current Mode"}},
    {{45, 46}, 11, {"\n    Error 11 -- ", "\n    In Multidrop Mode"}},
};

template <size_t N>
const ByCommandScreen* FindByCommand(const ByCommandScreen (&screens)[N], uint8_t command,
                                     uint8_t code) {
  for (const ByCommandScreen& screen : screens) {
    if (screen.code != code) continue;
    for (uint8_t c : screen.commands) {
      if (c == command) return &screen;
    }
  }
  return nullptr;
}

void OpenScreen(ui::TextUi& ui) {
  ui.OpenWindow(2, 15, 15, 65, ui::kBorderSingleAcrossDoubleSides, kScreenAttr, kScreenAttr);
}

void WriteLines(ui::TextUi& ui, std::initializer_list<const char*> lines) {
  for (const char* line : lines) ui.WriteText(line);
}

// Every screen ends the same way: a key, and the window is gone.
void WaitAndClose(ui::TextUi& ui) {
  ui.WaitKey(ui::kWaitForever);
  ui.CloseWindow();
}

}  // namespace

const std::array<ResponseClass, 128> ResponseClassTable = BuildClassTable();

void ReportCommandFailure(MasterContext& context, uint8_t command) {
  ui::TextUi& ui = context.ui;
  OpenScreen(ui);
  ui.PrintText("\n\n    Error -- HART CMD %d\n", command);
  WriteLines(ui, {"\n    failed.  Field Instrument", "\n    transmission corrupt or missing.",
                  kKeyPrompt});
  WaitAndClose(ui);
}

void ReportResponseCode(MasterContext& context, uint8_t command) {
  ui::TextUi& ui = context.ui;
  const uint8_t r = context.session.responseCode;
  OpenScreen(ui);
  if (r & kCommunicationErrorBit) {
    // Bits 0-6 are then the instrument's communication error flags; they are
    // shown as the byte, not decoded.
    WriteLines(ui, {"\n\n    Field Instrument reporting", "\n   Communication Error on HART CMD"});
    ui.PrintText("\n\n       %x (hex)", command);
    ui.PrintText("\n\n    Status1 Byte = %x (hex)", r);
    ui.WriteText(kKeyPrompt);
    WaitAndClose(ui);
    return;
  }
  const ResponseClass c = ResponseClassTable[r & 0x7F];
  if (c == ResponseClass::kWarningByCommand || c == ResponseClass::kErrorByCommand) {
    const bool warning = c == ResponseClass::kWarningByCommand;
    const ByCommandScreen* screen =
        warning ? FindByCommand(kWarnings, command, r) : FindByCommand(kErrors, command, r);
    if (screen == nullptr) {
      ReportUnexpectedCode(context, command);
      return;
    }
    if (!warning) ui.WriteText("\n\n   Field Instrument reports");
    WriteLines(ui, screen->lines);
    ui.PrintText("%s%x (hex)", kStatusPrefix, r);
    ui.WriteText(kKeyPrompt);
    WaitAndClose(ui);
    return;
  }
  const PlainScreen screen = PlainScreenOf(c);
  WriteLines(ui, {screen.first, screen.classLine});
  ui.PrintText("%s%x (hex)", screen.commandIndent, command);
  if (screen.statusPrefix != nullptr) ui.PrintText("%s%x (hex)", screen.statusPrefix, r);
  ui.WriteText(screen.keyPrompt);
  WaitAndClose(ui);
}

void ReportUnexpectedCode(MasterContext& context, uint8_t command) {
  ui::TextUi& ui = context.ui;
  WriteLines(ui, {"\n\n    Field Instrument reporting", "\n    a warning or error that is not",
                  "\n    valid for HART CMD"});
  ui.PrintText("\n    %x (hex)", command);
  ui.PrintText("\n\n    Status1 Byte  %x (hex)", context.session.responseCode);
  ui.WriteText(kKeyPrompt);
  WaitAndClose(ui);
}

}  // namespace hart
