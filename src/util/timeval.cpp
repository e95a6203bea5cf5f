/*
 * Converts between instants (seconds since the Unix epoch, nanoseconds and a UTC offset) and
 * calendar fields, and formats and parses them. ToCivil adds the offset and splits the result into
 * whole days, by floor division, and the seconds within that day. FromCivil reverses this and
 * subtracts the offset. The parsers read text with Scanner and check ranges with ValidFields
 * before calling FromCivil, which assumes valid fields. Now is the only function that reads the
 * clock and the local time zone.
 */
#include "util/timeval.h"

#include <time.h>

#include <cstdio>

namespace brenlow {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so February and its leap day end the year, and January and
  // February belong to the year before. An era is 400 years of 146097 days; for negative years it
  // is rounded toward the era below.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March 1 gives (0+2)/5+0 = 0, and January 1 gives
  // (1530+2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For example, 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 584388+135080-719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward minus infinity: FloorDiv(-1, 86400) is -1, where plain division gives 0. So a
// second before the epoch falls on the day before it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int m, int64_t y) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes kDays.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// v must be 0 to 99.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    y = -y;
  }
  char buf[24];
  // Pads to at least four digits after the sign, so year 5 gives "0005" and year -5 gives "-0005".
  int n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  out.append(buf, n);
}

