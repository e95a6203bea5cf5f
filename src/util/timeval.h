// Time values as the registry keeps them: an instant with nanosecond
// resolution together with the UTC offset it was made or read with, so a
// value is written back exactly as it came. Pure functions except Now();
// all thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z of the instant; the default is the
  // zero time 0001-01-01T00:00:00Z.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999'999'999
  int32_t offset_seconds = 0;  // east of UTC

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;
};

// The current time with the process's local UTC offset, at full resolution.
Time Now();

// The fields of a time as seen in its own offset.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanos;
};
CivilTime ToCivil(const Time& t);

// Builds a time from civil fields read in the given offset. Fields must be in
// range (the parsers check them).
Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanos,
               int32_t offset_seconds);

// RFC 3339 with nanoseconds: YYYY-MM-DDTHH:MM:SS[.fraction without trailing
// zeros](Z|+HH:MM|-HH:MM), in the time's own offset.
std::string FormatRFC3339Nano(const Time& t);
void AppendRFC3339Nano(std::string& out, const Time& t);

// "YYYY-MM-DD HH:MM" and "YYYY-MM-DD HH:MM:SS" in the time's own offset.
std::string FormatMinute(const Time& t);
std::string FormatSecond(const Time& t);

// Reads an unquoted YAML timestamp in one of the forms the registry accepts
// (4-digit year; other fields one or two digits):
//   date "T" time [fraction] ("Z" | ±HH:MM)     and the same with "t"
//   date " " time [fraction]                    taken as UTC
//   date                                        midnight UTC
// Fractions keep nanoseconds; further digits are dropped. Returns nullopt
// when s is not such a timestamp or a field is out of range.
std::optional<Time> ParseYamlTimestamp(std::string_view s);

// Reads a complete RFC 3339 date-time (two-digit fields, "T" or "t",
// optional fraction, "Z", "z" or ±HH:MM). Returns nullopt otherwise.
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace brenlow
