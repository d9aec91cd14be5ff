#include "platform/calendar.h"

#include <time.h>

namespace hart {

CalendarDate LocalDate() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // January 2024 arrives here as month 0, year 124.
  return CalendarDate{local.tm_mday, local.tm_mon + 1, local.tm_year + 1900};
}

uint64_t WallSeconds() {
  const time_t now = time(nullptr);
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

}  // namespace hart
