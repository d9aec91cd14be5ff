// Bar menus: items at rows and columns of a window, a bar moved by the
// arrow keys, quick-select letters.
#include <algorithm>

#include "ui/text_ui.h"
#include "ui/text_ui_impl.h"

namespace hart::ui {

using namespace kit;  // the kit's inner types
namespace {

// The cells an item covers: where the bar lies over it.
struct Span {
  int col;
  int width;
};

// Without a bar width the span is just the label: column 5, offset 1 and a 4-letter label give
// column 6, width 4. With one, it starts at the item's column and grows to hold the label: width
// 10 stays 10, but width 3 becomes 1 + 4 = 5.
Span SpanOf(const MenuShape& shape, const MenuEntry& item) {
  const int len = static_cast<int>(item.label.size());
  if (shape.barWidth <= 0) return {item.col + shape.labelOffset, len};
  return {item.col, std::max(shape.barWidth, shape.labelOffset + len)};
}

// Where the bar starts and how the items and the bar look.
void SetLook(MenuShape& shape, int initialTag, int barWidth, int labelOffset, uint8_t textAttr,
             uint8_t letterAttr, uint8_t inactiveAttr, uint8_t barAttr) {
  shape.initialTag = initialTag;
  shape.barWidth = barWidth;
  shape.labelOffset = labelOffset;
  shape.textAttr = textAttr;
  shape.letterAttr = letterAttr;
  shape.inactiveAttr = inactiveAttr;
  shape.barAttr = barAttr;
}

void DrawItem(KitState& impl, int handle, const MenuShape& shape, const MenuEntry& item,
              bool underBar) {
  // Looked up afresh for each draw, since an item's action may have closed the window; the item is
  // then skipped.
  Window* w = impl.Find(handle);
  if (w == nullptr) return;
  const Span span = SpanOf(shape, item);
  const uint8_t attr = underBar ? shape.barAttr : shape.textAttr;
  // The span goes first and the label over it; the other way round the span would cover the label.
  impl.PutText(*w, item.row, span.col, attr, "", span.width);
  impl.PutText(*w, item.row, item.col + shape.labelOffset, attr, item.label, -1);
  if (underBar || item.letter == 0) return;
  // The quick-select letter lights up where it first occurs in the label.
  const char letter = Upper(item.letter);
  for (size_t i = 0; i < item.label.size(); ++i) {
    if (Upper(item.label[i]) == letter) {
      // For the label "Save" and letter 'A', i is 1, so only the 'a' one column after the label's
      // start is redrawn.
      impl.PutText(*w, item.row, item.col + shape.labelOffset + static_cast<int>(i),
                   shape.letterAttr, item.label.substr(i, 1), -1);
      break;
    }
  }
}

}  // namespace

// Runs the menu until an item with closeOnSelect is chosen and returns its tag, or returns 0 on a
// cancelling Esc, so an item tagged 0 looks the same as a cancel. A positive tableWindow is the
// menu's own window, closed here on both of these ways out; with 0 the menu uses the active window
// and leaves it open.
int KitState::RunMenu(const MenuShape& shape, int tableWindow) {
  const int count = static_cast<int>(shape.items.size());
  if (count == 0) return 0;  // nothing to choose: waiting would never end
  const Window* home = tableWindow > 0 ? Find(tableWindow) : Active();
  const int handle = home == nullptr ? -1 : home->handle;

  // The first item carrying the initial tag gets the bar; if none does, the bar starts on the
  // first item.
  int current = 0;
  for (int i = 0; i < count; ++i) {
    if (shape.items[static_cast<size_t>(i)].tag == shape.initialTag) {
      current = i;
      break;
    }
  }
  auto drawAll = [&] {
    for (int i = 0; i < count; ++i) {
      DrawItem(*this, handle, shape, shape.items[static_cast<size_t>(i)], i == current);
    }
  };
  drawAll();

  for (;;) {
    // The bar's item has the cursor, as the PC kit showed it.
    if (Window* w = Find(handle)) {
      const MenuEntry& item = shape.items[static_cast<size_t>(current)];
      w->curRow = item.row;
      w->curCol = SpanOf(shape, item).col;
    }
    const int key = GetKey();
    int chosen = -1;
    int moveTo = current;
    switch (key) {
      case kKeyUp:
      case kKeyLeft:
        // Adding count before the remainder keeps the result from going negative: with 5 items,
        // moving up from 0 gives 4 % 5 = 4, the last one.
        moveTo = (current + count - 1) % count;
        break;
      case kKeyDown:
      case kKeyRight:
        moveTo = (current + 1) % count;
        break;
      case kKeyHome:
        moveTo = 0;
        break;
      case kKeyEnd:
        moveTo = count - 1;
        break;
      case kKeyEnter:
        chosen = current;
        break;
      case kKeyEsc:
        // With escCancels off, Esc falls through as an ignored key and the menu keeps waiting.
        if (escCancels) {
          if (tableWindow > 0) CloseHandle(tableWindow);
          return 0;
        }
        break;
      default: {
        if (!Printable(KeyChar(key))) break;
        const char ch = Upper(KeyChar(key));
        // Case is ignored, and when items share a letter the first in the list wins.
        for (int i = 0; i < count; ++i) {
          const char letter = shape.items[static_cast<size_t>(i)].letter;
          if (letter != 0 && Upper(letter) == ch) {
            chosen = i;
            break;
          }
        }
        break;
      }
    }
    if (moveTo != current) {
      // The old item is redrawn before the new one, so the bar stays on top where their spans
      // overlap.
      DrawItem(*this, handle, shape, shape.items[static_cast<size_t>(current)], false);
      current = moveTo;
      DrawItem(*this, handle, shape, shape.items[static_cast<size_t>(current)], true);
      continue;
    }
    if (chosen < 0) continue;

    const MenuEntry& item = shape.items[static_cast<size_t>(chosen)];
    // A quick-select letter can choose an item away from the bar; the bar moves there before the
    // action runs.
    if (chosen != current) {
      DrawItem(*this, handle, shape, shape.items[static_cast<size_t>(current)], false);
      current = chosen;
      DrawItem(*this, handle, shape, item, true);
    }
    if (item.closeOnSelect) {
      // The window closes before the action, so whatever the action draws or opens does not sit on
      // top of this menu.
      if (tableWindow > 0) CloseHandle(tableWindow);
      if (item.action) item.action();
      return item.tag;
    }
    if (item.action) item.action();
    // The action may have drawn over the menu.
    drawAll();
  }
}

void TextUi::MenuBegin(int items) {
  impl_->pending = MenuShape{};
  // The count only reserves memory: a negative one reserves nothing, and more than 256 items can
  // still be added.
  impl_->pending.items.reserve(static_cast<size_t>(std::clamp(items, 0, 256)));
}

void TextUi::MenuItem(int row, int col, const char* label, char letter, int tag, bool closeOnSelect,
                      std::function<void()> action) {
  impl_->pending.items.push_back(MenuEntry{row, col, label == nullptr ? "" : label, letter, tag,
                                           closeOnSelect, std::move(action)});
}

void TextUi::MenuEnd(int initialTag, MenuDirection /*direction*/, int barWidth, int labelOffset,
                     uint8_t textAttr, uint8_t letterAttr, uint8_t inactiveAttr, uint8_t barAttr) {
  SetLook(impl_->pending, initialTag, barWidth, labelOffset, textAttr, letterAttr, inactiveAttr,
          barAttr);
}

int TextUi::MenuRun() {
  // A copy: an item's action may build and run a menu of its own.
  const MenuShape shape = impl_->pending;
  // The pending menu is left as it was, so it can be run again without being rebuilt.
  return impl_->RunMenu(shape, 0);
}

// Opens the table's window, lets onOpen draw in it, then runs the items there. Returns 0 when the
// window cannot be opened, as for Esc.
int TextUi::MenuRun(const MenuTable& table) {
  const int handle = OpenWindow(table.top, table.left, table.bottom, table.right, table.borderStyle,
                                table.borderAttr, table.textAttr);
  if (handle < 0) return 0;
  WindowGuard guard(*impl_, handle);
  if (table.onOpen) table.onOpen();
  MenuShape shape;
  shape.items.reserve(table.items.size());
  for (const MenuTableItem& item : table.items) {
    shape.items.push_back(MenuEntry{item.row, item.col, item.label == nullptr ? "" : item.label,
                                    item.letter, item.tag, item.closeOnSelect, item.action});
  }
  SetLook(shape, table.initialTag, table.barWidth, table.labelOffset, table.itemAttr,
          table.letterAttr, table.inactiveAttr, table.barAttr);
  const int tag = impl_->RunMenu(shape, handle);
  // Closed already, unless the run ended another way; closing twice is safe.
  guard.Close();
  return tag;
}

}  // namespace hart::ui
