#include "master/search.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/frame.h"
#include "hartsim/options.h"
#include "master/actions.h"
#include "master/screen_layout.h"
#include "tests/link/line_fixture.h"
#include "tests/master/screen_rig.h"

namespace hart {
namespace {

using testing::GoodReply;
using testing::ScreenRig;
using testing::ScriptedInstrument;
using testing::ShowsText;
using testing::Trimmed;

sim::InstrumentConfig At(uint8_t address, uint8_t idLow, uint8_t revision = 5) {
  sim::InstrumentConfig k;
  k.pollingAddress = address;
  k.deviceId[2] = idLow;
  k.universalRevision = revision;
  k.pvAmplitude = 0;
  return k;
}

// Command 0 data of a revision 5 instrument: 254, manufacturer 0x26, device
// type 5, 5 preambles, revisions 5 1 3 2, flags 0, device id 01 02 03.
std::vector<uint8_t> Identity() { return {254, 0x26, 0x05, 5, 5, 1, 3, 2, 0x00, 0x01, 0x02, 0x03}; }

class SearchTest : public ::testing::TestWithParam<const MasterBuild*> {};
INSTANTIATE_TEST_SUITE_P(Builds, SearchTest, ::testing::Values(&kBuildA, &kBuildB),
                         testing::MasterBuildName);

TEST_P(SearchTest, ListsWhatAnsweredRefusesOtherAddressesAndAdoptsTheChoice) {
  ScreenRig rig({At(0, 0x10), At(5, 0x15)}, *GetParam());
  // 7 and 16 answered nothing; 99 is no polling address.
  rig.keys.Answer("7\n \n16\n \n99\n \n5\n");
  EXPECT_EQ(SearchInstruments(rig.context), 1);

  const ui::Screen* choice = rig.LastShowing("Select an Address to Use:");
  ASSERT_NE(choice, nullptr);
  EXPECT_TRUE(ShowsText(*choice, "Responses occurred at the"));
  EXPECT_TRUE(ShowsText(*choice, "following Polling Addresses:"));
  EXPECT_TRUE(ShowsText(*choice, "    0, 5, "));
  EXPECT_EQ(rig.Appearances("Bad address selected."), 3);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);

  // Address 5 is adopted and shown in the status window (screen row 19).
  EXPECT_EQ(rig.session.pollingAddress, 5);
  EXPECT_EQ(rig.session.instrumentSelected, 1);
  EXPECT_EQ(rig.session.device.deviceId[2], 0x15);
  EXPECT_EQ(Trimmed(rig.Now(), 19, 42, 38), "Polling Addr in Use:  5");
  EXPECT_EQ(testing::TextAt(rig.Now(), 19, 64, 1), "5");
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  // Each instrument heard command 0 once.
  EXPECT_EQ(rig.CommandsHeard(0), std::vector<uint8_t>{0});
  EXPECT_EQ(rig.CommandsHeard(1), std::vector<uint8_t>{0});

