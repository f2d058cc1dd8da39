/*
 * Checks a TDateTime's fields against calendar ranges and builds the current local date and time
 * from the real-time clock.
 */
#include "platform/DateTime.h"

#include <ctime>

namespace dv {

namespace {
// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must lie in 1..12; IsValid checks that before calling.
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}
} // namespace

bool TDateTime::IsValid() const {
  if (Year < 1601 || Year > 30827 || Month < 1 || Month > 12) return false;
  return Day >= 1 && Day <= DaysInMonth(Year, Month) && Hour >= 0 && Hour < 24 && Minute >= 0 &&
         Minute < 60 && Second >= 0 && Second < 60 && Millisecond >= 0 && Millisecond < 1000;
}

TDateTime Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  TDateTime result;
  result.Year = local.tm_year + 1900;
  result.Month = local.tm_mon + 1;
  result.Day = local.tm_mday;
  result.Hour = local.tm_hour;
  result.Minute = local.tm_min;
  // A leap second shows as the last second of its minute.
  result.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
  // Truncates rather than rounds: 999,999,999 nanoseconds give 999.
  result.Millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return result;
}

} // namespace dv
