/*
 * Checks the timing of a simulated instrument line, then how command-line arguments become a list
 * of instruments or an error text. In the first part, request bytes go into Receive with the time
 * they were read, the server works out when the last one would have arrived on the slow line, and
 * TakeDue hands out the reply characters whose time has come. The tests choose these times
 * themselves, so the results do not depend on the speed of the machine. In the second part, the
 * arguments go through one helper, and the tests compare the resulting options or the exact error
 * message.
 */
#include "hartsim/line_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frame.h"
#include "hartsim/options.h"

namespace hart::sim {
namespace {

// A character is 11 bits at 1200 bit/s, about 9.17 ms. That is no whole number of microseconds, so
// a longer stretch is taken from WireTimeUs(n) and not from n times this value, which could differ
// by the rounding.
constexpr uint64_t kCharUs = WireTimeUs(1);

// One instrument with a turnaround of 20 ms and five reply preambles, the numbers from which the
// expected times are built. The loop is declared before the server that is constructed on it.
class LineServerFixture : public ::testing::Test {
 protected:
  LineServerFixture() {
    InstrumentConfig config;
    config.turnaroundUs = 20'000;
    config.replyPreambles = 5;
    loop_.Add(config);
  }

  std::vector<uint8_t> Command0() {
    uint8_t frame[16];
    // Five preambles and a frame of five bytes (delimiter, address, command, byte count, check
    // byte) make 10 characters, which the 16-byte buffer holds.
    const size_t length = BuildShortRequest(frame, sizeof frame, 5, 0, 0, nullptr, 0);
    return std::vector<uint8_t>(frame, frame + length);
  }

