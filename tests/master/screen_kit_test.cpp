// The pieces every screen is built from, where a screen test would not show
// their edges: the number typed in a digits field, and a window guard whose
// window did not fit.
#include "master/screen_kit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/clock.h"
#include "ui/headless_backend.h"
#include "ui/text_ui.h"

namespace hart {
namespace {

TEST(TypedNumberTest, DigitsAfterBlanksOnly) {
  const struct {
    const char* typed;
    std::optional<int> number;
  } cases[] = {
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"5", 5},
      {" 5", 5},
      {"05", 5},
      {"253", 253},
      {"1 5", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"999999999", 999999999},
      {"9999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.typed + "\"");
    EXPECT_EQ(TypedNumber(c.typed), c.number);
  }
}

TEST(ScopedWindowTest, ClosesOnlyTheWindowItOpened) {
  VirtualClock clock;
  ui::HeadlessBackend backend{clock};
  ui::TextUi ui{backend, clock};
  const int outer = ui.OpenWindow(5, 10, 15, 70, ui::kBorderSingle, 0x1F, 0x1F);
  {
    const ScopedWindow inner(ui, 6, 11, 10, 30, ui::kBorderSingle, 0x4F, 0x4F);
    EXPECT_EQ(ui.ActiveWindow(), inner.Handle());
  }
  EXPECT_EQ(ui.ActiveWindow(), outer);
  {
    // Rows beyond the screen: no window, and the caller's stays open.
    const ScopedWindow offScreen(ui, 20, 10, 40, 30, ui::kBorderSingle, 0x4F, 0x4F);
    EXPECT_LT(offScreen.Handle(), 1);
  }
  EXPECT_EQ(ui.ActiveWindow(), outer);
}

}  // namespace
}  // namespace hart
