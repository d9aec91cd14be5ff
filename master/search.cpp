#include "master/search.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/frame.h"
#include "core/line_observer.h"
#include "core/status_codes.h"
#include "link/line/modem_port.h"
#include "link/poll.h"
#include "link/transport.h"
#include "master/actions.h"
#include "master/screen_kit.h"
#include "master/screen_layout.h"

namespace hart {
namespace {

constexpr uint32_t kFaultPopupMs = 1000;

// The transport's watch during the search: no key ends a wait.
class UninterruptedWatch final : public TransactWatch {
 public:
  explicit UninterruptedWatch(TransactWatch& inner) : inner_(inner) {}
  bool KeyWaiting() override { return false; }
  void LinkProblem(const std::string& problem) override { inner_.LinkProblem(problem); }
  void LinkSecurity(const std::string& security) override { inner_.LinkSecurity(security); }
  void LinkWarning(const std::string& warning) override { inner_.LinkWarning(warning); }

 private:
  TransactWatch& inner_;
};

constexpr int kSearchWindowLeft = 18;
constexpr int kSearchWindowRight = 62;
// Inside its border.
constexpr int kSearchWindowTextCols = kSearchWindowRight - kSearchWindowLeft + 1 - 2;

void OpenSearchWindow(ui::TextUi& ui) {
  ui.OpenWindow(3, kSearchWindowLeft, 16, kSearchWindowRight, ui::kBorderSingleAcrossDoubleSides,
                0x1F, 0x1F);
}

// The addresses found, each followed by a comma and a blank, after an
// indent; a number that would not fit the row starts the next one, under
// the first, so none is broken across two rows.
std::string FoundList(const MasterSession& session) {
  constexpr const char* kIndent = "    ";
  std::string list = kIndent;
  size_t rowLength = list.size();
  for (int a = 0; a < kPollingAddresses; ++a) {
    if (session.foundAt[a] != 1) continue;
    const std::string item = std::to_string(a) + ", ";
    if (rowLength + item.size() > kSearchWindowTextCols) {
      list += std::string("\n") + kIndent;
      rowLength = std::strlen(kIndent);
    }
    list += item;
    rowLength += item.size();
  }
  return list;
}

// The pop-up of a fault, shown for a second; the attempt then counts as
// failed.
void ShowFault(ui::TextUi& ui, uint8_t address, SearchFault fault) {
  ui.OpenWindow(
      10, 10, 20, 50,
      ui::kBorderDoubleAcrossSingleSides | ui::kCentreHorizontally | ui::kCentreVertically, 0x4F,
      0x4F);
  auto addressLine = [&ui, address] { ui.PrintText("\n    at address %d", address); };
  auto responseError = [&](const char* why) {
    ui.WriteCentred("\n\nField Instrument Response Error");
    addressLine();
    ui.WriteCentred(why);
    ui.WriteCentred("\nGoing to next trial.");
  };
  switch (fault) {
    case SearchFault::kNoStartDelimiter:
      responseError("\n\nNo or bad start delimiter.");
      break;
    case SearchFault::kTooShort:
      responseError("\n\nReceived msg too short.");
      break;
    case SearchFault::kAddressEcho:
      responseError("\n\nEchoed address doesn't match.");
      break;
    case SearchFault::kCommandEcho:
      responseError("\n\nEchoed command doesn't match.");
      break;
    case SearchFault::kByteCount:
      responseError("\n\nByte count wrong.");
      break;
    case SearchFault::kNoExpansionCode:
      responseError("\n\nContinuation byte (254) missing.");
      break;
    case SearchFault::kCommunicationError:
    case SearchFault::kCommandError:
      ui.WriteCentred("\n\nField Instrument Reports");
      ui.WriteCentred(fault == SearchFault::kCommunicationError ? "\nCommunication Error"
                                                                : "\nCommand Error");
      addressLine();
      ui.WriteCentred("\nGoing to next trial.");
      break;
    case SearchFault::kNeedsEeBurn:
      ui.WriteCentred("\n\nField Instrument");
      addressLine();
      ui.WriteCentred("\nIndicates it requires EE burn");
      ui.WriteCentred("\n\nCan't continue.");
      ui.WriteCentred("\nGoing to next trial.");
      break;
    case SearchFault::kChecksum:
      ui.WriteCentred("\n\nField Instrument Response");
      addressLine();
      ui.WriteCentred("\nContains Bad Checksum.");
      ui.WriteCentred("\n\nGoing to next trial.");
      break;
    case SearchFault::kParity:
      ui.WriteCentred("\n\nField Instrument Response");
      addressLine();
      ui.WriteCentred("\nContains Bad Parity.");
      ui.WriteCentred("\nGoing to next trial.");
      break;
    case SearchFault::kNone:
      break;
  }
  ui.Delay(kFaultPopupMs);
  ui.CloseWindow();
}

// What the search window shows of the polling: the address being tried,
// and a pop-up for each reply that failed the tests.
class SearchScreen final : public PollObserver {
 public:
  explicit SearchScreen(ui::TextUi& ui) : ui_(ui) {}
  void Trying(uint8_t address, int /*attempt*/) override {
    ui_.ClearWindow();
    ui_.PrintText("\n  Trying Polling Address %d ", address);
    // The transaction's waits do not go through the kit: show it now.
    ui_.Refresh();
  }
  void Refused(uint8_t address, SearchFault fault) override { ShowFault(ui_, address, fault); }

