// How the command exchange shows its progress on the master's screen: the
// attempt number after "Com Try:" in the status window and, when asked for
// at start-up, every reply's bytes in the received-bytes window.
#pragma once

#include <cstdint>
#include <string>

#include "link/exchange.h"
#include "master/master_session.h"
#include "ui/text_ui.h"

namespace hart {

// Row 1 of the status window: what the COM port `comName` is on this
// machine (`label`: "/dev/ttyUSB0 (ftdi_sio)", "hartip://10.0.0.5:5094/0/3
// (TCP)"), and, when it is not `open`, why (`why`; openers often name the
// device in it already). A note longer than the row loses the middle of
// the label, never the reason.
std::string PortNote(const std::string& comName, const std::string& label, bool open,
                     const std::string& why);

class MasterDisplay final : public ExchangeDisplay {
 public:
  MasterDisplay(ui::TextUi& ui, MasterSession& session) : ui_(ui), session_(session) {}

  bool KeyWaiting() override;
  void ShowAttempt(int attempt) override;
  // As the user answered the received-bytes question at start-up.
  bool ShowsReceivedBytes() const override { return session_.showReceivedBytes == 1; }
  void ShowReceivedBytes(const char* line) override;
  void Pause(uint32_t pauseMs) override;
  // Row 1 of the status window says why the way to the instruments failed,
  // or again only what the port is once it works.
  void LinkProblem(const std::string& problem) override;
  // A secure session's security follows the port's name on row 1 ("COM1 =
  // hartip://10.0.0.5:5094 (TCP), TLS 1.3, TLS_AES_128_GCM_SHA256"); a
  // session that fell back to the clear says so there as a problem would.
  void LinkSecurity(const std::string& security) override;
  void LinkWarning(const std::string& warning) override;

  // What the port is, for row 1 (the label of the port map's row).
  void SetPortLabel(std::string label) { portLabel_ = std::move(label); }

 private:
  ui::TextUi& ui_;
  MasterSession& session_;
  std::string portLabel_;
  std::string security_;
};

}  // namespace hart
