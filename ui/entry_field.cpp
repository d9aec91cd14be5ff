// Picture-driven entry fields and free line input.
//
// A picture lists the field's positions: # a digit, * or ? any printable
// character (blank included), <set> one of the listed characters. 'text'
// before the first position is a prompt, later a separator shown in the
// field and left out of the result. !...! toggles modes for what follows:
// U upper-cases, R lets Enter end the field early. Blanks outside quotes and
// sets only space the picture out.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/text_ui.h"
#include "ui/text_ui_impl.h"

namespace hart::ui {

using namespace kit;  // the kit's inner types
namespace {

struct Slot {
  bool position = false;
  char kind = 0;        // '#', '*', '?', '<'
  std::string members;  // for '<'
  bool upper = false;
  bool enterEnds = true;
  std::string separator;  // when not a position
};

struct Picture {
  std::string prompt;
  std::vector<Slot> slots;
};

Picture ParsePicture(std::string_view text) {
  Picture pic;
  bool upper = false;
  bool enterEnds = true;
  bool seenPosition = false;
  size_t i = 0;
  // Reads up to the closing `close` (or the end of the picture).
  auto takeUntil = [&](char close) {
    const size_t end = std::min(text.find(close, i), text.size());
    std::string out(text.substr(i, end - i));
    i = std::min(end + 1, text.size());
    return out;
  };
  while (i < text.size()) {
    const char ch = text[i++];
    switch (ch) {
      case '\'': {
        std::string quoted = takeUntil('\'');
        if (!seenPosition) {
          pic.prompt += quoted;
        } else if (!quoted.empty()) {
          Slot s;
          s.separator = std::move(quoted);
          pic.slots.push_back(std::move(s));
        }
        break;
      }
      case '!':
        for (char mode : takeUntil('!')) {
          if (mode == 'U' || mode == 'u') upper = !upper;
          if (mode == 'R' || mode == 'r') enterEnds = !enterEnds;
        }
        break;
      case '#':
      case '*':
      case '?':
      case '<': {
        Slot s;
        s.position = true;
        s.kind = ch;
        if (ch == '<') s.members = takeUntil('>');
        s.upper = upper;
        s.enterEnds = enterEnds;
        pic.slots.push_back(std::move(s));
        seenPosition = true;
        break;
      }
      default:
        break;  // blanks and anything unknown only space the picture out
    }
  }
  return pic;
}

// The character stored for `typed` at `slot`, or 0 when it does not fit.
char Accept(const Slot& slot, char typed) {
  if (!Printable(typed)) return 0;
  const char stored = slot.upper ? Upper(typed) : typed;
  switch (slot.kind) {
    case '#':
      return std::isdigit(static_cast<unsigned char>(typed)) != 0 ? stored : 0;
    case '*':
    case '?':
      return stored;
    case '<':
      for (char member : slot.members) {
        if (member == typed || (slot.upper && Upper(member) == Upper(typed))) return stored;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

int TextUi::EntryField(std::string& out, const char* picture) {
  out.clear();
  Window* w = impl_->Active();
  if (w == nullptr || w->TextRows() <= 0 || w->TextCols() <= 0) return -1;
  const Picture pic = ParsePicture(picture == nullptr ? "" : picture);
  impl_->WriteChars(*w, pic.prompt, w->textAttr);
  if (w->curCol >= w->TextCols()) impl_->NewLine(*w);
  const int row = w->curRow;
  const int startCol = w->curCol;

  // Where each position lies on the row, and the field's whole width.
  std::vector<int> positionCol;
  std::vector<const Slot*> positions;
  int width = 0;
  for (const Slot& s : pic.slots) {
    if (s.position) {
      positionCol.push_back(startCol + width);
      positions.push_back(&s);
      ++width;
    } else {
      impl_->PutText(*w, row, startCol + width, w->textAttr, s.separator, -1);
      width += static_cast<int>(s.separator.size());
    }
  }
  for (int col : positionCol) impl_->PutText(*w, row, col, w->textAttr, " ", -1);

  std::string typed;
  const bool entered = [&] {
    CursorShown cursor(impl_->screen);
    for (;;) {
      const size_t n = typed.size();
      w->curRow = row;
      w->curCol = n < positions.size() ? positionCol[n] : startCol + width;
      const int key = impl_->GetKey();
      if (key == kKeyEsc) return false;
      if (key == kKeyEnter) {
        if (n >= positions.size() || positions[n]->enterEnds) return true;
        continue;
      }
      if (key == kKeyBackspace) {
        if (n > 0) {
          typed.pop_back();
          impl_->PutText(*w, row, positionCol[n - 1], w->textAttr, " ", -1);
        }
        continue;
      }
      if (n >= positions.size()) continue;
      const char stored = Accept(*positions[n], KeyChar(key));
      if (stored == 0) continue;
      typed.push_back(stored);
      impl_->PutText(*w, row, positionCol[n], w->textAttr, std::string_view(&stored, 1), -1);
    }
  }();
  // Text written next follows the field.
  w->curRow = row;
  w->curCol = std::min(startCol + width, w->TextCols());
  if (!entered) return -1;
  out = typed;
  return 0;
}

int TextUi::ScanLine(const char* format, ...) {
  Window* w = impl_->Active();
  if (w == nullptr || w->TextRows() <= 0 || w->TextCols() <= 0) return -1;
  if (w->curCol >= w->TextCols()) impl_->NewLine(*w);
  const int row = w->curRow;
  const int startCol = w->curCol;
  const size_t room = static_cast<size_t>(w->TextCols() - startCol);

  std::string line;
  {
    CursorShown cursor(impl_->screen);
    for (;;) {
      w->curRow = row;
      w->curCol = startCol + static_cast<int>(line.size());
      const int key = impl_->GetKey();
      if (key == kKeyEsc) return -1;
      if (key == kKeyEnter) break;
      if (key == kKeyBackspace) {
        if (!line.empty()) {
          line.pop_back();
          impl_->PutText(*w, row, startCol + static_cast<int>(line.size()), w->textAttr, " ", -1);
        }
        continue;
      }
      const char ch = KeyChar(key);
      if (!Printable(ch) || line.size() >= room) continue;
      impl_->PutText(*w, row, startCol + static_cast<int>(line.size()), w->textAttr,
                     std::string_view(&ch, 1), -1);
      line.push_back(ch);
    }
  }
  w->curRow = row;
  w->curCol = startCol + static_cast<int>(line.size());
  va_list args;
  va_start(args, format);
  const int converted = std::vsscanf(line.c_str(), format, args);
  va_end(args);
  // Nothing converted (an empty line included) counts as 0: -1 means Esc.
  return converted < 0 ? 0 : converted;
}

}  // namespace hart::ui
