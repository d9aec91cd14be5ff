// How the serial backend names a marked character from the driver's error
// counters.

#include <gtest/gtest.h>

#include "core/frame.h"
#include "link/line/serial_backend.h"

namespace hart {
namespace {

TEST(LineErrorCountsTest, CountersThatGrewNameTheError) {
  const LineErrorCounts before{3, 5, 1, 0, 2};
  struct Case {
    const char* name;
    LineErrorCounts after;
    uint8_t status;
    bool overrun;
  };
  const Case cases[] = {
      {"framing counter grew", {4, 5, 1, 0, 2}, kStatusDataReady | kFramingError, false},
      {"parity counter grew", {3, 6, 1, 0, 2}, kStatusDataReady | kParityError, false},
      {"both grew", {4, 7, 1, 0, 2}, kStatusDataReady | kFramingError | kParityError, false},
      {"none grew: parity", {3, 5, 1, 0, 2}, kStatusDataReady | kParityError, false},
      {"only break grew: parity", {3, 5, 1, 0, 3}, kStatusDataReady | kParityError, false},
      {"UART overrun", {3, 5, 2, 0, 2}, kStatusDataReady | kParityError, true},
      {"tty buffer overrun", {3, 6, 1, 1, 2}, kStatusDataReady | kParityError, true},
      // The counters are ints in the driver and wrap; a change is growth.
      {"wrapped counter", {-2147483647 - 1, 5, 1, 0, 2}, kStatusDataReady | kFramingError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkedStatus(before, c.after), c.status);
    EXPECT_EQ(OverrunGrew(before, c.after), c.overrun);
  }
}

}  // namespace
}  // namespace hart
