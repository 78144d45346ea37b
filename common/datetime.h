// Local wall-clock time stamps as days since 1899-12-30 00:00 (the fraction
// is the time of day), and the time texts of traffic lines and log headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

using TDateTime = double;

struct TDateParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// Local time now, to the millisecond. Safe from any thread.
TDateTime Now();
// The local time of a Unix time in milliseconds; what Now() uses. The zone's
// offset is asked once a second on each thread. Any thread.
TDateTime LocalDateTimeOfUnixMs(int64_t ms);
// The local time of a Unix time in seconds; none when it cannot be converted.
std::optional<TDateTime> UnixToLocalDateTime(int64_t secs, int millisecond = 0);

TDateTime EncodeDateTime(const TDateParts& p);
TDateParts DecodeDateTime(TDateTime t);

// Whole days since 1899-12-30 (the date part).
int64_t DateOf(TDateTime t);

// The one time formatter: t written by format, in which "yyyy", "mm", "dd",
// "hh", "nn", "ss" and "zzz" are the year, month, day, hour, minute,
// second and millisecond, zero-filled to the token's width; every other
// character stands for itself. Any thread.
std::string FormatDateTimeText(std::string_view format, TDateTime t);
// The same, appended to out.
void AppendDateTimeText(std::string& out, std::string_view format, TDateTime t);
// "hh:nn:ss,zzz", e.g. "14:03:07,125".
std::string FormatLongTime(TDateTime t);
// "dd.mm.yyyy hh:nn:ss,zzz".
std::string FormatLongDateTime(TDateTime t);

// The one monotonic clock (CLOCK_MONOTONIC) of time-outs, timers and
// pauses, in nanoseconds and in milliseconds. Any thread.
int64_t MonotonicNs();
int64_t MonotonicMs();

}  // namespace tarvex
