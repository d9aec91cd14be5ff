// Text as the records write it: what an instrument sends is never taken by
// a terminal, a CSV reader or a JSON parser for something else.
#include "reading/text.h"

#include <gtest/gtest.h>

#include <string>

namespace hart::reading {
namespace {

TEST(TextTest, JsonAndTerminalTextEscapeWhatIsNotPlain) {
  struct Case {
    std::string text, json, terminal;
  };
  const Case cases[] = {
      {"", "\"\"", ""},
      {"PT-101 kPA", "\"PT-101 kPA\"", "PT-101 kPA"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
      {"a\\b", "\"a\\\\b\"", "a\\\\b"},
      {"bell\x07", "\"bell\\u0007\"", "bell\\x07"},
      {"\x1b[2J", "\"\\u001b[2J\"", "\\x1b[2J"},
      {"del\x7f", "\"del\\u007f\"", "del\\x7f"},
      {"c1\xc2\x85", "\"c1\\u0085\"", "c1\\x85"},  // U+0085 (NEL)
      {"\xc2\xb0"
       "C",
       "\"\xc2\xb0"
       "C\"",
       "\xc2\xb0"
       "C"},                                         // a degree sign
      {"bad\xff!", "\"bad\\ufffd!\"", "bad\\xff!"},  // no UTF-8
      {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\"", "cut\\xe2\\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.json) << c.text;
    EXPECT_EQ(EscapeText(c.text), c.terminal) << c.text;
  }
}

}  // namespace
}  // namespace hart::reading
