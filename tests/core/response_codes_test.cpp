#include "core/response_codes.h"

#include <gtest/gtest.h>

#include <string>

#include "core/status_codes.h"

namespace hart {
namespace {

// The classes that report warnings are those the instruments treat as
// warnings (their commands are carried out and their replies carry data).
TEST(ResponseCodesTest, WarningClassesAgreeWithTheWarningCodes) {
  // Goes through every code without the top bit. The class table and IsWarningCode are separate
  // sources, so a change to one of them has to be made in the other.
  for (int code = 0; code < 128; ++code) {
    const ResponseClass c = ResponseClassTable[static_cast<size_t>(code)];
    const bool warningClass =
        c == ResponseClass::kWarningByCommand || c == ResponseClass::kUndefinedWarning;
    EXPECT_EQ(warningClass, IsWarningCode(static_cast<uint8_t>(code))) << code;
    EXPECT_EQ(KindOf(static_cast<uint8_t>(code)),
              code == 0 ? ResponseKind::kSuccess
                        : (warningClass ? ResponseKind::kWarning : ResponseKind::kError))
        << code;
  }
}

// The data of a reply are taken for success and the warnings only: never
// for an error, never with bit 7 (a communication error report), whatever
// its low bits say.
TEST(ResponseCodesTest, OnlySuccessAndWarningsCarryData) {
  for (int code = 0; code < 256; ++code) {
    const auto rc = static_cast<uint8_t>(code);
    const ResponseKind kind = KindOf(rc);
    EXPECT_EQ(ReplyCarriesData(rc),
              kind == ResponseKind::kSuccess || kind == ResponseKind::kWarning)
        << code;
  }
  for (const uint8_t rc : {0, 8, 14, 24, 27, 30, 31, 96, 111, 127})
    EXPECT_TRUE(ReplyCarriesData(rc));
  for (const uint8_t rc : {2, 6, 16, 28, 32, 33, 64, 0x80, 0x82, 0x88, 0x90, 0xC0, 0xFF}) {
    EXPECT_FALSE(ReplyCarriesData(rc)) << int{rc};
  }
}

// One line of words per code, in the words of the response-code screens.
TEST(ResponseCodesTest, OneLineOfWordsForEveryKindOfCode) {
  struct Case {
    uint8_t command, code;
    const char* text;
  };
  // Code 8 shows why the command is needed: it has a meaning for command 3 but is not valid for
  // 35. 0xD8 is 0x80 | 0x40 | 0x10 | 0x08 and names three errors, from the highest bit down; 0xA2
  // is 0x80 | 0x20 | 0x02 and names two. 0x80 alone has no list.
  const Case cases[] = {
      {3, 0, "success"},
      {3, 2, "Invalid Selection"},
      {47, 32, "Busy"},
      {1, 64, "Command Not Implemented"},
      {3, 6, "Xmitter Specific Command Error"},
      {3, 100, "Undefined Warning"},
      {3, 40, "Undefined Error"},
      {3, 8, "Field Instrument warning of Update Failure"},
      {37, 14,
       "Field Instrument warning of New Lower Range Value Pushed Upper Range Value Over Sensor "
       "Limit"},
      {35, 13, "Upper and Lower Range Values Out of Limits"},
      {46, 9, "Not in Proper Current Mode"},
      {35, 8, "a warning that is not valid for this command"},
      {40, 9, "an error that is not valid for this command"},
      {13, 0x80, "communication error"},
      {13, 0xD8,
       "communication error: vertical parity error, framing error, longitudinal "
       "parity error"},
      {13, 0xA2, "communication error: overrun error, buffer overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.code));
    EXPECT_EQ(ResponseCodeText(c.command, c.code), c.text);
  }
  EXPECT_EQ(KindOf(0x80), ResponseKind::kCommunicationError);
  // KindOf takes no command, so a code is a warning or an error whatever command it answers.
  EXPECT_STREQ(ResponseKindWords(KindOf(14)), "warning");
}

}  // namespace
}  // namespace hart
