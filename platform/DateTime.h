#pragma once
// The shared date-time value: a local calendar date and time of day with millisecond
// resolution. It carries no time zone; whoever stores it decides how its fields are read.

#include <compare>

namespace dv {

struct TDateTime {
  int Year = 1899;
  int Month = 12; // 1..12
  int Day = 30;   // 1..31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;

  // True when every field lies in its calendar range (years 1601 to 30827).
  bool IsValid() const;

  auto operator<=>(const TDateTime&) const = default;
};

// The current local date and time.
TDateTime Now();

} // namespace dv
