// A small program that drives the terminal backend for the tmux tests: a
// double-bordered window with a few coloured words, and the code of the last
// key received in hexadecimal. 'c' shows or hides the cursor, 'q' returns from
// main, 'x' calls exit() with the backend still open.
//
// Usage: terminal_probe DIR
//   writes DIR/pid at start; a fatal signal's emergency hook writes DIR/hook.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/signals.h"
#include "ui/keys.h"
#include "ui/screen.h"
#include "ui/terminal/backend.h"

namespace {

char g_hookPath[1024];

// Runs inside the signal handler: open/write/close only.
void MarkHook() {
  const int fd = open(g_hookPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  const char mark[] = "hook ran\n";
  ssize_t ignored = write(fd, mark, sizeof mark - 1);
  (void)ignored;
  close(fd);
}

void Put(hart::ui::Screen& screen, int row, int col, uint8_t attr, const char* text) {
  for (int i = 0; text[i] != 0 && col + i < hart::ui::kScreenCols; ++i) {
    screen.At(row, col + i) = {static_cast<uint8_t>(text[i]), attr};
  }
}

void DoubleBox(hart::ui::Screen& screen, int top, int left, int bottom, int right, uint8_t attr) {
  for (int row = top; row <= bottom; ++row) {
    for (int col = left; col <= right; ++col) {
      uint8_t ch = ' ';
      const bool edgeRow = row == top || row == bottom;
      const bool edgeCol = col == left || col == right;
      if (edgeRow && edgeCol) {
        ch = row == top ? (col == left ? 0xC9 : 0xBB) : (col == left ? 0xC8 : 0xBC);
      } else if (edgeRow) {
        ch = 0xCD;
      } else if (edgeCol) {
        ch = 0xBA;
      }
      screen.At(row, col) = {ch, attr};
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: terminal_probe DIR\n");
    return 2;
  }
  std::snprintf(g_hookPath, sizeof g_hookPath, "%s/hook", argv[1]);
  char pidPath[1024];
  std::snprintf(pidPath, sizeof pidPath, "%s/pid", argv[1]);

  hart::RealClock clock;
  hart::ui::TerminalBackend backend(clock);
  hart::AddSignalHook(MarkHook);
  if (FILE* pidFile = std::fopen(pidPath, "w")) {
    std::fprintf(pidFile, "%d\n", static_cast<int>(getpid()));
    std::fclose(pidFile);
  }

  hart::ui::Screen screen;
  for (auto& row : screen.cells) {
    for (auto& cell : row) cell = {' ', 0x7F};
  }
  DoubleBox(screen, 5, 20, 13, 59, 0x1F);
  Put(screen, 6, 22, 0x1F, "Terminal probe");
  Put(screen, 8, 22, 0x4F, "RED");
  Put(screen, 8, 26, 0x2F, "GREEN");
  Put(screen, 8, 32, 0x30, "CYAN");
  Put(screen, 8, 37, 0x0E, "YELLOW");
  Put(screen, 12, 22, 0x1F, backend.Utf8() ? "Unicode lines" : "Terminal lines");
  // The corners of the bottom row: the last cell of the screen is the one a
  // terminal scrolls on when it is written carelessly.
  Put(screen, 24, 0, 0x70, "<");
  Put(screen, 24, 79, 0x70, ">");
  screen.cursorVisible = false;
  screen.cursorRow = 10;
  screen.cursorCol = 50;

  int count = 0;
  char line[40] = "Last key: none";
  for (;;) {
    Put(screen, 10, 22, 0x1F, "                            ");
    Put(screen, 10, 22, 0x1F, line);
    backend.Present(screen);
    if (!backend.WaitKey(UINT64_MAX)) continue;
    const int key = backend.TakeKey();
    if (hart::ui::KeyChar(key) == 'q') break;
    // Ends the way the master's Quit does: exit() with the backend still open.
    if (hart::ui::KeyChar(key) == 'x') std::exit(0);
    if (hart::ui::KeyChar(key) == 'c') screen.cursorVisible = !screen.cursorVisible;
    ++count;
    std::snprintf(line, sizeof line, "Last key: %x (%d)", static_cast<unsigned>(key), count);
  }
  return 0;
}
