// What shows the screen and delivers the keys: a terminal (ncurses) or, in
// tests, a headless script.
#pragma once

#include <cstdint>

#include "ui/screen.h"

namespace hart::ui {

class Backend {
 public:
  virtual ~Backend() = default;
  // Makes the shown screen equal `screen` (a terminal redraws what changed).
  virtual void Present(const Screen& screen) = 0;
  // A key is waiting; does not block and does not take it.
  virtual bool KeyAvailable() = 0;
  // Takes the next key (PC key code). Only called when KeyAvailable().
  virtual int TakeKey() = 0;
  // Sleeps until a key is available or the clock reaches `deadlineUs`
  // (UINT64_MAX: no deadline), or the program is asked to end (Ending(),
  // platform/signals.h: the kit then unwinds). Returns KeyAvailable(). A headless backend
  // whose script holds no further key fails the test instead of waiting for
  // ever.
  virtual bool WaitKey(uint64_t deadlineUs) = 0;
};

}  // namespace hart::ui