  // Choosing again polls nothing.
  const size_t sent = rig.line->SentLog().size();
  rig.keys.Answer("0\n");
  SelectInstrument(rig.context);
  EXPECT_TRUE(
      ShowsText(*rig.LastShowing("Select an Address"), "Field Instruments were found at the"));
  EXPECT_EQ(rig.line->SentLog().size(), sent);
  EXPECT_EQ(rig.session.pollingAddress, 0);
  EXPECT_EQ(rig.session.device.deviceId[2], 0x10);
  EXPECT_EQ(Trimmed(rig.Now(), 19, 42, 38), "Polling Addr in Use:  0");
}

// A loop full of instruments: the list of addresses goes on on the next
// row before a number that would not fit, never breaking one in two.
TEST_P(SearchTest, AListTooLongForOneRowBreaksBetweenNumbers) {
  struct Case {
    const char* name;
    int instruments;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"fifteen", 15, {"    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,", "    12, 13, 14,"}},
      {"sixteen", 16, {"    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,", "    12, 13, 14, 15,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sim::InstrumentConfig> loop;
    for (int a = 0; a < c.instruments; ++a) {
      loop.push_back(At(static_cast<uint8_t>(a), static_cast<uint8_t>(a)));
    }
    ScreenRig rig(loop, *GetParam());
    rig.keys.Answer("12\n");
    EXPECT_EQ(SearchInstruments(rig.context), 1);
    const ui::Screen* choice = rig.LastShowing("Select an Address to Use:");
    ASSERT_NE(choice, nullptr);
    // The list's rows, inside the search window's border.
    EXPECT_EQ(testing::Lines(*choice, 9, 19, 11, 61), c.rows);
    EXPECT_EQ(rig.session.pollingAddress, 12);
  }
}

// A loop of fifteen instruments of different identities, built by a hartsim
// command line (one --instrument each), is found whole by one search, each
// instrument asked once.
TEST_P(SearchTest, FindsTheFifteenInstrumentsOfAHartsimCommandLine) {
  std::vector<std::string> args = {"hartsim"};
  for (int a = 0; a < 15; ++a) {
    char list[128];
    std::snprintf(list, sizeof list,
                  "address=%d,tag=TT-%d,device-id=0A00%02X,revision=%d,pv=%d.5,turnaround=%d", a, a,
                  a, 5 + a % 3, 10 * a, 5 + 3 * a);
    args.push_back("--instrument");
    args.push_back(list);
  }
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  sim::HartsimOptions options;
  const cli::ParseResult parsed =
      sim::ParseHartsimOptions(static_cast<int>(argv.size()), argv.data(), options);
  ASSERT_EQ(parsed.outcome, cli::ParseOutcome::kRun) << parsed.error;
  ASSERT_EQ(options.instruments.size(), 15u);

  ScreenRig rig(options.instruments, *GetParam());
  rig.keys.Answer("14\n");
  EXPECT_EQ(SearchInstruments(rig.context), 1);
  const ui::Screen* choice = rig.LastShowing("Select an Address to Use:");
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(
      testing::Lines(*choice, 9, 19, 11, 61),
      (std::vector<std::string>{"    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,", "    12, 13, 14,"}));
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(rig.CommandsHeard(i), std::vector<uint8_t>{0}) << "instrument " << i;
  }
  EXPECT_EQ(rig.session.pollingAddress, 14);
  EXPECT_EQ(rig.session.device.deviceId[0], 0x0A);
  EXPECT_EQ(rig.session.device.deviceId[2], 14);
}

TEST_P(SearchTest, SendsCommand0InShortFramesWithTheBuildsPreambles) {
  ScreenRig rig(std::vector<sim::InstrumentConfig>{}, *GetParam());
  rig.keys.Answer(" ");
  EXPECT_EQ(SearchInstruments(rig.context), 0);
  EXPECT_TRUE(ShowsText(*rig.LastShowing("No Field Instrument Found"), "Hit any key to resume."));
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);

  // Three requests to each address, in order, each P x FF 02 (80|a) 00 00 check.
  const size_t p = GetParam()->line.searchPreambles;
  std::vector<uint8_t> expected;
  for (uint8_t a = 0; a < 16; ++a) {
    std::vector<uint8_t> request(p, 0xFF);
    request.insert(request.end(), {0x02, static_cast<uint8_t>(0x80 | a), 0x00, 0x00});
    request.push_back(ComputeChecksum(request.data() + p, 4));
    for (int attempt = 0; attempt < 3; ++attempt) {
      expected.insert(expected.end(), request.begin(), request.end());
    }
  }
  std::vector<uint8_t> sent;
  for (const sim::SentCharacter& c : rig.line->SentLog()) sent.push_back(c.byte);
  EXPECT_EQ(sent, expected);
}

// A reply to command 0 at polling address 3, damaged in one named way per
// row; each attempt gets it, so its pop-up shows three times and the
// address is left out.
struct Fault {
  const char* name;
  std::function<void(std::vector<uint8_t>& reply, sim::ReplyFault& line)> damage;
  std::vector<std::string> popup;  // lines the pop-up shows, besides the address
};

