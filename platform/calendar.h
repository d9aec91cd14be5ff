// The computer's calendar date, for what the user asks to stamp with today.
#pragma once

namespace hart {

struct CalendarDate {
  int day;    // 1-31
  int month;  // 1-12
  int year;   // four digits
};

// Today in local time.
CalendarDate LocalDate();

}  // namespace hart
