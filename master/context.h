// What every function of the main menu works with: the screen, the clock,
// the one session record, the build, the exchange's view of the status
// windows, and the transport that carries the frames to the instruments.
#pragma once

#include <functional>
#include <string>

#include "link/exchange.h"
#include "link/master_session.h"
#include "link/transport.h"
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
  Transport& transport;      // the modem line, or HART-IP
  // The computer's date (tests put a fixed one in its place).
  std::function<CalendarDate()> today = LocalDate;
  // Where the user-defined command's command and response files are: the
  // current directory when empty (tests give a directory of their own).
  std::string fileDirectory{};

  LinkContext Link() const { return LinkContext{transport, display}; }
};

}  // namespace hart
