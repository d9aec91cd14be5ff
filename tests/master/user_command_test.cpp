#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "master/actions.h"
#include "tests/link/line_fixture.h"
#include "tests/master/screen_rig.h"
#include "ui/keys.h"

namespace hart {
namespace {

namespace fs = std::filesystem;
using testing::ScreenRig;

constexpr const char* kContinue = "    Hit any key to continue.";

// One request a scripted instrument heard: the command and its data.
struct Request {
  uint8_t command;
  std::vector<uint8_t> data;
  bool operator==(const Request&) const = default;
};

// An instrument that answers every request with `reply` as its data (and
// `responseCode`) and keeps what it heard.
class AnsweringInstrument {
 public:
  explicit AnsweringInstrument(std::vector<uint8_t> reply, bool echo = false,
                               uint8_t responseCode = 0)
      : instrument_([this, reply, echo, responseCode](const std::vector<uint8_t>& frame) {
          // Long frame from the delimiter: address 1-5, command 6, count 7.
          const std::vector<uint8_t> data(frame.begin() + 8, frame.begin() + 8 + frame[7]);
          heard.push_back(Request{frame[6], data});
          return testing::GoodReply(frame, responseCode, 0, echo ? data : reply);
        }) {}
  sim::LineResponder Responder() { return instrument_.Responder(); }
  std::vector<Request> heard;

 private:
  testing::ScriptedInstrument instrument_;
};

// The user-command window's text area (rows 5-15, columns 10-70 with a
// border), its non-blank rows.
std::vector<std::string> WindowLines(const ui::Screen& s) {
  return testing::Lines(s, 6, 11, 14, 69);
}

// Each test has a directory of its own for the command and response files.
class UserCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hart-user-command.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Use(ScreenRig& rig) {
    rig.context.fileDirectory = dir_.string();
    rig.session.instrumentSelected = 1;
  }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::optional<std::string> Get(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // What the directory holds, names sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The user command `typed` at the prompt, its command file holding
  // `file`, and `outcomeKeys` for the screens after the exchange.
  void RunWith(ScreenRig& rig, const std::string& typed, const std::string& file,
               const std::string& outcomeKeys = " ") {
    Use(rig);
    Put(typed + ".CMD", file);
    rig.keys.Answer(typed + "\n" + outcomeKeys);
    rig.Run(RunUserCommand);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  }
  // The window as it was last shown with `text` on it.
  static std::vector<std::string> Showing(const ScreenRig& rig, const std::string& text) {
    const ui::Screen* s = rig.LastShowing(text);
    return s == nullptr ? std::vector<std::string>{} : WindowLines(*s);
  }

  fs::path dir_;
};

TEST_F(UserCommandTest, SendsTheCommandFilesBytesAndWritesTheReplyWithCrLf) {
  AnsweringInstrument instrument({0x00, 0x1F, 0x0A});
  ScreenRig rig(instrument.Responder());
  RunWith(rig, "130", "2\n1f\na\n");
  EXPECT_EQ(instrument.heard, (std::vector<Request>{{130, {0x1F, 0x0A}}}));
  EXPECT_EQ(Get("130.RSP"), "3 (byte count)\r\n0\r\n1f\r\na\r\n");
  // Nothing else is left in the directory.
  EXPECT_EQ(Names(), (std::vector<std::string>{"130.CMD", "130.RSP"}));

  const ui::Screen* prompt = rig.LastShowing("Enter command number:");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(testing::Trimmed(*prompt, 8, 11, 24), "  Enter command number:");
  EXPECT_TRUE(testing::AttrRun(*prompt, 5, 10, 61, 0x1F));
  EXPECT_TRUE(testing::AttrRun(*prompt, 15, 10, 61, 0x1F));
  EXPECT_EQ(Showing(rig, "Sending User Command"),
            (std::vector<std::string>{"    Sending User Command 130 ..."}));
  EXPECT_EQ(Showing(rig, "Response file written."),
            (std::vector<std::string>{"    Response file written.", kContinue}));
  // A second's pause after the reply, with "Sending User Command" still up.
  EXPECT_GE(rig.UsBeforeFirstShowing("Response file written."), 1'000'000u);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST_F(UserCommandTest, CommandOneOfASimulatedInstrumentGivesItsPrimaryVariable) {
  sim::InstrumentConfig k;
  k.pvUnits = 12;
  k.pvBase = 10.0f;  // 0x41 0x20 0x00 0x00
  k.pvAmplitude = 0;
  ScreenRig rig({k});
  rig.Select(0);
  RunWith(rig, "1", "0\n");
  EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{1}));
  EXPECT_EQ(Get("1.RSP"), "5 (byte count)\r\nc\r\n41\r\n20\r\n0\r\n0\r\n");
}

TEST_F(UserCommandTest, CommandFilesAreReadAsHexadecimalNumbers) {
  std::string sixty = "3c\n";
  std::vector<uint8_t> zeroTo59;
  for (int i = 0; i < 60; ++i) {
    char value[8];
    std::snprintf(value, sizeof value, "%x\n", i);
    sixty += value;
    zeroTo59.push_back(static_cast<uint8_t>(i));
  }
  struct Row {
    const char* name;
    std::string file;
    std::vector<uint8_t> sent;
  };
  const Row rows[] = {
      {"just a count of 0", "0", {}},
      {"60 values, sent whole", sixty, zeroTo59},
      {"only the low eight bits", "1\n1ff\n", {0xFF}},
      {"any white space, either case, a prefix and a sign",
       "3 0X1F\t\tA\r\n  -1",
       {0x1F, 0x0A, 0xFF}},
      {"anything after the last value is ignored", "1 5 zz", {0x05}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Command 200 is not one the instrument knows: response code 0x40 and
    // no data, which still makes a response file (after its screen).
    ScreenRig rig({sim::InstrumentConfig{}});
    rig.Select(0);
    RunWith(rig, "200", row.file, "  ");
    ASSERT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{200}));
    EXPECT_EQ(rig.loop->At(0).Heard().back().data, row.sent);
    EXPECT_EQ(rig.session.responseCode, 0x40);
    EXPECT_EQ(Get("200.RSP"), "0 (byte count)\r\n");
    EXPECT_NE(rig.LastShowing("Response file written."), nullptr);
  }
}