// Offsets in the good reply: 5 preambles, then the delimiter at 5, address
// 6, command 7, byte count 8, status 9 and 10, data 11-22, check byte 23.
constexpr size_t kD = 5;
void FixCheck(std::vector<uint8_t>& r) {
  r.back() = ComputeChecksum(r.data() + kD, r.size() - kD - 1);
}

TEST_P(SearchTest, EachFaultShowsItsPopUpAndLeavesTheAddressOut) {
  using R = std::vector<uint8_t>;
  using F = sim::ReplyFault;
  const std::string error = "Field Instrument Response Error";
  const std::string trial = "Going to next trial.";
  const Fault faults[] = {
      {"bad start delimiter",
       [](R& r, F&) { r[kD] = 0x86, FixCheck(r); },
       {error, "No or bad start delimiter.", trial}},
      {"nothing after the delimiter",
       [](R& r, F&) { r.resize(kD + 1); },
       {error, "Received msg too short.", trial}},
      {"frame beyond the characters received",
       [](R& r, F&) { r.pop_back(); },
       {error, "Received msg too short.", trial}},
      {"primary-master bit missing in the echo",
       [](R& r, F&) { r[kD + 1] = 0x03, FixCheck(r); },
       {error, "Echoed address doesn't match.", trial}},
      {"echoed command",
       [](R& r, F&) { r[kD + 2] = 0x01, FixCheck(r); },
       {error, "Echoed command doesn't match.", trial}},
      {"communication error",
       [](R& r, F&) { r[kD + 4] = 0x82, FixCheck(r); },
       {"Field Instrument Reports", "Communication Error", trial}},
      {"command error 6",
       [](R& r, F&) { r[kD + 4] = 6, FixCheck(r); },
       {"Field Instrument Reports", "Command Error", trial}},
      {"command error 16",
       [](R& r, F&) { r[kD + 4] = 16, FixCheck(r); },
       {"Field Instrument Reports", "Command Error", trial}},
      // Busy or not implemented, command 0 was not carried out: the data
      // that come with it are no identity.
      {"command error 32, busy, with the identity",
       [](R& r, F&) { r[kD + 4] = 32, FixCheck(r); },
       {"Field Instrument Reports", "Command Error", trial}},
      {"command error 64 with the identity",
       [](R& r, F&) { r[kD + 4] = 64, FixCheck(r); },
       {"Field Instrument Reports", "Command Error", trial}},
      {"byte count 13",
       [](R& r, F&) {
         r.erase(r.end() - 2);
         r[kD + 3] = 13;
         FixCheck(r);
       },
       {error, "Byte count wrong.", trial}},
      {"byte count 12: no whole device id",
       [](R& r, F&) {
         r.erase(r.end() - 3, r.end() - 1);
         r[kD + 3] = 12;
         FixCheck(r);
       },
       {error, "Byte count wrong.", trial}},
      {"254 missing",
       [](R& r, F&) { r[kD + 6] = 255, FixCheck(r); },
       {error, "Continuation byte (254) missing.", trial}},
      {"needs EE burn",
       [](R& r, F&) { r[kD + 6 + 8] = 0x02, FixCheck(r); },
       {"Field Instrument", "Indicates it requires EE burn", "Can't continue.", trial}},
      {"bad checksum",
       [](R& r, F&) { r[kD + 6 + 5] ^= 0x10; },
       {"Field Instrument Response", "Contains Bad Checksum.", trial}},
      {"bad parity",
       [](R&, F& f) {
         f.flags = {{static_cast<int>(kD) + 12, kParityError}};
       },
       {"Field Instrument Response", "Contains Bad Parity.", trial}},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    ScriptedInstrument instrument(
        [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
    ScreenRig rig(instrument.Responder(), *GetParam());
    instrument.SetAnswer([&](const std::vector<uint8_t>& frame) {
      if (frame[1] != 0x83) return std::vector<uint8_t>{};
      std::vector<uint8_t> r = GoodReply(frame, 0, 0, Identity());
      sim::ReplyFault line;
      line.replies = 1;
      fault.damage(r, line);
      if (!line.flags.empty()) rig.line->AddReplyFault(line);
      return r;
    });
    rig.keys.Answer(" ");
    EXPECT_EQ(SearchInstruments(rig.context), 0);
    EXPECT_EQ(instrument.FramesHeard(), 48);
    const ui::Screen* popup = rig.LastShowing("at address 3");
    ASSERT_NE(popup, nullptr);
    // The pop-up is 11 rows by 41 columns, centred on the screen: rows 7-17,
    // columns 19-59.
    const std::vector<std::string> lines = testing::Lines(*popup, 8, 20, 16, 58);
    std::vector<std::string> words;
    for (const std::string& line : lines) {
      words.push_back(line.substr(line.find_first_not_of(' ')));
    }
    std::vector<std::string> expected = fault.popup;
    // The address line comes second, after the EE burn pop-up's first line too.
    expected.insert(expected.begin() + 1, "at address 3");
    if (std::string(fault.name) == "communication error" ||
        std::string(fault.name).rfind("command error", 0) == 0) {
      std::swap(expected[1], expected[2]);
    }
    EXPECT_EQ(words, expected);
    EXPECT_TRUE(testing::AttrRun(*popup, 7, 19, 41, 0x4F));
    EXPECT_TRUE(testing::AttrRun(*popup, 17, 19, 41, 0x4F));
    EXPECT_EQ(rig.Appearances("at address 3"), 3);
    EXPECT_NE(rig.LastShowing("No Field Instrument Found"), nullptr);
    EXPECT_EQ(rig.session.foundAt[3], 0);
  }
}

// A pop-up needs no key: it stays a second on its own, its lines on their
// rows (the pop-up's text area is rows 8-16, columns 20-58), then the next
// attempt goes on.
TEST(SearchPopUpTest, StaysASecondWithItsLinesOnTheirRows) {
  ScriptedInstrument instrument([](const std::vector<uint8_t>& frame) {
    if (frame[1] != 0x83) return std::vector<uint8_t>{};
    std::vector<uint8_t> r = GoodReply(frame, 0, 0, Identity());
    r[kD + 6 + 5] ^= 0x10;  // the check byte no longer matches
    return r;
  });
  ScreenRig rig(instrument.Responder());
  rig.keys.Answer(" ");  // "No Field Instrument Found" only
  EXPECT_EQ(SearchInstruments(rig.context), 0);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);

  const auto& shots = rig.recorder.Shots();
  std::vector<uint64_t> shownUs;  // how long each appearance stayed
  for (size_t i = 0; i < shots.size(); ++i) {
    if (!ShowsText(shots[i].screen, "at address 3") ||
        (i > 0 && ShowsText(shots[i - 1].screen, "at address 3"))) {
      continue;
    }
    size_t j = i;
    while (j < shots.size() && ShowsText(shots[j].screen, "at address 3")) ++j;
    ASSERT_LT(j, shots.size());
    shownUs.push_back(shots[j].atUs - shots[i].atUs);
    std::vector<std::string> rows;
    for (int row = 8; row <= 16; ++row) rows.push_back(Trimmed(shots[i].screen, row, 20, 39));
    EXPECT_EQ(rows, (std::vector<std::string>{"", "", "       Field Instrument Response",
                                              "    at address 3", "        Contains Bad Checksum.",
                                              "", "         Going to next trial.", "", ""}));
  }
  EXPECT_EQ(shownUs, (std::vector<uint64_t>{1'000'000, 1'000'000, 1'000'000}));
}

// What the tests let through: the burst-mode bit in the echoed address, and
// a warning with the identity.
TEST(SearchAcceptsTest, BurstBitAndWarningsPass) {
  struct Row {
    const char* name;
    size_t at;  // offset in the good reply
    uint8_t value;
  };
  const Row rows[] = {{"address echoed as 0xC3", kD + 1, 0xC3},
                      {"response code 8, a warning", kD + 4, 8},
                      {"response code 100, an undefined warning", kD + 4, 100}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedInstrument instrument([&row](const std::vector<uint8_t>& frame) {
      if (frame[1] != 0x83) return std::vector<uint8_t>{};
      std::vector<uint8_t> r = GoodReply(frame, 0, 0, Identity());
      r[row.at] = row.value;
      FixCheck(r);
      return r;
    });
    ScreenRig rig(instrument.Responder());
    rig.keys.Answer("3\n");
    ASSERT_EQ(SearchInstruments(rig.context), 1);
    EXPECT_EQ(rig.Appearances("Going to next trial."), 0);
    EXPECT_EQ(instrument.FramesHeard(), 46);  // addresses 0-2 three times, 3 once, 4-15 three times
    EXPECT_EQ(rig.session.pollingAddress, 3);
    EXPECT_EQ(rig.session.device.deviceId[2], 0x03);
  }
}

TEST(SearchMendsTest, StaleBytesOfAnEarlierReplyCannotCompleteACutOne) {
  // The first attempt's reply has a data byte spoilt (its check byte then
  // fails); the second is the same reply intact but cut after its device
  // type, so what lies beyond the characters received would complete it.
  int attempt = 0;
  ScriptedInstrument instrument([&attempt](const std::vector<uint8_t>& frame) {
    if (frame[1] != 0x80) return std::vector<uint8_t>{};
    std::vector<uint8_t> r = GoodReply(frame, 0, 0, Identity());
    ++attempt;
    if (attempt == 1) r[kD + 6 + 1] ^= 0x01;
    if (attempt == 2) r.resize(kD + 6 + 3);
    if (attempt == 3) return std::vector<uint8_t>{};
    return r;
  });
  ScreenRig rig(instrument.Responder());
  rig.keys.Answer(" ");
  EXPECT_EQ(SearchInstruments(rig.context), 0);
  EXPECT_EQ(rig.Appearances("Contains Bad Checksum."), 1);
  EXPECT_EQ(rig.Appearances("Received msg too short."), 1);
}

TEST(SearchMendsTest, AReplyWhoseDelimiterLiesLateIsAdoptedWhole) {
  // 30 characters of noise and 5 preambles put the delimiter at 35, the
  // identity's last byte at 52: beyond the first 50 received.
  ScriptedInstrument instrument([](const std::vector<uint8_t>& frame) {
    if (frame[1] != 0x82) return std::vector<uint8_t>{};
    std::vector<uint8_t> r(30, 0x00);
    const std::vector<uint8_t> good = GoodReply(frame, 0, 0, Identity());
    r.insert(r.end(), good.begin(), good.end());
    return r;
  });
  ScreenRig rig(instrument.Responder());
  rig.keys.Answer("2\n");
  ASSERT_EQ(SearchInstruments(rig.context), 1);
  const DeviceIdentity& d = rig.session.device;
  EXPECT_EQ(d.manufacturerId, 0x26);
  EXPECT_EQ(d.deviceType, 0x05);
  EXPECT_EQ(d.deviceId[0], 0x01);
  EXPECT_EQ(d.deviceId[1], 0x02);
  EXPECT_EQ(d.deviceId[2], 0x03);
  EXPECT_EQ(rig.session.pollingAddress, 2);
}

// Revisions 6 and 7 append data to command 0; the identity stays in bytes
// 0-11 and the same long address addresses each.
TEST(SearchRevisionsTest, InstrumentsOfRevisions5To7AreFoundAndAdopted) {
  ScreenRig rig({At(0, 0x50, 5), At(1, 0x60, 6), At(2, 0x70, 7)});
  rig.keys.Answer("2\n");
  ASSERT_EQ(SearchInstruments(rig.context), 1);
  EXPECT_TRUE(ShowsText(*rig.LastShowing("Select an Address"), "    0, 1, 2, "));
  EXPECT_EQ(rig.Appearances("Going to next trial."), 0);
  for (uint8_t address : {0, 1, 2}) {
    SCOPED_TRACE(address);
    rig.keys.Answer(std::to_string(address) + "\n");
    SelectInstrument(rig.context);
    const DeviceIdentity& d = rig.session.device;
    EXPECT_EQ(d.manufacturerId, 0x26);
    EXPECT_EQ(d.deviceType, 0x05);
    EXPECT_EQ(d.deviceId[2], 0x50 + 0x10 * address);
    EXPECT_EQ(d.preambleCount, 5);
    EXPECT_EQ(d.softwareRevision, 3);
  }
}

}  // namespace
}  // namespace hart
