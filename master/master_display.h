// How the command exchange shows its progress on the master's screen: the
// attempt number after "Com Try:" in the status window and, when asked for
// at start-up, every reply's bytes in the received-bytes window.
#pragma once

#include <cstdint>

#include "link/exchange.h"
#include "link/master_session.h"
#include "ui/text_ui.h"

namespace hart {

class MasterDisplay final : public ExchangeDisplay {
 public:
  MasterDisplay(ui::TextUi& ui, MasterSession& session) : ui_(ui), session_(session) {}

  bool KeyWaiting() override;
  void ShowAttempt(int attempt) override;
  void ShowReceivedBytes(const char* line) override;
  void Pause(uint32_t pauseMs) override;

 private:
  ui::TextUi& ui_;
  MasterSession& session_;
};

}  // namespace hart