// The instrument's answer is shown before the response file's outcome: a
// refusal, a warning with data, a communication error; the file is written
// as for any reply.
TEST_F(UserCommandTest, ANonZeroResponseCodeIsShownBeforeTheResponseFile) {
  struct Row {
    const char* name;
    uint8_t code;
    std::vector<uint8_t> data;
    const char* screenLine;
    const char* file;
  };
  const Row rows[] = {
      {"not implemented",
       0x40,
       {},
       "    'Command Not Implemented' on HART CMD",
       "0 (byte count)\r\n"},
      {"a warning with its data",
       0x08,
       {0x12, 0x34},
       "    a warning or error that is not",
       "2 (byte count)\r\n12\r\n34\r\n"},
      {"busy", 0x20, {}, "    it is Busy on HART CMD", "0 (byte count)\r\n"},
      {"a communication error",
       0x82,
       {},
       "   Communication Error on HART CMD",
       "0 (byte count)\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AnsweringInstrument instrument(row.data, false, row.code);
    ScreenRig rig(instrument.Responder());
    RunWith(rig, "150", "0\n", "  ");
    EXPECT_EQ(instrument.heard.size(), 1u);
    EXPECT_EQ(Get("150.RSP"), row.file);
    // The response-code screen (rows 2-15, columns 15-65), before the
    // outcome.
    const ui::Screen* code = rig.LastShowing(row.screenLine);
    ASSERT_NE(code, nullptr);
    EXPECT_FALSE(testing::ShowsText(*code, "Response file written."));
    EXPECT_TRUE(testing::ShowsText(*code, "96 (hex)"));  // command 150
    EXPECT_TRUE(testing::AttrRun(*code, 2, 15, 51, 0x4F));
    EXPECT_EQ(rig.Appearances(row.screenLine), 1);
    // Then the outcome, once the screen's key was pressed.
    const ui::Screen* done = rig.LastShowing("Response file written.");
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE(testing::ShowsText(*done, row.screenLine));
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

// A command file that cannot say what to send sends nothing.
TEST_F(UserCommandTest, CommandFilesThatAreRefused) {
  std::string sixtyOne = "3d\n";
  for (int i = 0; i < 61; ++i) sixtyOne += "1\n";
  const std::vector<std::string> tooMany = {"    Error -- Too many command bytes", kContinue};
  const std::vector<std::string> notHex = {"    Error -- Command file holds a value",
                                           "    that is not a hex number.", kContinue};
  const std::vector<std::string> tooFew = {"    Error -- Too few command bytes", kContinue};
  const std::vector<std::string> tooLarge = {"    Error -- Command file is larger",
                                             "    than 64 KiB: nothing sent.", kContinue};
  struct Row {
    const char* name;
    std::string file;
    std::vector<std::string> said;
  };
  const Row rows[] = {
      {"a count of 3d", sixtyOne, tooMany},
      {"a count of ffff", "ffff 1 2", tooMany},
      {"a negative count", "-1", tooMany},
      {"a count that is not hexadecimal", "zz\n1\n", notHex},
      {"an empty file", "", notHex},
      {"white space only", " \r\n\t", notHex},
      {"a data value that is not hexadecimal", "2\n1f\nzz\n", notHex},
      {"fewer data values than the count", "3\n1\n2\n", tooFew},
      // Cut at 64 KiB it would end in the middle of "1f", and "1" would go.
      {"larger than 64 KiB", "1\n" + std::string(65534, ' ') + "1f\n", tooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScreenRig rig({sim::InstrumentConfig{}});
    rig.Select(0);
    RunWith(rig, "7", row.file);
    EXPECT_TRUE(rig.CommandsHeard(0).empty());
    EXPECT_EQ(rig.LastShowing("Sending User Command"), nullptr);
    EXPECT_EQ(Showing(rig, row.said.front()), row.said);
    EXPECT_EQ(Get("7.RSP"), std::nullopt);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

// A file of exactly 64 KiB is read whole, its last number included.
TEST_F(UserCommandTest, ACommandFileOf64KiBIsReadToItsEnd) {
  AnsweringInstrument instrument({});
  ScreenRig rig(instrument.Responder());
  RunWith(rig, "9", "1\n" + std::string(65536 - 2 - 3, ' ') + "1f\n");
  EXPECT_EQ(instrument.heard, (std::vector<Request>{{9, {0x1F}}}));
}

// Only a regular file is read: anything else in its place says what it is
// and sends nothing. A FIFO is opened without waiting for a writer.
TEST_F(UserCommandTest, ACommandFileThatIsNoRegularFileIsRefusedAtOnce) {
  struct Row {
    const char* name;
    void (*make)(const fs::path& file);
    const char* said;
  };
  const Row rows[] = {
      {"a directory", [](const fs::path& file) { fs::create_directory(file); },
       "     is a directory."},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "     is not a regular file."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScreenRig rig({sim::InstrumentConfig{}});
    rig.Select(0);
    Use(rig);
    row.make(dir_ / "1.CMD");
    rig.keys.Answer("1\n ");
    rig.Run(RunUserCommand);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_TRUE(rig.CommandsHeard(0).empty());
    EXPECT_EQ(
        Showing(rig, row.said),
        (std::vector<std::string>{"    Error -- Specified Command File", row.said, kContinue}));
    EXPECT_EQ(Get("1.RSP"), std::nullopt);
    fs::remove_all(dir_ / "1.CMD");
  }
}

TEST_F(UserCommandTest, NumbersAbove253AreRefusedAndAskedAgain) {
  AnsweringInstrument instrument({});
  ScreenRig rig(instrument.Responder());
  Use(rig);
  Put("253.CMD", "0");
  rig.keys.Answer("254\n 999\n 253\n ");
  rig.Run(RunUserCommand);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.Appearances("Error -- Number must be less than 254"), 2);
  EXPECT_EQ(Showing(rig, "Error -- Number must be less than 254"),
            (std::vector<std::string>{"  Error -- Number must be less than 254",
                                      "  Hit any key to continue."}));
  EXPECT_EQ(instrument.heard, (std::vector<Request>{{253, {}}}));
  EXPECT_EQ(Get("253.RSP"), "0 (byte count)\r\n");
}

TEST_F(UserCommandTest, LeadingZerosNameOtherFilesButSendTheSameCommand) {
  AnsweringInstrument instrument({}, /*echo=*/true);
  ScreenRig rig(instrument.Responder());
  Use(rig);
  Put("6.CMD", "1 a");
  Put("06.CMD", "1 b");
  Put("006.CMD", "1 c");
  for (const char* typed : {"6", "06", "006"}) {
    rig.keys.Answer(std::string(typed) + "\n ");
    rig.Run(RunUserCommand);
  }
  EXPECT_EQ(instrument.heard, (std::vector<Request>{{6, {0x0A}}, {6, {0x0B}}, {6, {0x0C}}}));
  EXPECT_EQ(Get("6.RSP"), "1 (byte count)\r\na\r\n");
  EXPECT_EQ(Get("06.RSP"), "1 (byte count)\r\nb\r\n");
  EXPECT_EQ(Get("006.RSP"), "1 (byte count)\r\nc\r\n");
}

TEST_F(UserCommandTest, AMissingCommandFileSendsNothing) {
  AnsweringInstrument instrument({});
  ScreenRig rig(instrument.Responder());
  Use(rig);
  Put("50.CMD", "0");  // another number's file
  rig.keys.Answer("5\n ");
  rig.Run(RunUserCommand);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_TRUE(instrument.heard.empty());
  EXPECT_EQ(Showing(rig, "Error -- Specified Command File"),
            (std::vector<std::string>{"    Error -- Specified Command File", "     doesn't exist.",
                                      kContinue}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"50.CMD"}));
}

TEST_F(UserCommandTest, EscAtThePromptSendsNothing) {
  AnsweringInstrument instrument({});
  ScreenRig rig(instrument.Responder());
  Use(rig);
  Put("5.CMD", "0");
  rig.keys.Answer("5\x1b");
  rig.Run(RunUserCommand);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_TRUE(instrument.heard.empty());
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST_F(UserCommandTest, FilesAreInTheCurrentDirectoryWhenNoneIsGiven) {
  AnsweringInstrument instrument({0x2A});
  ScreenRig rig(instrument.Responder());
  rig.session.instrumentSelected = 1;
  Put("9.CMD", "1 3");
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  rig.keys.Answer("9\n ");
  rig.Run(RunUserCommand);
  fs::current_path(before);
  EXPECT_EQ(instrument.heard, (std::vector<Request>{{9, {0x03}}}));
  EXPECT_EQ(Get("9.RSP"), "1 (byte count)\r\n2a\r\n");
}

TEST_F(UserCommandTest, NoValidReplyLeavesTheEarlierResponseFile) {
  ScreenRig rig({sim::InstrumentConfig{}});
  rig.Select(0);
  Use(rig);
  sim::ReplyFault silent;
  silent.silence = true;
  rig.line->AddReplyFault(silent);
  Put("5.CMD", "0");
  Put("5.RSP", "earlier\r\n");
  rig.keys.Answer("5\n ");
  rig.Run(RunUserCommand);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.CommandsHeard(0).size(), 10u);
  EXPECT_EQ(Showing(rig, "Error -- User Command 5"),
            (std::vector<std::string>{"   Error -- User Command 5", "    Failed.", kContinue}));
  EXPECT_EQ(Get("5.RSP"), "earlier\r\n");
}

// A key that stops the exchange leaves no reply to write: no response file
// (not even an empty one), and nothing said to be written.
TEST_F(UserCommandTest, AKeyThatStopsTheExchangeWritesNoResponseFile) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "with an earlier response file" : "without one");
    ScreenRig rig({sim::InstrumentConfig{}});
    rig.Select(0);
    Use(rig);
    sim::ReplyFault silent;
    silent.silence = true;
    rig.line->AddReplyFault(silent);
    Put("5.CMD", "0");
    fs::remove(dir_ / "5.RSP");
    if (earlier) Put("5.RSP", "earlier\r\n");
    // While the first attempt goes unanswered.
    rig.keys.PressAfterMs(100, ui::KeyForChar('x'));
    rig.keys.Answer("5\n ");
    rig.Run(RunUserCommand);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.CommandsHeard(0).size(), 1u);
    EXPECT_EQ(Showing(rig, "not sent or not confirmed:"),
              (std::vector<std::string>{"    User Command 5", "    not sent or not confirmed:",
                                        "    a key was pressed.", kContinue}));
    EXPECT_EQ(rig.LastShowing("Response file written."), nullptr);
    EXPECT_EQ(Get("5.RSP"), earlier ? std::optional<std::string>("earlier\r\n") : std::nullopt);
  }
}

