// The kit over a scripted keyboard on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "ui/headless_backend.h"
#include "ui/screen.h"
#include "ui/text_ui.h"

namespace hart::ui::testing {

// Test base: queue keys on `keys`, drive `ui`, then read back the composed cells through short
// helpers that take screen coordinates, not window ones.
class KitTest : public ::testing::Test {
 protected:
  const Screen& S() { return ui.GetScreen(); }
  std::string Row(int row) { return S().RowText(row); }
  std::string At(int row, int col, int width) { return S().Text(row, col, width); }
  uint8_t Attr(int row, int col) { return S().At(row, col).attr; }
  uint8_t Ch(int row, int col) { return S().At(row, col).ch; }
  // Every cell of [col, col + width) on `row` carries `attr`.
  ::testing::AssertionResult AttrRun(int row, int col, int width, uint8_t attr) {
    // Stops at the first wrong cell so that the message can name it.
    for (int c = col; c < col + width; ++c) {
      if (Attr(row, c) != attr) {
        return ::testing::AssertionFailure()
               << "row " << row << " col " << c << " has attribute 0x" << std::hex
               << int{Attr(row, c)} << ", not 0x" << int{attr};
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The order matters: `keys` is built on `clock` and `ui` on both, so a member moved up would use
  // one not yet constructed.
  VirtualClock clock;
  HeadlessBackend keys{clock};
  TextUi ui{keys, clock};
};

}  // namespace hart::ui::testing