 private:
  ui::TextUi& ui_;
};

// Lists the addresses the last search found under `heading` and asks for
// one until it is one of them.
uint8_t ChooseAddress(ui::TextUi& ui, const MasterSession& session, const char* heading) {
  for (;;) {
    ui.ClearWindow();
    ui.WriteText(heading);
    ui.WriteText("   following Polling Addresses:\n\n");
    ui.WriteText(FoundList(session).c_str());
    ui.WriteText("\n");
    std::string answer;
    // Esc leaves the text empty, which reads as address 0.
    ui.EntryField(answer, "'\n\n   Select an Address to Use: '!R!#!R!#");
    const int chosen = TypedNumber(answer).value_or(0);
    if (chosen < kPollingAddresses && session.foundAt[chosen] == 1) {
      return static_cast<uint8_t>(chosen);
    }
    ShowMessage(ui, {"\n\n     Bad address selected.\n"}, "\n\n     Hit any key to resume.");
  }
}

// Makes `address` the selected instrument from the reply the search kept
// for it; closes the search window and shows the address in the status
// window.
void Adopt(MasterContext& context, uint8_t address) {
  MasterSession& session = context.session;
  session.pollingAddress = address;
  const size_t characters =
      std::min<size_t>(LinkCharacters(session.searchResult[address]), kSearchReplyBytes);
  const uint8_t* reply = session.searchReply[address];
  // The reply passed every test when it was kept, so the frame is whole.
  const long d = FindReply(reply, characters, kShortReplyDelimiter);
  if (d >= 0 && static_cast<size_t>(d) + 6 + kCommand0DataLength <= characters) {
    const size_t at = static_cast<size_t>(d);
    session.responseCode = reply[at + 4];
    session.deviceStatus = reply[at + 5];
    session.device = IdentityFromCommand0(reply + at + 6);
  }
  context.ui.CloseWindow();
  context.ui.PrintAt(session.statusWindow, 0, kPollingBlankFirst, kStatusAttr, "%*s",
                     kPollingBlankWidth, "");
  context.ui.PrintAt(session.statusWindow, 0, kPollingAddrColumn, kStatusAttr, "%d", address);
  session.instrumentSelected = 1;
}

}  // namespace

int SearchInstruments(MasterContext& context) {
  ui::TextUi& ui = context.ui;
  MasterSession& session = context.session;
  OpenSearchWindow(ui);
  ui.WriteCentred("\n\nSearching For Field Instruments ... ");
  ui.OpenWindow(10, 25, 13, 55, ui::kBorderDouble, 0x2F, 0x2F);

  // The search cannot be stopped from the keyboard; only what the transport
  // has to say about the way to the instruments reaches the screen.
  UninterruptedWatch watch(context.display);
  SearchScreen screen(ui);
  bool anyFound = false;
  for (uint8_t a = 0; a < kPollingAddresses; ++a) {
    session.foundAt[a] = 0;
    const PollResult found =
        PollAddress(context.transport, watch, context.build.line.searchPreambles, a, screen);
    if (!found.found) continue;
    session.foundAt[a] = 1;
    session.searchResult[a] = found.link;
    std::copy(found.reply.begin(), found.reply.begin() + static_cast<long>(found.characters),
              session.searchReply[a]);
    anyFound = true;
  }
  ui.CloseWindow();

  if (!anyFound) {
    ShowMessage(ui, {"\n\n    No Field Instrument Found"}, "\n\n    Hit any key to resume.");
    ui.CloseWindow();
    return 0;
  }
  Adopt(context, ChooseAddress(ui, session, "\n\n   Responses occurred at the\n"));
  return 1;
}

void SelectInstrument(MasterContext& context) {
  MasterSession& session = context.session;
  if (session.instrumentSelected == 0) {
    session.instrumentSelected = static_cast<uint8_t>(SearchInstruments(context));
    return;
  }
  OpenSearchWindow(context.ui);
  Adopt(context,
        ChooseAddress(context.ui, session, "\n\n   Field Instruments were found at the\n"));
}

}  // namespace hart
