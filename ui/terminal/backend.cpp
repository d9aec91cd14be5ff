// The ncurses side of the terminal backend: drawing, key input, resizes and
// giving the terminal back on every way out (destructor, exit, fatal signal).
#include "ui/terminal/backend.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "platform/signals.h"
#include "ui/keys.h"

namespace hart::ui {

namespace {

// Process-wide state: a terminal is one per process, and the signal handler
// can reach nothing else. Everything the handler reads is prepared before
// g_cursesActive says there is a terminal to restore.
SCREEN* g_screen = nullptr;
TerminalBackend* g_instance = nullptr;
volatile sig_atomic_t g_cursesActive = 0;

termios g_savedTermios{};
bool g_haveTermios = false;
// The terminal whose settings are saved and restored: the keyboard's, or the
// screen's when the keyboard input is not a terminal.
int g_ttyFd = STDIN_FILENO;
int g_inFd = STDIN_FILENO;
int g_outFd = STDOUT_FILENO;
// The terminfo strings that end attributes, colours, the hidden cursor, the
// keypad transmit mode and the alternate screen, joined in that order.
char g_restoreSeq[512];
size_t g_restoreLen = 0;

// Appends a terminfo capability without its padding specifications
// ("$<5>"), which only tputs understands.
void AppendCapability(const char* name) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return;
  for (size_t i = 0; value[i] != 0; ++i) {
    if (value[i] == '$' && value[i + 1] == '<') {
      const char* end = std::strchr(value + i, '>');
      if (end != nullptr) {
        i = static_cast<size_t>(end - value);
        continue;
      }
    }
    if (g_restoreLen + 1 >= sizeof g_restoreSeq) return;
    g_restoreSeq[g_restoreLen++] = value[i];
  }
}

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// The terminal's part of the emergency way out, run by the fatal-signal
// handler after the release hooks (the modem lines are off by then): the
// terminal gets its modes and settings back. Async-signal-safe: write and
// tcsetattr only.
void RestoreTerminalOnSignal() {
  if (g_cursesActive) {
    WriteAll(g_outFd, g_restoreSeq, g_restoreLen);
    if (g_haveTermios) tcsetattr(g_ttyFd, TCSANOW, &g_savedTermios);
    g_cursesActive = 0;
  }
}

void EndCurses() {
  if (g_cursesActive) {
    g_cursesActive = 0;
    endwin();
  }
}

void RestoreAtExit() { EndCurses(); }

bool LocaleIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr) return false;
  return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
}

chtype AcsFor(LineGlyph glyph) {
  switch (glyph) {
    case LineGlyph::kUpperLeft:
      return ACS_ULCORNER;
    case LineGlyph::kUpperRight:
      return ACS_URCORNER;
    case LineGlyph::kLowerLeft:
      return ACS_LLCORNER;
    case LineGlyph::kLowerRight:
      return ACS_LRCORNER;
    case LineGlyph::kHorizontal:
      return ACS_HLINE;
    case LineGlyph::kVertical:
      return ACS_VLINE;
    case LineGlyph::kTeeRight:
      return ACS_LTEE;
    case LineGlyph::kTeeLeft:
      return ACS_RTEE;
    case LineGlyph::kTeeDown:
      return ACS_TTEE;
    case LineGlyph::kTeeUp:
      return ACS_BTEE;
    case LineGlyph::kCross:
      return ACS_PLUS;
    case LineGlyph::kBlock:
      return ACS_BLOCK;
    case LineGlyph::kBoard:
      return ACS_BOARD;
    case LineGlyph::kCheckerBoard:
      return ACS_CKBOARD;
    case LineGlyph::kNone:
      break;
  }
  return ' ';
}

}  // namespace

TerminalBackend::TerminalBackend(Clock& clock) : clock_(clock) {
  if (g_instance != nullptr) {
    std::fputs("hart: a second terminal backend was opened\n", stderr);
    std::abort();
  }
  // Only the character type follows the user's locale: curses needs it for
  // wide characters, while number formatting and scanning (printf, sscanf in
  // the screens and the command files) must keep the '.' of the C locale.
  std::setlocale(LC_CTYPE, "");
  utf8_ = LocaleIsUtf8();

  g_inFd = fileno(stdin);
  g_outFd = fileno(stdout);
  g_ttyFd = isatty(g_inFd) ? g_inFd : g_outFd;
  g_haveTermios = tcgetattr(g_ttyFd, &g_savedTermios) == 0;
  // Registered before curses starts, so that curses finds the fatal signals
  // handled already and leaves them to the one handler of the program.
  static bool hookAdded = false;
  if (!hookAdded) hookAdded = AddSignalHook(RestoreTerminalOnSignal, SignalHookStage::kRestore);

  g_screen = newterm(nullptr, stdout, stdin);
  if (g_screen == nullptr) {
    const char* term = std::getenv("TERM");
    std::fprintf(stderr, "hart: cannot use this terminal (TERM=%s)\n", term ? term : "");
    std::exit(1);
  }
  set_term(g_screen);
  g_instance = this;

  cbreak();  // not raw: Ctrl-C still raises SIGINT
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  intrflush(stdscr, FALSE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);  // a lone Esc is reported this many ms after it arrives
  if (has_colors()) {
    start_color();
    colours_ = COLORS;
    colourPairs_ = COLOR_PAIRS;
  }

  g_restoreLen = 0;
  AppendCapability("sgr0");
  AppendCapability("op");
  AppendCapability("cnorm");
  AppendCapability("rmkx");
  AppendCapability("rmcup");
  g_cursesActive = 1;

  static bool atExitRegistered = false;
  if (!atExitRegistered) atExitRegistered = std::atexit(RestoreAtExit) == 0;

  erase();
  HandleResize();
}