  InstrumentLoop loop_;
  LineServer server_{loop_};
};

TEST_F(LineServerFixture, RequestHeardAtWireTimeAndReplyPaced) {
  const std::vector<uint8_t> request = Command0();  // 10 characters
  const uint64_t readUs = 1'000'000;
  server_.Receive(request.data(), request.size(), readUs);
  // The last character finishes arriving ten character times after the read.
  const uint64_t lastUs = readUs + WireTimeUs(10);
  // The first reply character has wholly arrived one character time after
  // the turnaround.
  const uint64_t startUs = lastUs + 20'000;
  const uint64_t firstUs = startUs + WireTimeUs(1);
  EXPECT_EQ(server_.NextDueUs(), firstUs);
  // TakeDue appends to this vector, so the sizes below are running totals: 0, 1, 1, 2 and at last
  // 24. Asking one microsecond early and then on time pins each character to its moment.
  std::vector<uint8_t> out;
  server_.TakeDue(firstUs - 1, out);
  EXPECT_TRUE(out.empty());
  server_.TakeDue(firstUs, out);
  EXPECT_EQ(out.size(), 1u);
  server_.TakeDue(startUs + WireTimeUs(2) - 1, out);
  EXPECT_EQ(out.size(), 1u);
  server_.TakeDue(startUs + WireTimeUs(2), out);
  EXPECT_EQ(out.size(), 2u);
  // 5 preambles + 19 frame bytes, the last one done 24 character times later.
  server_.TakeDue(startUs + WireTimeUs(24), out);
  EXPECT_EQ(out.size(), 24u);
  EXPECT_TRUE(server_.Idle());
  EXPECT_EQ(server_.NextDueUs(), LineServer::kNever);
  // The five preambles fill places 0 to 4, so the frame starts at 5.
  EXPECT_EQ(out[5], kShortReplyDelimiter);
  EXPECT_EQ(server_.RepliesSent(), 1u);
}

TEST_F(LineServerFixture, BurstReadInPiecesKeepsItsPace) {
  // The same request read in two pieces while the first is still "on the
  // line" ends at the same moment as when read at once.
  const std::vector<uint8_t> request = Command0();
  server_.Receive(request.data(), 4, 1'000'000);
  // The second piece is read one character time after the first, when three of the first four
  // characters are still arriving on the modelled line. It has to queue behind them and not start
  // at its own read time.
  server_.Receive(request.data() + 4, request.size() - 4, 1'000'000 + kCharUs);
  // Ten characters of request, the turnaround and one character of reply, counted from the first
  // read as if the request had come in one piece.
  EXPECT_EQ(server_.NextDueUs(), 1'000'000 + WireTimeUs(10) + 20'000 + kCharUs);
}

TEST_F(LineServerFixture, LongPauseInsideRequestGetsNoReply) {
  const std::vector<uint8_t> request = Command0();
  // Five preambles, the delimiter and the address, which are over about 64 ms later. The remaining
  // three bytes come 500 ms after the first read, so the gap is over 400 ms and the request is
  // given up. Those three bytes alone make no request either.
  server_.Receive(request.data(), 7, 1'000'000);
  server_.Receive(request.data() + 7, request.size() - 7, 1'500'000);
  EXPECT_TRUE(server_.Idle());
  EXPECT_EQ(server_.RepliesSent(), 0u);
}

// A flood read at once from a fast device is not allowed to run the modelled
// line far ahead of real time: what would lie beyond the receive buffer is
// dropped, so a request that comes once the line is quiet is answered.
TEST_F(LineServerFixture, FloodDoesNotLeaveTheInstrumentsDeaf) {
  // At line speed these bytes would take some 917 seconds, more than a quarter of an hour. Being
  // zeros, they contain neither a preamble nor a request, so the single reply counted below can
  // only belong to the request after them.
  const std::vector<uint8_t> flood(100'000, 0x00);
  server_.Receive(flood.data(), flood.size(), 1'000'000);
  // One character time beyond the furthest the modelled line may run ahead, so the line has gone
  // quiet by then.
  const uint64_t quietUs = 1'000'000 + WireTimeUs(LineServer::kMaxCharactersAhead + 1);
  const std::vector<uint8_t> request = Command0();
  server_.Receive(request.data(), request.size(), quietUs);
  EXPECT_EQ(server_.RepliesSent(), 1u);
  // The time counts from the request's own read, which shows that nothing of the flood is still
  // waiting in front of it.
  EXPECT_EQ(server_.NextDueUs(), quietUs + WireTimeUs(10) + 20'000 + kCharUs);
}

// While the instrument is answering, its half-duplex modem hears nothing:
// requests flooding in meanwhile queue no further replies.
TEST_F(LineServerFixture, RequestsDuringAReplyAreNotHeard) {
  const std::vector<uint8_t> request = Command0();
  server_.Receive(request.data(), request.size(), 1'000'000);
  ASSERT_EQ(server_.RepliesSent(), 1u);
  // The reply (24 characters) is on the line for 220 ms after its first
  // character; a second request read then ends 92 ms later, inside it.
  const uint64_t replyingUs = server_.NextDueUs();
  server_.Receive(request.data(), request.size(), replyingUs);
  EXPECT_EQ(server_.RepliesSent(), 1u);
  // Once the reply is over the instrument hears again.
  const uint64_t afterUs = replyingUs + WireTimeUs(24);
  // The last reply character is complete 23 character times after the first, so this request
  // begins one character time after the end of the reply.
  server_.Receive(request.data(), request.size(), afterUs);
  EXPECT_EQ(server_.RepliesSent(), 2u);
}

// A reply damaged on its way out: one bit of the first data byte flipped, the
// check byte as it was; replies to other commands pass untouched.
TEST_F(LineServerFixture, SpoiledRepliesFailTheirCheckByte) {
  struct Case {
    const char* name;
    // The command whose replies are damaged; -1 stands for none.
    int spoil;
    bool damaged;
  };
  const Case cases[] = {
      {"no damage", -1, false}, {"command 0", 0, true}, {"command 13", 13, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentLoop loop;
    loop.Add(InstrumentConfig{});
    LineServer server(loop);
    server.SpoilRepliesTo(c.spoil);
    const std::vector<uint8_t> request = Command0();
    server.Receive(request.data(), request.size(), 1'000'000);
    std::vector<uint8_t> out;
    // The latest time that is not the "nothing due" value, which brings out the whole reply in one
    // call.
    server.TakeDue(LineServer::kNever - 1, out);
    // These instruments have the default number of preambles, so the frame is searched for and not
    // expected at a fixed place. A negative result means that no reply was found.
    const long d = FindReply(out.data(), out.size(), kShortReplyDelimiter);
    ASSERT_GE(d, 0);
    const size_t at = static_cast<size_t>(d);
    // Four bytes of header, two of status, twelve of data and the check byte make 19.
    ASSERT_EQ(out.size() - at, 19u);
    // Data begins after four header bytes and two status bytes. Flipping bit 2 turns 254 into 250.
    EXPECT_EQ(out[at + 6], c.damaged ? (254 ^ 0x04) : 254);  // expansion code, data byte 0
    // An undamaged frame sums to 0. One flipped bit with the old check byte leaves exactly that
    // bit in the sum, so the damage has to show.
    EXPECT_EQ(ComputeChecksum(out.data() + at, 19) != 0, c.damaged);
  }
}

// True when hartsim would run with these arguments; `error` says why not.
bool Parse(int argc, const char* const* argv, HartsimOptions& options, std::string& error) {
  const cli::ParseResult result = ParseHartsimOptions(argc, argv, options);
  error = result.error;
  // Any outcome other than running counts as false here, whatever the error text holds.
  return result.outcome == cli::ParseOutcome::kRun;
}

TEST(HartsimOptionsTest, ParsesInstrumentSettings) {
  // Each option is followed by its value as a separate argument, apart from --write-protect, which
  // takes none and stands last.
  const char* argv[] = {"hartsim",  "--tag",
                        "PT-101",   "--busy",
                        "2",        "--address",
                        "3",        "--manufacturer",
                        "0x11",     "--device-id",
                        "0A0B0C",   "--date",
                        "7,3,1995", "--reply-preambles",
                        "2",        "--turnaround-ms",
                        "5",        "--variables",
                        "2",        "--write-protect"};
  HartsimOptions options;
  std::string error;
  // The array has no null pointer at its end, so the parser must keep to the count it is given.
  ASSERT_TRUE(Parse(static_cast<int>(std::size(argv)), argv, options, error)) << error;
  ASSERT_EQ(options.instruments.size(), 1u);
  const InstrumentConfig& k = options.instruments[0];
  EXPECT_EQ(k.tag, "PT-101");
  EXPECT_EQ(k.busyAnswers, 2u);
  // Only the number of busy answers was given; the command they apply to is the default.
  EXPECT_EQ(k.busyCommand, 13);
  EXPECT_EQ(k.pollingAddress, 3);
  EXPECT_EQ(k.manufacturerId, 0x11);
  // Six hexadecimal digits give three bytes, the first pair going to deviceId[0].
  EXPECT_EQ(k.deviceId[0], 0x0A);
  EXPECT_EQ(k.deviceId[2], 0x0C);
  EXPECT_EQ(k.date.day, 7);
  EXPECT_EQ(k.date.month, 3);
  // Years are kept as the number since 1900, so 1995 becomes 95.
  EXPECT_EQ(k.date.year, 95);
  EXPECT_EQ(k.replyPreambles, 2);
  // Given in milliseconds, kept in microseconds: 5 becomes 5000.
  EXPECT_EQ(k.turnaroundUs, 5000u);
  EXPECT_EQ(k.dynamicVariables, 2);
  EXPECT_TRUE(k.writeProtected);
  EXPECT_TRUE(options.devicePath.empty());
}

TEST(HartsimOptionsTest, RevisionsFlagsNumbersAndTexts) {
  const char* argv[] = {"hartsim",   "--revisions", "5,1,7,4", "--flags", "0x02",
                        "--address", "010",         "--tag",   "pt-101"};
  HartsimOptions options;
  std::string error;
  ASSERT_TRUE(Parse(static_cast<int>(std::size(argv)), argv, options, error)) << error;
  const InstrumentConfig& k = options.instruments[0];
  // The four numbers are read in the order universal, device, software, hardware. They all differ,
  // so a swapped pair would be noticed.
  EXPECT_EQ(k.universalRevision, 5);
  EXPECT_EQ(k.deviceRevision, 1);
  EXPECT_EQ(k.softwareRevision, 7);
  EXPECT_EQ(k.hardwareRevision, 4);
  EXPECT_EQ(k.flags, 0x02);
  EXPECT_EQ(k.pollingAddress, 10);  // decimal, not octal
  EXPECT_EQ(k.tag, "PT-101");       // packed ASCII has no small letters
}

TEST(HartsimOptionsTest, DefaultLoopAndDevice) {
  const char* argv[] = {"hartsim", "--tag", "X", "--default-loop", "--device", "/dev/ttyUSB0"};
  HartsimOptions options;
  std::string error;
  ASSERT_TRUE(Parse(6, argv, options, error)) << error;
  EXPECT_EQ(options.instruments.size(), DefaultLoop().size());
  // The tag came before --default-loop and still holds: the default loop does not overwrite it,
  // and it goes to the first instrument.
  EXPECT_EQ(options.instruments[0].tag, "X");
  EXPECT_EQ(options.devicePath, "/dev/ttyUSB0");
}

TEST(HartsimOptionsTest, RefusesBadOptions) {
  struct Case {
    std::vector<const char*> args;
  };
  // Each entry breaks one rule: a number out of range, a missing value, an unknown name or a stray
  // character. Several device ids, such as "+12345" and "0x1234", have the right length of six, so
  // the digits themselves must be checked. 1e39 is a well-formed number but larger than a float
  // can hold, and "~" has no place in packed ASCII.
  const Case cases[] = {{{"--address", "16"}},
                        {{"--address"}},
                        {{"--bogus"}},
                        {{"--device-id", "12345"}},
                        {{"--date", "32,1,1995"}},
                        {{"--date", "1,1,1899"}},
                        {{"--busy", "-1"}},
                        {{"--reply-preambles", "1"}},
                        {{"--pv", "abc"}},
                        {{"--tag", "TOO-LONG-TAG"}},
                        {{"--tag", "A~B"}},
                        {{"--revisions", "5,1,7"}},
                        {{"--revisions", "5,1,7,4,2"}},
                        {{"--flags", "256"}},
                        {{"--address", "0x"}},
                        // Numbers are digits and nothing else.
                        {{"--address", " 5"}},
                        {{"--address", "5 "}},
                        {{"--address", "+5"}},
                        {{"--address", "5x"}},
                        {{"--address", "0x-1"}},
                        {{"--busy", "+1"}},
                        {{"--date", "7, 3,1995"}},
                        {{"--device-id", "0x1234"}},
                        {{"--device-id", "+12345"}},
                        {{"--device-id", "-12345"}},
                        {{"--device-id", " 12345"}},
                        {{"--device-id", "12345G"}},
                        {{"--pv", "inf"}},
                        {{"--pv", "nan"}},
                        {{"--pv", "1e39"}},
                        {{"--pv", " 1.5"}},
                        {{"--pv", "1.5 "}},
                        {{"--pv", "0x1p3"}},
                        {{"--pv-amplitude", "-inf"}},
                        {{"--spoil-reply", "256"}},
                        {{"--spoil-reply"}}};
  for (const Case& c : cases) {
    std::vector<const char*> argv{"hartsim"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // argv[2] is there only when the case has a value; options tested without one have just two
    // arguments.
    SCOPED_TRACE(std::string(argv[1]) + (argv.size() > 2 ? std::string(" ") + argv[2] : ""));
    HartsimOptions options;
    std::string error;
    EXPECT_FALSE(Parse(static_cast<int>(argv.size()), argv.data(), options, error));
    // A refusal must come with a reason; the wording is compared in other tests.
    EXPECT_FALSE(error.empty());
  }
}

TEST(HartsimOptionsTest, NumbersAndLineFaults) {
  // A leading minus does not turn "-12.5" into an option name: what follows --pv is taken as its
  // value. The device id mixes capital and small hexadecimal digits on purpose.
  const char* argv[] = {
      "hartsim", "--pv",          "-12.5", "--pv-amplitude",  "1e2", "--device-id",
      "00FFaa",  "--spoil-reply", "13",    "--keep-exclusive"};
  HartsimOptions options;
  std::string error;
  ASSERT_TRUE(Parse(static_cast<int>(std::size(argv)), argv, options, error)) << error;
  const InstrumentConfig& k = options.instruments[0];
  // Both this and 100 can be held exactly in a float, so comparing for equality is sound.
  EXPECT_EQ(k.pvBase, -12.5f);
  EXPECT_EQ(k.pvAmplitude, 100.0f);
  EXPECT_EQ(k.deviceId[1], 0xFF);
  EXPECT_EQ(k.deviceId[2], 0xAA);
  EXPECT_EQ(options.spoilCommand, 13);
  EXPECT_TRUE(options.keepExclusive);

  const char* plain[] = {"hartsim"};
  // The options object is the one filled above. The expectations after this call hold only if
  // parsing starts again from the defaults and does not add to what was there.
  ASSERT_TRUE(Parse(1, plain, options, error));
  EXPECT_EQ(options.spoilCommand, -1);
  EXPECT_FALSE(options.keepExclusive);
}

// Options each well formed whose instruments could not be: the loop is
// refused with what is wrong with it.
TEST(HartsimOptionsTest, RefusesALoopNoRealOneCouldBe) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    // This one text decides both checks below: whether the arguments are accepted and what the
    // error must be.
    std::string expected;  // "" when the loop is served
  };
  // Century years are leap years only when 400 divides them, so 29 February fails in 1900 and
  // passes in 2000. A base and swing of 3e38 each reach 6e38, beyond the float limit of about
  // 3.4e38, while 1e38 twice gives 2e38 and fits. With --default-loop, --address moves the first
  // instrument, and address 1 is already taken by the second. The message names the instrument by
  // number when the loop has several. Where no revision is given, the cases about addresses, long
  // tags and bursts meet the default, 5.
  const Case cases[] = {
      {"31 February", {"--date", "31,2,1995"}, "the date 31,2,1995 is no day of the calendar"},
      {"31 April", {"--date", "31,4,1995"}, "the date 31,4,1995 is no day of the calendar"},
      {"29 February 1900", {"--date", "29,2,1900"}, "the date 29,2,1900 is no day of the calendar"},
      {"29 February 2000", {"--date", "29,2,2000"}, ""},
      {"29 February 1996", {"--date", "29,2,1996"}, ""},
      {"two instruments at one address",
       {"--default-loop", "--address", "1"},
       "two instruments at polling address 1"},
      {"another address", {"--default-loop", "--address", "2"}, ""},
      {"a swing that overflows",
       {"--pv", "3e38", "--pv-amplitude", "3e38"},
       "the primary variable's base and swing together go beyond the largest float"},
      {"a negative swing that overflows",
       {"--pv", "-3e38", "--pv-amplitude", "-3e38"},
       "the primary variable's base and swing together go beyond the largest float"},
      {"large but finite", {"--pv", "1e38", "--pv-amplitude", "1e38"}, ""},
      {"one instrument of the loop",
       {"--default-loop", "--date", "30,2,1995"},
       "instrument 1: the date 30,2,1995 is no day of the calendar"},
      {"an empty device path", {"--device", ""}, "option --device needs a value (PATH)"},
      {"polling address 16 on revision 5",
       {"--address", "16"},
       "polling address 16 needs universal revision 6 or 7"},
      {"polling address 63 on revision 7", {"--universal-revision", "7", "--address", "63"}, ""},
      {"a long tag on revision 5",
       {"--long-tag", "X"},
       "a long tag needs universal revision 6 or 7"},
      {"command 13 cannot burst",
       {"--burst-command", "13"},
       "command 13 cannot burst from an instrument of universal revision 5"},
      {"command 9 bursts from revision 6",
       {"--universal-revision", "6", "--burst-command", "9"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv{"hartsim"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    HartsimOptions options;
    std::string error;
    EXPECT_EQ(Parse(static_cast<int>(argv.size()), argv.data(), options, error),
              c.expected.empty());
    // Compared in the accepted cases too, where the error must be left empty.
    EXPECT_EQ(error, c.expected);
  }
}

TEST(HartsimOptionsTest, BurstModeAndTheLongTag) {
  // The long tag is given in UTF-8. The escape \xBC ends by itself there, because the "h" after it
  // is no hexadecimal digit.
  const char* argv[] = {"hartsim",
                        "--universal-revision",
                        "7",
                        "--burst-command",
                        "3",
                        "--burst-period-ms",
                        "2000",
                        "--long-tag",
                        "K\xC3\xBChler 7",
                        "--address",
                        "40"};
  HartsimOptions options;
  std::string error;
  ASSERT_TRUE(Parse(static_cast<int>(std::size(argv)), argv, options, error)) << error;
  const InstrumentConfig& k = options.instruments[0];
  EXPECT_TRUE(k.burstMode);
  EXPECT_EQ(k.burstCommand, 3);
  EXPECT_EQ(k.burstPeriodMs, 2000u);
  // The two bytes C3 BC carry the bits of the single character FC, so the text becomes one byte
  // shorter.
  EXPECT_EQ(k.longTag, "K\xFChler 7");  // ISO Latin-1
  EXPECT_EQ(k.pollingAddress, 40);
  // Three refusals at revision 7: a burst period of 499 ms, a control character in the long tag,
  // and address 64, one above the 63 accepted elsewhere. Here option and value share one argument,
  // joined by "=", which is why three arguments are enough.
  for (const char* bad : {"--burst-period-ms=499", "--long-tag=\x1b[2J", "--address=64"}) {
    SCOPED_TRACE(bad);
    const char* args[] = {"hartsim", "--universal-revision=7", bad};
    EXPECT_FALSE(Parse(3, args, options, error));
  }
}

// A bad value (or name) of any length is quoted, but at most its first 40
// characters.
TEST(HartsimOptionsTest, ErrorsQuoteAtMostFortyCharacters) {
  const std::string forty(40, '7');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  };
  // Forty sevens are too large for a float, so --pv refuses them, and at exactly forty characters
  // they are quoted whole. Beyond that the quote is cut and three dots follow the closing
  // quotation mark. For the unknown option the two dashes count as well: the name has 42
  // characters, and the quote keeps the dashes and 38 sevens.
  const Case cases[] = {
      {"short value", {"--tag", "A~B"}, "bad value for --tag: \"A~B\""},
      {"forty characters", {"--pv", forty}, "bad value for --pv: \"" + forty + "\""},
      {"longer value",
       {"--address", forty + std::string(10'000, 'x')},
       "bad value for --address: \"" + forty + "\"..."},
      {"long unknown option", {"--" + forty}, "unknown option \"--" + forty.substr(2) + "\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv{"hartsim"};
    // Only pointers are stored; the strings belong to the case and outlive the call.
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    HartsimOptions options;
    std::string error;
    EXPECT_FALSE(Parse(static_cast<int>(argv.size()), argv.data(), options, error));
    EXPECT_EQ(error, c.expected);
  }
}

// Each --instrument is one instrument of the loop, its keys read as their
// options read them; what a list leaves unset is the single instrument's,
// but for a polling address and device id of its own.
TEST(HartsimOptionsTest, InstrumentListsBuildTheLoop) {
  // Commas separate the keys of a list, so a date inside one is written with slashes. The third
  // list is joined to its option by "=", where only the first "=" ends the option name and the
  // second belongs to the key.
  const char* argv[] = {"hartsim",
                        "--instrument",
                        "tag=ft-1,address=7,device-id=0A0B0C,revision=7,pv=-1.5,turnaround=40",
                        "--instrument",
                        "date=7/3/1995,manufacturer=0x11,variables=2,busy=1",
                        "--instrument=descriptor=THIRD",
                        "--message",
                        "FIRST ONE"};
  HartsimOptions options;
  std::string error;
  ASSERT_TRUE(Parse(static_cast<int>(std::size(argv)), argv, options, error)) << error;
  ASSERT_EQ(options.instruments.size(), 3u);
  const InstrumentConfig& first = options.instruments[0];
  EXPECT_EQ(first.tag, "FT-1");
  EXPECT_EQ(first.pollingAddress, 7);
  EXPECT_EQ(first.deviceId[0], 0x0A);
  EXPECT_EQ(first.deviceId[2], 0x0C);
  EXPECT_EQ(first.universalRevision, 7);
  EXPECT_EQ(first.pvBase, -1.5f);
  // The turnaround key is in milliseconds like its option, so 40 becomes 40'000 microseconds.
  EXPECT_EQ(first.turnaroundUs, 40'000u);
  EXPECT_EQ(first.message, "FIRST ONE");  // the instrument options change the first
  const InstrumentConfig& second = options.instruments[1];
  // No tag was given in this list, so the default one stays; the first instrument's tag is not
  // carried over.
  EXPECT_EQ(second.tag, "HARTSIM");
  // The polling address left unset is the place in the loop counted from 0: 1 here and 2 for the
  // third. The last byte of the device id grows the same way, from 03 to 04 and 05.
  EXPECT_EQ(second.pollingAddress, 1);
  EXPECT_EQ(second.deviceId[2], 0x04);  // 010203 plus its place
  EXPECT_EQ(second.date.day, 7);
  EXPECT_EQ(second.date.month, 3);
  EXPECT_EQ(second.date.year, 95);
  EXPECT_EQ(second.manufacturerId, 0x11);
  EXPECT_EQ(second.dynamicVariables, 2);
  EXPECT_EQ(second.busyAnswers, 1u);
  // The --message option changed the first instrument and left this one with the default text.
  EXPECT_EQ(second.message, InstrumentConfig{}.message);
  const InstrumentConfig& third = options.instruments[2];
  EXPECT_EQ(third.descriptor, "THIRD");
  EXPECT_EQ(third.pollingAddress, 2);
  EXPECT_EQ(third.deviceId[2], 0x05);
}

TEST(HartsimOptionsTest, InstrumentListsAreReadStrictly) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Sixteen instruments at addresses 0 to 15. No address occurs twice, so the refusal can only be
  // about their number.
  std::vector<std::string> sixteen;
  for (int a = 0; a < 16; ++a) {
    sixteen.push_back("--instrument");
    sixteen.push_back("address=" + std::to_string(a % 16));
  }
  // Address 64 is refused when the key is read; 16 gets past that and is refused afterwards, when
  // the finished loop is checked against the default revision. In "date=7,3,1995" the comma ends
  // the value, so only "7" is quoted. A comma at the end leaves an empty part, which is refused as
  // well, even before the impossible date ahead of it is complained of. A part needs a name, an
  // "=" and a value that its key accepts.
  const Case cases[] = {
      {{"--instrument", "address=64"}, "bad value for address in --instrument: \"64\""},
      {{"--instrument", "address=16"}, "polling address 16 needs universal revision 6 or 7"},
      {{"--instrument", "address=+1"}, "bad value for address in --instrument: \"+1\""},
      {{"--instrument", "address="}, "bad value for address in --instrument: \"\""},
      {{"--instrument", "turnaround=10001"}, "bad value for turnaround in --instrument: \"10001\""},
      {{"--instrument", "revision=4"}, "bad value for revision in --instrument: \"4\""},
      {{"--instrument", "device-id=12345"}, "bad value for device-id in --instrument: \"12345\""},
      {{"--instrument", "pv=nan"}, "bad value for pv in --instrument: \"nan\""},
      {{"--instrument", "tag=TOO-LONG-TAG"}, "bad value for tag in --instrument: \"TOO-LONG-TAG\""},
      {{"--instrument", "date=31/2/1995,"}, "bad part of --instrument: \"\""},
      {{"--instrument", "date=7,3,1995"}, "bad value for date in --instrument: \"7\""},
      {{"--instrument", "address"}, "bad part of --instrument: \"address\""},
      {{"--instrument", "=5"}, "bad part of --instrument: \"=5\""},
      {{"--instrument", "colour=red"}, "unknown key \"colour\" in --instrument"},
      {{"--instrument", "revisions=5,1,7,4"}, "unknown key \"revisions\" in --instrument"},
      {{"--instrument", "tag=A,tag=B"}, "key tag given twice in one --instrument"},
      {{"--instrument", "tag=A", "--default-loop"},
       "option --default-loop cannot be used with --instrument"},
      {sixteen, "more than 15 instruments (--instrument)"},
      // The loop they build is checked as any loop is.
      {{"--instrument", "address=3", "--instrument", "tag=B", "--instrument", "address=3"},
       "two instruments at polling address 3"},
      {{"--instrument", "tag=A", "--instrument", "date=31/2/1995"},
       "instrument 2: the date 31,2,1995 is no day of the calendar"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"hartsim"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    HartsimOptions options;
    std::string error;
    EXPECT_FALSE(Parse(static_cast<int>(argv.size()), argv.data(), options, error));
    // The whole message is compared, so a change of wording in the parser has to be made here too.
    EXPECT_EQ(error, c.expected);
  }
}

}  // namespace
}  // namespace hart::sim