// Keeps files of this process below `bytes` while it lives: a write past
// that fails (EFBIG) part-way, for root as for anyone.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*previous_)(int) = SIG_DFL;
};

// However the new response file fails, the earlier one stays byte for byte
// and nothing of the new one is left behind.
TEST_F(UserCommandTest, AResponseFileThatCannotBeWrittenLeavesTheEarlierOne) {
  const std::string earlier = "2 (byte count)\r\n7\r\n8\r\n";
  struct Row {
    const char* name;
    void (*stage)(const fs::path& dir);
    bool limitSize;
    std::vector<std::string> leftOver;  // besides 5.CMD and 5.RSP
  };
  const Row rows[] = {
      {"a directory where the new file is written",
       [](const fs::path& dir) { fs::create_directory(dir / "5.RSP.tmp"); },
       false,
       {"5.RSP.tmp"}},
      {"a write that fails part-way", [](const fs::path&) {}, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 40 data bytes: a response file of well over 64 bytes.
    AnsweringInstrument instrument(std::vector<uint8_t>(40, 0xAB));
    ScreenRig rig(instrument.Responder());
    Use(rig);
    Put("5.CMD", "0");
    Put("5.RSP", earlier);
    row.stage(dir_);
    rig.keys.Answer("5\n ");
    {
      std::optional<FileSizeLimit> limit;
      if (row.limitSize) limit.emplace(64);
      rig.Run(RunUserCommand);
    }
    EXPECT_EQ(instrument.heard.size(), 1u);
    EXPECT_EQ(Showing(rig, "Couldn't open response file"),
              (std::vector<std::string>{"     Error -- Couldn't open response file",
                                        "     Hit any key to continue."}));
    EXPECT_EQ(rig.LastShowing("Response file written."), nullptr);
    EXPECT_EQ(Get("5.RSP"), earlier);
    std::vector<std::string> names = {"5.CMD", "5.RSP"};
    names.insert(names.end(), row.leftOver.begin(), row.leftOver.end());
    EXPECT_EQ(Names(), names);
    fs::remove_all(dir_ / "5.RSP.tmp");
  }
}

// A response file its owner write-protected is not replaced; one that may
// be written is, and the new one keeps its permissions.
TEST_F(UserCommandTest, AResponseFileKeepsItsOwnersProtection) {
  const std::string earlier = "1 (byte count)\r\n7\r\n";
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::group_read,
                               fs::perms::owner_read | fs::perms::owner_write}) {
    const bool writable = (mode & fs::perms::owner_write) != fs::perms::none;
    SCOPED_TRACE(writable ? "writable" : "write-protected");
    AnsweringInstrument instrument({0x42});
    ScreenRig rig(instrument.Responder());
    Use(rig);
    Put("5.CMD", "0");
    Put("5.RSP", earlier);
    fs::permissions(dir_ / "5.RSP", mode);
    rig.keys.Answer("5\n ");
    rig.Run(RunUserCommand);
    EXPECT_EQ(instrument.heard.size(), 1u);
    if (writable) {
      EXPECT_NE(rig.LastShowing("Response file written."), nullptr);
      EXPECT_EQ(Get("5.RSP"), "1 (byte count)\r\n42\r\n");
    } else {
      EXPECT_NE(rig.LastShowing("Couldn't open response file"), nullptr);
      EXPECT_EQ(Get("5.RSP"), earlier);
    }
    EXPECT_EQ(fs::status(dir_ / "5.RSP").permissions(), mode);
    EXPECT_EQ(Names(), (std::vector<std::string>{"5.CMD", "5.RSP"}));
    fs::remove(dir_ / "5.RSP");
  }
}

