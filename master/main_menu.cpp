/*
 * Binds the main menu's items to the functions that carry them out and lays the menu out as a
 * table. The map from BuiltMainMenuActions goes into MainMenuTable, whose handlers call back into
 * it when an item is chosen. Those handlers hold references to the context, the map and the quit
 * flag, so all three must outlive the table.
 */
#include "master/main_menu.h"

#include <string>
#include <utility>

#include "master/actions.h"

namespace hart {

MainMenuActions BuiltMainMenuActions() {
  MainMenuActions actions;
  actions[MainMenuItem::kFlashLeds] = FlashLeds;
  actions[MainMenuItem::kSelectInstrument] = SelectInstrument;
  actions[MainMenuItem::kCharacteristics] = ShowCharacteristics;
  actions[MainMenuItem::kReadPrimaryVariable] = ReadPrimaryVariable;
  actions[MainMenuItem::kReadProcessVariables] = ReadProcessVariables;
  actions[MainMenuItem::kSelectPrimaryVariable] = RotateVariables;
  actions[MainMenuItem::kWritePvControl] = WritePvControl;
  actions[MainMenuItem::kCalibrate] = CalibrateInstrument;
  actions[MainMenuItem::kWritePollingAddress] = WritePollingAddress;
  actions[MainMenuItem::kWriteTagDescriptorDate] = WriteTagDescriptorDate;
  actions[MainMenuItem::kWriteMessage] = WriteMessage;
  actions[MainMenuItem::kResetInstrument] = ResetInstrument;
  actions[MainMenuItem::kUserCommand] = RunUserCommand;
  return actions;
}

ui::MenuTable MainMenuTable(MasterContext& context, const MainMenuActions& actions, bool& quit) {
  ui::MenuTable table{};
  table.top = 1;
  table.left = 12;
  table.bottom = 17;
  table.right = 68;
  table.borderStyle = ui::kBorderSingle;
  table.borderAttr = 0x6F;
  table.textAttr = 0x6F;
  table.onOpen = [&context] { context.ui.SetTitle("<<  Select Desired Function  >>", 0x6F); };
  // The index is at once the enum value, the label's position and the letter's offset, so enum and
  // labels must keep the same order: 0 gives 'A', 13 gives 'N' for Quit.
  for (size_t i = 0; i < kMainMenuItems; ++i) {
    const auto item = static_cast<MainMenuItem>(i);
    std::function<void()> action;
    if (item == MainMenuItem::kQuit) {
      action = [&quit] { quit = true; };
    } else if (actions[item]) {
      // Whether an entry is empty is tested while the table is built, but the entry itself is
      // looked up again when chosen. The item is captured by value because it ends with this loop
      // pass.
      action = [&context, &actions, item] { actions[item](context); };
    }
    table.items.push_back(ui::MenuTableItem{static_cast<int>(i) + 1, 2, kMainMenuLabels[i],
                                            static_cast<char>('A' + i), i == 0 ? 20 : 0, true,
                                            std::move(action)});
  }
  // Matches the 20 given to the first item alone; the others carry 0.
  table.initialTag = 20;
  table.direction = ui::MenuDirection::kVertical;
  table.barWidth = 20;
  table.labelOffset = 2;
  table.itemAttr = 0x6F;
  table.letterAttr = 0x6F;
  table.inactiveAttr = 0x6F;
  table.barAttr = 0x1F;
  return table;
}

}  // namespace hart
