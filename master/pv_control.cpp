// "Write Primary Variable Control (range, damping)": four settings of the
// primary variable, each one HART write — the range values with their units
// (command 35), the units the instrument reports the primary variable in
// (command 44), the damping time constant (command 34) and the transfer
// function (command 47) — and the paged list of engineering units the first
// two choose from.
#include <cstdint>
#include <initializer_list>

#include "core/encoding.h"
#include "core/tables.h"
#include "master/actions.h"
#include "master/screen_kit.h"

namespace hart {
namespace {

constexpr uint8_t kMenuAttr = 0x1F;
constexpr uint8_t kExplanationAttr = 0x0F;
constexpr uint8_t kUnitListAttr = 0x4F;
constexpr uint8_t kChosenUnitAttr = 0x2F;
constexpr uint8_t kMenuItemAttr = 0x0F;
constexpr uint8_t kMenuBarAttr = 0x31;
constexpr uint32_t kChosenUnitMs = 1000;
constexpr uint32_t kBeforeDampingMs = 1000;

// The list offers units codes 0-199, twenty to a page; the last page's
// twenty-first item leads back to the first page.
constexpr int kUnitsPerPage = 20;
constexpr int kUnitsOffered = 200;
// ChooseUnit's results besides a units code.
constexpr int kStartAgain = 200;
constexpr int kUnitCancelled = -1;

enum Change { kRangeValues = 1, kDisplayUnits = 2, kDamping = 3, kTransferFunction = 4, kQuit = 5 };

// The window each change explains itself in, at the right of the screen,
// open for the whole change.
class Explanation : public ScopedWindow {
 public:
  Explanation(ui::TextUi& ui, std::initializer_list<const char*> lines)
      : ScopedWindow(ui, 2, 30, 17, 70, ui::kBorderSingleAcrossDoubleSides, kExplanationAttr,
                     kExplanationAttr) {
    for (const char* line : lines) ui.WriteText(line);
  }
};

// One page after another of the units list, in the list window the caller
// opened, from the page at `first`. Returns the chosen code, kStartAgain
// for "START AGAIN" (the caller begins again at the first page), or
// kUnitCancelled on Esc.
int ChooseUnit(ui::TextUi& ui, int first) {
  for (;;) {
    ui.ClearWindow();
    // The first unit's tag is 0, which is also what Esc gives back: an item
    // notes that it was chosen.
    bool chosen = false;
    auto note = [&chosen] { chosen = true; };
    ui.MenuBegin(kUnitsPerPage + 1);
    for (int j = 0; j < kUnitsPerPage; ++j) {
      ui.MenuItem(j, 0, UnitLabel(static_cast<uint8_t>(first + j)), 'A', j, true, note);
    }
    const bool lastPage = first + kUnitsPerPage == kUnitsOffered;
    ui.MenuItem(kUnitsPerPage, 0, lastPage ? "START AGAIN" : "MORE UNITS", 'A', kUnitsPerPage, true,
                note);
    ui.MenuEnd(0, ui::MenuDirection::kVertical, 25, 1, kUnitListAttr, kUnitListAttr, kUnitListAttr,
               kMenuBarAttr);
    const int tag = ui.MenuRun();
    if (!chosen) return kUnitCancelled;
    if (tag < kUnitsPerPage) return first + tag;
    if (lastPage) return kStartAgain;
    first += kUnitsPerPage;
  }
}

// The units choice of the first two changes, in the explanation window
// that asks for them: how to use the list, the list beside it, and the
// chosen label shown for a second. Returns false on Esc.
bool PickUnits(MasterContext& context, uint8_t& units) {
  ui::TextUi& ui = context.ui;
  for (const char* line : {"\n\n    Select Units From Table", "\n    at Left.  If you don't see",
                           "\n    the units you want, select", "\n    'MORE UNITS' for the next",
                           "\n    list of units."}) {
    ui.WriteText(line);
  }
  int code = kStartAgain;
  {
    const ScopedWindow list(ui, 1, 1, 23, 20, ui::kBorderSingleAcrossDoubleSides, kUnitListAttr,
                            kUnitListAttr);
    while (code == kStartAgain) code = ChooseUnit(ui, 0);
  }
  if (code == kUnitCancelled) return false;
  units = static_cast<uint8_t>(code);
  const ScopedWindow chosen(ui, 2, 2, 6, 25, ui::kBorderSingleAcrossDoubleSides, kChosenUnitAttr,
                            kChosenUnitAttr);
  ui.PrintText("\n  %s", UnitLabel(units));
  ui.Delay(kChosenUnitMs);
  return true;
}

// A number typed in the explanation window under `prompt`; the window is
// cleared first and written again when a line without a number is refused.
bool AskNumber(MasterContext& context, std::initializer_list<const char*> prompt, float& value) {
  return PromptNumber(
      context,
      [&context, prompt] {
        context.ui.ClearWindow();
        for (const char* line : prompt) context.ui.WriteText(line);
      },
      value);
}

// Sends one write and tells in the explanation window what came of it; the
// instrument echoes the written data, so its reply holds as many data bytes
// as the request.
void SendWrite(MasterContext& context, uint8_t command, const uint8_t* request, uint8_t length,
               const WriteWords& words) {
  uint8_t reply[9];
  const ExchangeResult result = RunCommand(context, command, request, length, reply, length);
  FinishWrite(context, command, result, Exactly(length), words);
}

void ChangeRangeValues(MasterContext& context) {
  const Explanation explanation(
      context.ui, {"\n\n    What are the units you want", "\n    For the Range Value entries?"});
  uint8_t units = 0;
  if (!PickUnits(context, units)) return;
  float upper = 0, lower = 0;
  if (!AskNumber(context, {"\n\n    Enter Upper Range Value:", "\n\n         "}, upper) ||
      !AskNumber(context, {"\n\n   Enter Lower Range Value:", "\n\n        "}, lower)) {
    return;
  }
  uint8_t request[9];
  request[0] = units;
  FloatToWire(upper, request + 1);
  FloatToWire(lower, request + 5);
  SendWrite(context, 35, request, sizeof request,
            {"\n\nNew Range Values",
             {"\n\nNew Range Values", "\nmay not have been written"},
             {"\n\nNew Range Values Written"}});
}

void ChangeDisplayUnits(MasterContext& context) {
  const Explanation explanation(
      context.ui, {"\n\n    What are the units you want", "\n    For the Primary Variable?",
                   "\n    (These are the units that", "\n    the Field Instrument will send",
                   "\n    along with the Primary Variable", "\n    value)."});
  uint8_t units = 0;
  if (!PickUnits(context, units)) return;
  SendWrite(context, 44, &units, 1,
            {"\n\nNew Units",
             {"\n\nNew Units may", "\nnot have been written."},
             {"\n\nNew Units Written"}});
}

void ChangeDamping(MasterContext& context) {
  const Explanation explanation(context.ui, {});
  float seconds = 0;
  if (!AskNumber(context,
                 {"\n\n    Enter the Time Constant (in", "\n    Seconds) to use for the New",
                  "\n    Damping Value.", "\n\n          : "},
                 seconds)) {
    return;
  }
  uint8_t request[4];
  FloatToWire(seconds, request);
  context.ui.Delay(kBeforeDampingMs);
  SendWrite(context, 34, request, sizeof request,
            {"\n\nNew Damping",
             {"\n\nNew Damping may", "\nnot have been written."},
             {"\n\nNew Damping Written"}});
}

void ChangeTransferFunction(MasterContext& context) {
  ui::TextUi& ui = context.ui;
  const Explanation explanation(ui, {});
  ui.WriteCentred("\n<<  Select Primary Variable  >>");
  ui.WriteCentred("\n<<  Transfer Function  >>");
  ui.MenuBegin(2);
  ui.MenuItem(3, 5, "LINEAR", 'A', 1, true);
  ui.MenuItem(4, 5, "SQR ROOT", 'B', 2, true);
  ui.MenuEnd(1, ui::MenuDirection::kVertical, 20, 1, kMenuItemAttr, kMenuItemAttr, kMenuItemAttr,
             kMenuBarAttr);
  const int tag = ui.MenuRun();
  if (tag != 1 && tag != 2) return;
  const uint8_t function = static_cast<uint8_t>(tag - 1);  // 0 linear, 1 square root
  SendWrite(context, 47, &function, 1,
            {"\n\nNew Transfer Function",
             {"\n\nNew Transfer Function", "\nmay not have been written."},
             {"\n\nNew Transfer Function", "\nWritten"}});
}

}  // namespace

void WritePvControl(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  const ScopedWindow menu(ui, 5, 10, 15, 70, ui::kBorderSingleAcrossDoubleSides, kMenuAttr,
                          kMenuAttr);
  for (;;) {
    switch (ChooseSubFunction(ui, "<< Select Desired Change for Primary Variable >>",
                              {"Enter New Range Values", "Enter New Display Units",
                               "Enter New Damping Value", "Enter New Transfer Function", "Quit"})) {
      case kRangeValues:
        ChangeRangeValues(context);
        break;
      case kDisplayUnits:
        ChangeDisplayUnits(context);
        break;
      case kDamping:
        ChangeDamping(context);
        break;
      case kTransferFunction:
        ChangeTransferFunction(context);
        break;
      default:  // "Quit", and Esc
        return;
    }
  }
}

}  // namespace hart
