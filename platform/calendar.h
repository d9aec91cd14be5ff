// The computer's calendar date, for what the user asks to stamp with today.
#pragma once

#include <cstdint>

namespace hart {

struct CalendarDate {
  int day;    // 1-31
  int month;  // 1-12
  int year;   // four digits
};

// Today in local time.
CalendarDate LocalDate();

// The time of day: seconds since 1970-01-01 UTC.
uint64_t WallSeconds();

}  // namespace hart