// An answer longer than the room for it (50 data bytes) is taken for the
// answer it is: the command went out once, the screen says why no response
// file was written, and the earlier one stays.
TEST_F(UserCommandTest, AReplyLongerThanTheRoomIsSentOnceAndSaidSo) {
  const std::string earlier = "0 (byte count)\r\n";
  AnsweringInstrument instrument(std::vector<uint8_t>(50, 0x77));
  ScreenRig rig(instrument.Responder());
  Use(rig);
  Put("130.RSP", earlier);
  RunWith(rig, "130", "1\n2\n");
  EXPECT_EQ(instrument.heard, (std::vector<Request>{{130, {0x02}}}));
  EXPECT_EQ(Showing(rig, "The reply is longer than the"),
            (std::vector<std::string>{
                "   Error -- User Command 130", "    The reply is longer than the",
                "    master can take; no response", "    file was written.", kContinue}));
  EXPECT_EQ(rig.LastShowing("Failed."), nullptr);
  EXPECT_EQ(Get("130.RSP"), earlier);
}

TEST_F(UserCommandTest, AResponseFileWhosePlaceIsTakenIsNotWritten) {
  AnsweringInstrument instrument({0x01});
  ScreenRig rig(instrument.Responder());
  Use(rig);
  Put("5.CMD", "0");
  fs::create_directory(dir_ / "5.RSP");
  Put("5.RSP/kept", "kept");
  rig.keys.Answer("5\n ");
  rig.Run(RunUserCommand);
  EXPECT_NE(rig.LastShowing("Couldn't open response file"), nullptr);
  EXPECT_EQ(Get("5.RSP/kept"), "kept");
  EXPECT_EQ(Names(), (std::vector<std::string>{"5.CMD", "5.RSP"}));
}

}  // namespace
}  // namespace hart