void AppendDate(std::string& out, const CivilTime& c) {
  AppendYear(out, c.year);
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
}

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  // Index of the next unread byte; each reader advances it only past what it accepts, apart from a
  // failed Offset or Digits.
  size_t i = 0;

  bool Done() const { return i == s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++i;
    return true;
  }
  bool IsDigit(size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  // Reads between min and max digits.
  bool Digits(int min, int max, int& v) {
    // Stops after max digits even when more follow; callers that need an exact width check the
    // next byte themselves.
    int n = 0;
    v = 0;
    while (n < max && IsDigit(i)) {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n >= min;
  }
  // Reads a fraction after '.', keeping nine digits; needs at least one digit.
  bool Fraction(int32_t& nanos) {
    // A '.' without a digit after it fails and leaves i on the '.'.
    if (!Peek('.') || !IsDigit(i + 1)) return false;
    ++i;
    int n = 0;
    nanos = 0;
    while (IsDigit(i)) {
      if (n < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    // Scales to nanoseconds: ".5" reads 5 and becomes 500000000; from ".1234567891" only 123456789
    // is kept.
    for (; n < 9; ++n) nanos *= 10;
    return true;
  }
  bool Offset(int32_t& offset, bool allow_lower_z) {
    if (Eat('Z') || (allow_lower_z && Eat('z'))) {
      offset = 0;
      return true;
    }
    if (!Peek('+') && !Peek('-')) return false;
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int hh, mm;
    if (!Digits(2, 2, hh) || !Eat(':') || !Digits(2, 2, mm)) return false;
    if (hh > 23 || mm > 59) return false;
    // For example, "-05:30" gives -(18000+1800) = -19800.
    offset = sign * (hh * 3600 + mm * 60);
    return true;
  }
};

bool ValidFields(int64_t y, int mo, int d, int h, int mi, int sec) {
  // Only upper bounds are checked for the time fields, since Digits yields no negative values; a
  // leap second 60 is rejected.
  return mo >= 1 && mo <= 12 && d >= 1 && d <= DaysIn(mo, y) && h <= 23 && mi <= 59 && sec <= 59;
}

}  // namespace

Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanos,
               int32_t offset_seconds) {
  Time t;
  const int64_t days = DaysFromCivil(year, month, day);
  // Local seconds minus the offset give UTC: 1970-01-01T01:00:00+01:00 gives 3600-3600 = 0.
  t.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset_seconds;
  return t;
}

CivilTime ToCivil(const Time& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  // For example, unix_seconds -1 at offset 0 gives day -1 and secs 86399, which is 1969-12-31
  // 23:59:59.
  const int64_t secs = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  Time t;
  t.unix_seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  // tm_gmtoff is the zone's offset at that very instant, daylight saving included.
  t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  const CivilTime c = ToCivil(t);
  AppendDate(out, c);
  out += 'T';
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
  if (c.nanos != 0) {
    char frac[10];
    int32_t v = c.nanos;
    // Writes all nine digits, leading zeros included, and then drops the trailing zeros: 120000000
    // becomes ".12" and 5 becomes ".000000005".
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  // A zero offset is always written as "Z", so a time read with "+00:00" is written back with "Z".
  if (t.offset_seconds == 0) {
    out += 'Z';
    return;
  }
  int32_t off = t.offset_seconds;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Sub-minute parts of historical offsets are dropped, as RFC 3339 has no
  // place for them.
  Append2(out, off / 3600);
  out += ':';
  Append2(out, off / 60 % 60);
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

std::string FormatMinute(const Time& t) {
  const CivilTime c = ToCivil(t);
  std::string out;
  AppendDate(out, c);
  out += ' ';
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  return out;
}

std::string FormatSecond(const Time& t) {
  std::string out = FormatMinute(t);
  out += ':';
  Append2(out, ToCivil(t).second);
  return out;
}

std::optional<Time> ParseYamlTimestamp(std::string_view s) {
  Scanner sc{s};
  // Digits stops after four digits, so the IsDigit check is what rejects a year such as "20245".
  int y, mo, d;
  // The year has exactly four digits.
  if (!sc.Digits(4, 4, y) || sc.IsDigit(sc.i) || !sc.Eat('-') || !sc.Digits(1, 2, mo) ||
      !sc.Eat('-') || !sc.Digits(1, 2, d)) {
    return std::nullopt;
  }
  // A date alone is midnight UTC.
  if (sc.Done()) {
    if (!ValidFields(y, mo, d, 0, 0, 0)) return std::nullopt;
    return FromCivil(y, mo, d, 0, 0, 0, 0, 0);
  }
  const char sep = s[sc.i];
  // After a space no offset is read, so the time is UTC and any text after it fails the Done
  // check.
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  ++sc.i;
  int h, mi, sec;
  if (!sc.Digits(1, 2, h) || !sc.Eat(':') || !sc.Digits(1, 2, mi) || !sc.Eat(':') ||
      !sc.Digits(1, 2, sec)) {
    return std::nullopt;
  }
  int32_t nanos = 0;
  if (sc.Peek('.') && !sc.Fraction(nanos)) return std::nullopt;
  int32_t offset = 0;
  // Only the upper-case 'Z' is accepted here, unlike in ParseRFC3339.
  if (sep != ' ' && !sc.Offset(offset, false)) return std::nullopt;
  if (!sc.Done() || !ValidFields(y, mo, d, h, mi, sec)) return std::nullopt;
  return FromCivil(y, mo, d, h, mi, sec, nanos, offset);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  Scanner sc{s};
  int y, mo, d, h, mi, sec;
  // Each field must have exactly its full number of digits, so "2024-1-05" fails.
  if (!sc.Digits(4, 4, y) || !sc.Eat('-') || !sc.Digits(2, 2, mo) || !sc.Eat('-') ||
      !sc.Digits(2, 2, d)) {
    return std::nullopt;
  }
  if (!sc.Eat('T') && !sc.Eat('t')) return std::nullopt;
  if (!sc.Digits(2, 2, h) || !sc.Eat(':') || !sc.Digits(2, 2, mi) || !sc.Eat(':') ||
      !sc.Digits(2, 2, sec)) {
    return std::nullopt;
  }
  int32_t nanos = 0;
  if (sc.Peek('.') && !sc.Fraction(nanos)) return std::nullopt;
  int32_t offset = 0;
  if (!sc.Offset(offset, true) || !sc.Done() || !ValidFields(y, mo, d, h, mi, sec)) {
    return std::nullopt;
  }
  return FromCivil(y, mo, d, h, mi, sec, nanos, offset);
}

}  // namespace brenlow
