// The master's own traffic in a --trace file, read back with tshark as a
// user would: the search of the loop and the characteristics read, every
// request and reply in order with the master's verdict on each.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "master/actions.h"
#include "tests/master/screen_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark.h"
#include "trace/frame_trace.h"

namespace hart {
namespace {

using test::EpochUs;
using test::TsharkFields;

constexpr uint64_t kEpochUs = 1'700'000'000'000'000;

class MasterTraceTest : public ::testing::TestWithParam<const MasterBuild*> {};
INSTANTIATE_TEST_SUITE_P(Builds, MasterTraceTest, ::testing::Values(&kBuildA, &kBuildB),
                         testing::MasterBuildName);

// One packet as tshark decodes it.
struct Packet {
  bool request;
  std::string command;
  std::string shortAddress;  // short frames
  std::string longAddress;   // long frames
  std::string comment;       // replies: the verdict at the comment's end
  std::string tag;           // the command 13 reply
};

TEST_P(MasterTraceTest, SearchAndCharacteristicsDecodeInOrder) {
  const MasterBuild& build = *GetParam();
  test::TempDir dir("master_trace");
  ASSERT_TRUE(dir.Made());
  const std::string path = dir.File("master.pcapng");
  std::string whyNot;
  std::unique_ptr<trace::FrameTrace> trace =
      trace::FrameTrace::Create(path, trace::TraceSide::kMaster, "hartmenu test", kEpochUs, whyNot);
  ASSERT_NE(trace, nullptr) << whyNot;

  // The default loop: a revision 5 instrument at address 0 and a revision 7
  // one at 1. The first reply of all, address 0's, comes with a parity
  // error on its check byte; the second attempt gets it whole. Address 1
  // is chosen and its characteristics read.
  {
    testing::ScreenRig rig(sim::DefaultLoop(), build, *trace);
    sim::ReplyFault spoiled;
    spoiled.replies = 1;
    spoiled.flags = {{-1, kParityError}};
    rig.line->AddReplyFault(spoiled);
    rig.keys.Answer("1\n  ");  // the choice, the condition, the properties
    rig.Run(ShowCharacteristics);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.Appearances("Contains Bad Parity."), 1);
    rig.modemLine.Close();
  }
  trace.reset();

  std::vector<Packet> expected;
  auto search = [&expected](int address, std::vector<std::string> replies) {
    for (const std::string& verdict : replies) {
      expected.push_back({true, "0", std::to_string(address), "", "", ""});
      if (!verdict.empty())
        expected.push_back({false, "0", std::to_string(address), "", verdict, ""});
    }
  };
  search(0, {"rejected: line error on a character of the frame", "accepted"});
  search(1, {"accepted"});
  for (int address = 2; address < 16; ++address) search(address, {"", "", ""});
  // Temperature transmitter: manufacturer 0x11, device type 0x22, id 00 01 02.
  for (const char* command : {"13", "12", "16"}) {
    expected.push_back({true, command, "", "9122000102", "", ""});
    expected.push_back({false, command, "", "9122000102", "accepted",
                        command == std::string("13") ? "TT-202  " : ""});
  }

  const std::vector<std::vector<std::string>> rows = TsharkFields(
      path, {"frame.time_epoch", "ip.src", "hart_ip.message_type", "hart_ip.transaction_id",
             "hart_ip.pt.command", "hart_ip.pt.short_addr", "hart_ip.pt.long_address",
             "hart_ip.pt.response_code", "hart_ip.pt.rsp.tag", "frame.comment"});
  ASSERT_EQ(rows.size(), expected.size());
  const size_t searchRequestBytes = build.line.searchPreambles + 5u;
  const size_t longRequestBytes = 5 + 9;
  uint64_t lastUs = 0;
  uint64_t requestUs = 0;
  size_t requestBytes = 0;
  std::string sequence;
  int requests = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    const std::vector<std::string>& r = rows[i];
    const Packet& e = expected[i];
    EXPECT_EQ(r[1], e.request ? "127.0.0.1" : "127.0.0.2");
    EXPECT_EQ(r[2], e.request ? "0" : "1");
    EXPECT_EQ(r[4], e.command);
    EXPECT_EQ(r[5], e.shortAddress);
    EXPECT_EQ(r[6], e.longAddress);
    EXPECT_EQ(r[8], e.tag);
    const uint64_t atUs = EpochUs(r[0]);
    EXPECT_GT(atUs, lastUs);
    lastUs = atUs;
    if (e.request) {
      // Each request has a sequence number of its own; its reply repeats it.
      EXPECT_EQ(r[3], std::to_string(++requests));
      sequence = r[3];
      requestUs = atUs;
      requestBytes = e.shortAddress.empty() ? longRequestBytes : searchRequestBytes;
      EXPECT_EQ(r[9].rfind(std::to_string(e.shortAddress.empty() ? 5 : build.line.searchPreambles) +
                               " preambles",
                           0),
                0u)
          << r[9];
    } else {
      EXPECT_EQ(r[3], sequence);
      EXPECT_EQ(r[7], "0");  // response code
      EXPECT_GE(atUs - requestUs, WireTimeUs(requestBytes));
      const std::string& comment = r[9];
      ASSERT_GE(comment.size(), e.comment.size());
      EXPECT_EQ(comment.substr(comment.size() - e.comment.size()), e.comment) << comment;
    }
  }
}

}  // namespace
}  // namespace hart
