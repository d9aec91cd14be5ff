// What every function of the main menu works with: the screen, the clock,
// the one session record, the build, and the exchange's view of the status
// windows.
#pragma once

#include <functional>
#include <string>

#include "link/exchange.h"
#include "link/master_session.h"
#include "master/build_variant.h"
#include "platform/calendar.h"
#include "ui/text_ui.h"

namespace hart {

class Clock;

struct MasterContext {
  ui::TextUi& ui;
  Clock& clock;
  MasterSession& session;
  const MasterBuild& build;
  ExchangeDisplay& display;  // the status and received-bytes windows
  // The computer's date (tests put a fixed one in its place).
  std::function<CalendarDate()> today = LocalDate;
  // Where the user-defined command's command and response files are: the
  // current directory when empty (tests give a directory of their own).
  std::string fileDirectory{};

  LinkContext Link() const { return LinkContext{build.timing, clock, display}; }
};

}  // namespace hart
