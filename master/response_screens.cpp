#include "master/response_screens.h"

#include <initializer_list>

#include "core/frame.h"
#include "core/status_codes.h"

namespace hart {
namespace {

constexpr uint8_t kScreenAttr = 0x4F;  // white on red

// The screens of the classes that read the same for every command: a first
// line, the class line (the class's words, ResponseClassWords), the command,
// the status byte, the key prompt.
struct PlainScreen {
  const char* first;
  const char* commandIndent;  // before the command in hex
  const char* statusPrefix;   // before the status byte in hex; null: no status line
  const char* keyPrompt;
};

constexpr const char* kReporting = "\n\n   Field Instrument reporting";
constexpr const char* kCommandIndent = "\n       ";
constexpr const char* kStatusPrefix = "\n\n    Status1 Byte = ";
constexpr const char* kKeyPrompt = "\n\n    Hit any key to resume.";

PlainScreen PlainScreenOf(ResponseClass c) {
  switch (c) {
    case ResponseClass::kUndefinedWarning:
      return PlainScreen{kReporting, "\n     ",
                         "\n\n   Status 1 Byte = ", "\n\n   Hit any key to resume."};
    case ResponseClass::kByteCountIncorrect:
      return PlainScreen{"\n\n   Received Byte Count", kCommandIndent, nullptr, kKeyPrompt};
    default:
      return PlainScreen{kReporting, kCommandIndent, kStatusPrefix, kKeyPrompt};
  }
}

// How a plain class's line puts its words: what comes before and after.
struct ClassLine {
  const char* before;
  const char* after;
};
ClassLine ClassLineOf(ResponseClass c) {
  using C = ResponseClass;
  switch (c) {
    case C::kWriteProtected:
    case C::kBusy:
      return {"\n    it is ", " on HART CMD"};
    case C::kNotImplemented:
    case C::kTransmitterSpecific:
      return {"\n    '", "' on HART CMD"};
    case C::kUndefinedWarning:
      return {"\n   ", " on HART CMD"};
    case C::kUndefinedError:
      return {"\n    ", " on HART CMD"};
    default:
      return {"\n    '", "' Error on HART CMD"};
  }
}

void OpenScreen(ui::TextUi& ui) {
  ui.OpenWindow(2, 15, 15, 65, ui::kBorderSingleAcrossDoubleSides, kScreenAttr, kScreenAttr);
}

void WriteLines(ui::TextUi& ui, std::initializer_list<const char*> lines) {
  for (const char* line : lines) ui.WriteText(line);
}

// A meaning's lines, each on a row of its own: the first after `firstBreak`,
// the others after "\n    ".
void WriteMeaning(ui::TextUi& ui, const CommandMeaning& meaning, const char* firstBreak) {
  const char* lineBreak = firstBreak;
  for (const char* line : meaning.lines) {
    ui.PrintText("%s%s", lineBreak, line);
    lineBreak = "\n    ";
  }
}

// Every screen ends the same way: a key, and the window is gone.
void WaitAndClose(ui::TextUi& ui) {
  ui.WaitKey(ui::kWaitForever);
  ui.CloseWindow();
}

// The screen of a warning or an error whose meaning depends on the command.
// False when the pair has no meaning (nothing is written then).
bool ShowByCommand(ui::TextUi& ui, ResponseClass c, uint8_t command, uint8_t r) {
  if (c == ResponseClass::kWarningByCommand) {
    const CommandMeaning* meaning = FindWarningMeaning(command, r);
    if (meaning == nullptr) return false;
    WriteMeaning(ui, *meaning, "\n\n   ");
  } else {
    const CommandMeaning* meaning = FindErrorMeaning(command, r);
    if (meaning == nullptr) return false;
    ui.WriteText("\n\n   Field Instrument reports");
    ui.PrintText("\n    Error %d -- ", r);
    WriteMeaning(ui, *meaning, "\n    ");
  }
  ui.PrintText("%s%x (hex)", kStatusPrefix, r);
  ui.WriteText(kKeyPrompt);
  return true;
}

}  // namespace

void ReportCommandFailure(MasterContext& context, uint8_t command) {
  ui::TextUi& ui = context.ui;
  OpenScreen(ui);
  ui.PrintText("\n\n    Error -- HART CMD %d\n", command);
  WriteLines(ui, {"\n    failed.  Field Instrument", "\n    transmission corrupt or missing.",
                  kKeyPrompt});
  WaitAndClose(ui);
}

void ReportStillFixed(MasterContext& context) {
  ui::TextUi& ui = context.ui;
  OpenScreen(ui);
  WriteLines(ui, {"\n\n    Field Instrument may still be", "\n    at a fixed current: no reply to",
                  "\n    the exit from fixed current mode", "\n    (HART CMD 40)."});
  ui.PrintText("\n\n    Polling Address %d", context.session.pollingAddress);
  ui.PrintText("\n    Long Address %s", LongAddressText(context.session.device).c_str());
  ui.WriteText(kKeyPrompt);
  WaitAndClose(ui);
}

void ReportResponseCode(MasterContext& context, uint8_t command) {
  ui::TextUi& ui = context.ui;
  const uint8_t r = context.session.responseCode;
  OpenScreen(ui);
  if (KindOf(r) == ResponseKind::kCommunicationError) {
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
    if (!ShowByCommand(ui, c, command, r)) {
      ReportUnexpectedCode(context, command);
      return;
    }
    WaitAndClose(ui);
    return;
  }
  const PlainScreen screen = PlainScreenOf(c);
  ui.WriteText(screen.first);
  if (c == ResponseClass::kByteCountIncorrect) {
    ui.WriteText("\n    is incorrect for HART CMD");
  } else {
    const ClassLine line = ClassLineOf(c);
    ui.PrintText("%s%s%s", line.before, ResponseClassWords(c), line.after);
  }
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
