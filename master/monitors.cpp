// "Read Primary Variable" and "Read Process Variables": the selected
// instrument's live values (command 3) redrawn after every reply until q.
// The two share their windows' layout and the reading of command 3.
#include <cstdint>

#include "core/replies.h"
#include "core/status_codes.h"
#include "core/tables.h"
#include "master/actions.h"
#include "master/response_screens.h"
#include "master/screen_kit.h"

namespace hart {
namespace {

constexpr uint8_t kCommand3Room = 24;
constexpr uint32_t kRowPauseMs = 20;
constexpr uint32_t kAfterCodeMs = 1000;
constexpr uint32_t kProcessPassMs = 1000;

// The monitor's four windows, opened as both screens lay them out; the
// value and unit windows stand beside the frame's labels, one row each.
struct Monitor {
  int frame;
  int values;
  int units;
};

Monitor OpenMonitor(ui::TextUi& ui, const char* title, int valueRows, const char* labels) {
  ui.OpenWindow(1, 20, 3, 60, ui::kBorderSingleAcrossDoubleSides | ui::kCentreHorizontally, 0x0F,
                0x0F);
  ui.WriteCentred("  Hit 'q' key to exit function");
  Monitor m{};
  m.frame = ui.OpenWindow(5, 10, 16, 67, ui::kBorderSingleAcrossDoubleSides, 0x1F, 0x1F);
  ui.SetTitle(title, 0x1F);
  ui.WriteText("\n                              VALUE       UNITS\n");
  ui.WriteText("\n  1st (primary) variable");
  ui.WriteText(labels);
  ui.WriteText("\n  primary var current");
  m.values = ui.OpenWindow(9, 40, 8 + valueRows, 52, ui::kBorderNone, 0x1A, 0x1A);
  m.units = ui.OpenWindow(9, 53, 8 + valueRows, 64, ui::kBorderNone, 0x1A, 0x1A);
  return m;
}

void CloseMonitor(ui::TextUi& ui) {
  for (int i = 0; i < 4; ++i) ui.CloseWindow();  // units, values, frame, hint
}

// One command 3 read. True when there are values to draw, false when this
// pass draws nothing (a key is waiting, or the reply failed and was
// reported). A reply whose response code is an error or a communication
// error carries no values, whatever data it holds: it is explained and
// nothing is drawn, as for a reply of the wrong length.
bool ReadVariables(MasterContext& context, DynamicVariables& variables) {
  uint8_t data[kCommand3Room];
  const ExchangeResult result = RunCommand(context, 3, nullptr, 0, data, sizeof data);
  // A key stopped the exchange or came during it: the loop reads it.
  if (context.ui.KeyWaiting()) return false;
  if (result.NoReply()) {
    ReportCommandFailure(context, 3);
    return false;
  }
  if (!ReplyCarriesData(context.session.responseCode) ||
      !DecodeCommand3(data, result.DataCount(), variables)) {
    ReportResponseCode(context, 3);
    return false;
  }
  return true;
}

void PrintCurrent(ui::TextUi& ui, const Monitor& m, const DynamicVariables& variables) {
  ui.Delay(kRowPauseMs);
  ui.PrintTo(m.values, "%8.4g\n", static_cast<double>(variables.loopCurrentMa));
  ui.PrintTo(m.units, "mA\n");
}

void PrintVariable(ui::TextUi& ui, const Monitor& m, const DynamicVariables& variables, int i) {
  ui.Delay(kRowPauseMs);
  ui.PrintTo(m.values, "%8.4g\n", static_cast<double>(variables.variable[i].value));
  ui.PrintTo(m.units, "%s\n", UnitLabel(variables.variable[i].units));
}

// A pass of "Read Primary Variable": back to back, the primary variable and
// the current only.
void PrimaryPass(MasterContext& context, const Monitor& m) {
  ui::TextUi& ui = context.ui;
  DynamicVariables variables;
  if (!ReadVariables(context, variables)) return;
  if (context.session.responseCode != 0) {
    ReportResponseCode(context, 3);
    ui.Delay(kAfterCodeMs);
  }
  ui.ClearWindow(m.values);
  ui.ClearWindow(m.units);
  PrintVariable(ui, m, variables, 0);
  PrintCurrent(ui, m, variables);
}

// A pass of "Read Process Variables": every variable, " None" for those the
// instrument does not have, and at least a second between passes.
void ProcessPass(MasterContext& context, const Monitor& m) {
  ui::TextUi& ui = context.ui;
  DynamicVariables variables;
  if (!ReadVariables(context, variables)) return;
  if (context.session.responseCode != 0) ReportResponseCode(context, 3);
  ui.Delay(kProcessPassMs);
  ui.ClearWindow(m.values);
  ui.ClearWindow(m.units);
  for (int i = 0; i < variables.count; ++i) PrintVariable(ui, m, variables, i);
  for (int i = variables.count; i < kMaxDynamicVariables; ++i) {
    ui.Delay(kRowPauseMs);
    ui.WriteTo(m.values, " None\n");
    ui.WriteTo(m.units, "\n");
  }
  PrintCurrent(ui, m, variables);
}

}  // namespace

void ReadPrimaryVariable(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  ui.OpenWindow(10, 20, 15, 60, ui::kBorderSingleAcrossDoubleSides | ui::kCentreHorizontally, 0x1F,
                0x1F);
  ui.WriteCentred("\nGetting Range Info ...");
  uint8_t range[17];
  const ExchangeResult result = RunCommand(context, 15, nullptr, 0, range, sizeof range);
  if (result.KeyWaiting()) {
    // Not the instrument's doing: said in this window, and the monitor is
    // not opened.
    ShowNotRead(context, {"\nRange Info not read:"}, "\nHit any key to resume.");
    ui.CloseWindow();
    return;
  }
  if (result.NoReply()) {
    ReportCommandFailure(context, 15);
    ui.CloseWindow();
    return;
  }
  // Another length ends it here, and so does an error: its data are no
  // range.
  if (!result.RepliedWith(sizeof range) || !ReplyCarriesData(context.session.responseCode)) {
    ReportResponseCode(context, 15);
    ui.CloseWindow();
    return;
  }
  if (context.session.responseCode != 0) ReportResponseCode(context, 15);
  ui.CloseWindow();
  OutputInformation output;
  DecodeCommand15(range, sizeof range, output);
  const float upper = output.upperRange;
  const float lower = output.lowerRange;

  const Monitor m = OpenMonitor(ui, "<<  Primary Variable  >>", 4, "");
  // The range line goes under the labels of the frame.
  ui.PrintTo(m.frame, "\n\n\n\n    LOWER RANGE: %8.4g     UPPER RANGE: %8.4g",
             static_cast<double>(lower), static_cast<double>(upper));
  RepeatUntilKey(context, 'q', [&] { PrimaryPass(context, m); });
  CloseMonitor(ui);
}

void ReadProcessVariables(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  const Monitor m = OpenMonitor(ui, "<<  Process Variables  >>", 6,
                                "\n  2nd variable\n  3rd variable\n  4th variable");
  RepeatUntilKey(context, 'q', [&] { ProcessPass(context, m); });
  CloseMonitor(ui);
}

}  // namespace hart