TerminalBackend::~TerminalBackend() {
  EndCurses();
  if (g_screen != nullptr) delscreen(g_screen);
  g_screen = nullptr;
  g_instance = nullptr;
}

bool TerminalBackend::TooSmall() const { return LINES < kScreenRows || COLS < kScreenCols; }

void TerminalBackend::HandleResize() {
  shownValid_ = false;
  erase();
  if (TooSmall()) {
    char buf[96];
    const char* notice = TooSmallNotice(COLS, LINES, buf, sizeof buf);
    curs_set(0);
    // Wrapped over as many rows as a very narrow terminal needs.
    const int length = static_cast<int>(std::strlen(notice));
    for (int row = 0, at = 0; COLS > 0 && row < LINES && at < length; ++row, at += COLS) {
      mvaddnstr(row, 0, notice + at, COLS);
    }
    noticeShown_ = true;
    Refresh();
    return;
  }
  noticeShown_ = false;
  if (haveWanted_) {
    DrawAll();
    shown_ = wanted_;
    shownValid_ = true;
    PlaceCursor();
  }
  Refresh();
}

void TerminalBackend::Present(const Screen& screen) {
  // A resize is only learnt from the input; look there first so this screen
  // is drawn for the terminal's present size (a key read stays queued).
  if (pendingKey_ == 0) KeyAvailable();
  wanted_ = screen;
  haveWanted_ = true;
  if (TooSmall()) {
    // The notice stays until a resize makes room; HandleResize draws then.
    if (!noticeShown_) HandleResize();
    return;
  }
  if (!shownValid_) {
    erase();
    DrawAll();
  } else {
    for (int row = 0; row < kScreenRows; ++row) {
      for (int col = 0; col < kScreenCols; ++col) {
        if (!(screen.cells[row][col] == shown_.cells[row][col])) {
          DrawCell(row, col, screen.cells[row][col]);
        }
      }
    }
  }
  shown_ = screen;
  shownValid_ = true;
  PlaceCursor();
  Refresh();
}

void TerminalBackend::DrawAll() {
  for (int row = 0; row < kScreenRows; ++row) {
    for (int col = 0; col < kScreenCols; ++col) DrawCell(row, col, wanted_.cells[row][col]);
  }
}

short TerminalBackend::PairFor(int fg, int bg) {
  if (fg < 0 || fg >= 16 || bg < 0 || bg >= 8) return 0;
  short& pair = pairOf_[fg][bg];
  if (pair != 0) return pair;
  // Pair 0 is the terminal's default colours and cannot be set; when the
  // terminal has no pair left, a cell falls back to it.
  if (nextPair_ >= colourPairs_ || nextPair_ == SHRT_MAX) return 0;
  if (init_pair(nextPair_, static_cast<short>(fg), static_cast<short>(bg)) != OK) return 0;
  pair = nextPair_++;
  return pair;
}

void TerminalBackend::DrawCell(int row, int col, const Cell& cell) {
  attr_t attrs = A_NORMAL;
  short pair = 0;
  const TerminalColours colours = ColoursForAttribute(cell.attr, colours_);
  if (colours.bold) attrs |= A_BOLD;
  if (colours_ >= 8) {
    pair = PairFor(colours.fg, colours.bg);
  } else if ((cell.attr & 0x70) != 0) {
    attrs |= A_REVERSE;  // no colours: a coloured background shows as reverse
  }

  if (utf8_) {
    uint32_t cp = DecodeSingleUtf8(Cp437ToUtf8(cell.ch));
    // Control characters and glyphs the terminal would not show in exactly
    // one column would shift the rest of the row.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || wcwidth(static_cast<wchar_t>(cp)) != 1) {
      cp = static_cast<unsigned char>(Cp437ToAscii(cell.ch));
    }
    const wchar_t text[2] = {static_cast<wchar_t>(cp), L'\0'};
    cchar_t cc;
    setcchar(&cc, text, attrs, pair, nullptr);
    mvadd_wch(row, col, &cc);
    return;
  }
  const LineGlyph glyph = LineGlyphFor(cell.ch);
  const chtype base = glyph != LineGlyph::kNone
                          ? AcsFor(glyph)
                          : static_cast<chtype>(static_cast<unsigned char>(Cp437ToAscii(cell.ch)));
  mvaddch(row, col, base | attrs | static_cast<chtype>(COLOR_PAIR(pair)));
}

