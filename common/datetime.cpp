/*
 * Converts between TDateTime day counts and calendar parts by way of day counts since 1970-01-01,
 * shifted by the day number of 1899-12-30, and writes time texts from format tokens. Local stamps
 * come from localtime_r, and LocalDateTimeOfUnixMs caches the zone offset per thread for one
 * second at a time. The monotonic clock for time-outs is read on its own, apart from the wall
 * clock.
 */
#include "common/datetime.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>

namespace tarvex {
namespace {

constexpr double kMsPerDay = 86400000.0;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so February's leap day falls at its end: January and February
  // belong to the previous year.
  y -= m <= 2;
  // Floor division by 400 for negative years; era is the 400-year cycle of 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: (153*mp+2)/5 gives the days before month mp, e.g. April (mp 1)
  // gives 155/5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The final subtraction makes 1970-01-01 day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three subtracted terms undo the 4-, 100- and 400-year leap days, so that the last day of a
  // leap year stays in its year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0..9 are March to December, 10 and 11 January and February, which then count toward the
  // next calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// The day number of 1899-12-30 since 1970-01-01, a negative value; subtracting it turns Unix day
// counts into TDateTime days.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);

}  // namespace

TDateTime EncodeDateTime(const TDateParts& p) {
  const int64_t days = DaysFromCivil(p.Year, static_cast<unsigned>(p.Month),
                                     static_cast<unsigned>(p.Day)) - kEpochOffset;
  // Time of day in ms; e.g. 14:03:07,125 gives 50587125, which becomes the fraction once divided
  // by the ms of a day.
  const int64_t ms = ((p.Hour * 60LL + p.Minute) * 60LL + p.Second) * 1000LL + p.Millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
}

TDateParts DecodeDateTime(TDateTime t) {
  // Round to the millisecond first so that 0.999... never shows as ",1000".
  const int64_t totalMs = std::llround(t * kMsPerDay);
  // Integer division truncates toward zero, so a stamp before 1899-12-30 leaves a negative
  // remainder, moved into the previous day below: -0.25 gives -21600000 ms, then day -1 at
  // 64800000 ms, i.e. 18:00 on 1899-12-29.
  int64_t days = totalMs / 86400000LL;
  int64_t ms = totalMs % 86400000LL;
  if (ms < 0) {
    ms += 86400000LL;
    --days;
  }
  TDateParts p;
  CivilFromDays(days + kEpochOffset, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.Millisecond = static_cast<int>(ms % 1000);
  return p;
}

// Goes through DecodeDateTime's rounding, so a stamp within half a millisecond before midnight
// counts as the next day.
int64_t DateOf(TDateTime t) {
  const TDateParts p = DecodeDateTime(t);
  return DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) -
         kEpochOffset;
}

std::optional<TDateTime> UnixToLocalDateTime(int64_t secs, int millisecond) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // None when localtime_r cannot convert secs.
  if (!localtime_r(&t, &tm)) return std::nullopt;
  TDateParts p;
  p.Year = tm.tm_year + 1900;
  p.Month = tm.tm_mon + 1;
  p.Day = tm.tm_mday;
  p.Hour = tm.tm_hour;
  p.Minute = tm.tm_min;
  p.Second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second shows as :59
  p.Millisecond = millisecond;
  return EncodeDateTime(p);
}

TDateTime LocalDateTimeOfUnixMs(int64_t ms) {
  // Floor division, so a negative time keeps its second: ms -1 gives second -1, not 0.
  const int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  // The zone's offset from UTC is asked once a second on each thread: every
  // block is stamped, and the zone rules are too slow (and take a lock of
  // the C library) for that. A change of the offset, daylight saving
  // included, shows from its first second on.
  thread_local int64_t offsetSecond = INT64_MIN;
  thread_local int64_t offsetMs = 0;
  if (secs != offsetSecond) {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // On failure it returns 0 (1899-12-30 00:00) and leaves the cache unchanged, so the next call
    // asks again.
    if (!localtime_r(&t, &tm)) return 0;
    offsetSecond = secs;
    offsetMs = static_cast<int64_t>(tm.tm_gmtoff) * 1000;
  }
  // Local ms since 1970 to days, then moved to the 1899-12-30 base: ms 0 at UTC offset 0 gives
  // 25569.
  return static_cast<TDateTime>(ms + offsetMs) / kMsPerDay - static_cast<TDateTime>(kEpochOffset);
}

TDateTime Now() {
  return LocalDateTimeOfUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

namespace {

// v in decimal, zero-filled to width as printf's "%0*d" would.
void AppendField(std::string& out, int v, int width) {
  // Room for the ten digits of any 32-bit value; the sign is written apart.
  char digits[12];
  int n = 0;
  // The magnitude is taken in unsigned arithmetic, so negating INT_MIN does not overflow.
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) {
    out += '-';
    // The minus sign counts toward the width, as with printf: -5 at width 3 gives "-05".
    --width;
  }
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

}  // namespace

void AppendDateTimeText(std::string& out, std::string_view format, TDateTime t) {
  const TDateParts p = DecodeDateTime(t);
  for (size_t i = 0; i < format.size();) {
    const std::string_view rest = format.substr(i);
    // Only these exact tokens match; "mm" is always the month, so minutes need "nn", and a lone
    // "y" or "h" is copied as it stands.
    if (rest.starts_with("yyyy")) { AppendField(out, p.Year, 4); i += 4; }
    else if (rest.starts_with("zzz")) { AppendField(out, p.Millisecond, 3); i += 3; }
    else if (rest.starts_with("hh")) { AppendField(out, p.Hour, 2); i += 2; }
    else if (rest.starts_with("nn")) { AppendField(out, p.Minute, 2); i += 2; }
    else if (rest.starts_with("ss")) { AppendField(out, p.Second, 2); i += 2; }
    else if (rest.starts_with("dd")) { AppendField(out, p.Day, 2); i += 2; }
    else if (rest.starts_with("mm")) { AppendField(out, p.Month, 2); i += 2; }
    else { out += format[i]; ++i; }
  }
}

std::string FormatDateTimeText(std::string_view format, TDateTime t) {
  std::string out;
  // Every token writes as many characters as it has, so the text is usually as long as the format;
  // the spare four bytes cover a sign or a wider year.
  out.reserve(format.size() + 4);
  AppendDateTimeText(out, format, t);
  return out;
}

std::string FormatLongTime(TDateTime t) { return FormatDateTimeText("hh:nn:ss,zzz", t); }

std::string FormatLongDateTime(TDateTime t) { return FormatDateTimeText("dd.mm.yyyy hh:nn:ss,zzz", t); }

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

}  // namespace tarvex
