// What every function of the main menu works with: the screen, the clock,
// the one session record, the build, the exchange's view of the status
// windows, and the transport that carries the frames to the instruments.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/exchange.h"
#include "link/transport.h"
#include "master/build_variant.h"
#include "master/master_session.h"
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
  // What the screens could not say any more because the program was ending
  // (an exit from fixed current mode that got no reply), kept for standard
  // error once the terminal is restored; null: kept nowhere.
  std::vector<std::string>* endNotices = nullptr;
  // The chosen port as the status row names it ("COM1 = /dev/ttyUSB0"), for
  // those messages.
  std::string portName{};

  LinkContext Link() const { return LinkContext{transport, display}; }
};

}  // namespace hart