void TerminalBackend::PlaceCursor() {
  const Screen& s = shown_;
  if (s.cursorVisible && s.cursorRow >= 0 && s.cursorRow < kScreenRows && s.cursorCol >= 0 &&
      s.cursorCol < kScreenCols) {
    curs_set(1);
    move(s.cursorRow, s.cursorCol);
  } else {
    curs_set(0);
  }
}

void TerminalBackend::Refresh() {
  wnoutrefresh(stdscr);
  doupdate();
}

int TerminalBackend::ReadKeyNow() {
  wint_t value = 0;
  const int kind = get_wch(&value);
  if (kind == ERR) return 0;
  if (kind == KEY_CODE_YES && value == KEY_RESIZE) {
    HandleResize();
    return -1;
  }
  const int key = PcKeyFromCurses(kind == KEY_CODE_YES, static_cast<uint32_t>(value));
  if (key == kKeyEsc && kind == OK) {
    // Curses has already waited the escape delay; anything arriving with the
    // Esc belongs to it: an Alt combination or a sequence curses does not
    // know. Neither is a key here, and neither must cancel like Esc.
    wint_t next = 0;
    const int nextKind = get_wch(&next);
    if (nextKind == ERR) return key;
    if (nextKind == KEY_CODE_YES) {
      if (next == KEY_RESIZE) {
        HandleResize();
        return key;
      }
      return -1;
    }
    if (next == 27) {
      unget_wch(static_cast<wchar_t>(next));
      return key;
    }
    if (next == '[' || next == 'O') {
      // Skip to the final byte of a control sequence, bounded against a flood.
      for (int i = 0; i < 32; ++i) {
        wint_t c = 0;
        if (get_wch(&c) != OK) break;
        if (c >= 0x40 && c <= 0x7E) break;
      }
    }
    return -1;
  }
  return key == 0 ? -1 : key;
}

bool TerminalBackend::KeyAvailable() {
  if (pendingKey_ != 0) return true;
  // Bounded, so a flood of ignored input cannot hold the caller here.
  for (int i = 0; i < 256; ++i) {
    const int key = ReadKeyNow();
    if (key == 0) return false;
    // While only the notice to enlarge the terminal shows, the user cannot
    // see what a key would do: it is dropped. (Ctrl-C is no key here; it
    // still interrupts.)
    if (key > 0 && !noticeShown_) {
      pendingKey_ = key;
      return true;
    }
  }
  return false;
}

int TerminalBackend::TakeKey() {
  if (pendingKey_ == 0 && !KeyAvailable()) return 0;
  const int key = pendingKey_;
  pendingKey_ = 0;
  return key;
}

bool TerminalBackend::WaitKey(uint64_t deadlineUs) {
  // A resize and an end request (platform/signals.h) wake the wait.
  sigset_t wakers;
  sigemptyset(&wakers);
  sigaddset(&wakers, SIGWINCH);
  AddEndSignals(wakers);
  for (;;) {
    // The waking signals stay blocked from the look at the input to the
    // start of the sleep, so one arriving in between wakes the sleep instead
    // of being missed.
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &wakers, &previous);
    if (KeyAvailable()) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return true;
    }
    const uint64_t nowUs = clock_.NowUs();
    if ((deadlineUs != UINT64_MAX && nowUs >= deadlineUs) || Ending()) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return false;
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (deadlineUs != UINT64_MAX) {
      const uint64_t waitUs = deadlineUs - nowUs;
      timeout.tv_sec = static_cast<time_t>(waitUs / 1'000'000);
      timeout.tv_nsec = static_cast<long>(waitUs % 1'000'000) * 1000;
      timeoutPtr = &timeout;
    }
    pollfd input{g_inFd, POLLIN, 0};
    sigset_t duringWait = previous;
    sigdelset(&duringWait, SIGWINCH);
    RemoveEndSignals(duringWait);
    const int ready = ppoll(&input, 1, timeoutPtr, &duringWait);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Input that polls readable but holds no byte is at its end (a closed
    // pipe, /dev/null, a file): no key will ever come, so it counts as a
    // hang-up rather than a wake-up to spin on.
    int queued = 0;
    const bool atEnd = ready > 0 && (input.revents & POLLIN) != 0 &&
                       (ioctl(g_inFd, FIONREAD, &queued) != 0 || queued == 0);
    if (ready > 0 && (atEnd || (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)) {
      if (KeyAvailable()) return true;
      // The terminal is gone and will never be readable again: end as on a
      // hang-up. A program that ends on request unwinds from here.
      if (EndsOnRequest()) {
        RequestEnd(SIGHUP);
        return false;
      }
      raise(SIGHUP);
      // Still here: SIGHUP is ignored (nohup) or blocked. Ending anyway is
      // the only way the modem lines and the port are ever released.
      EndAsOnSignal(SIGHUP);
    }
  }
}

}  // namespace hart::ui
