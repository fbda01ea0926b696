/*
 * Converts time points to and from the fixed-width UTC text kept in the database, and plugs that
 * conversion into SOCI. Writing goes through FormatDbTime, which drops everything below the
 * millisecond; reading goes through ParseDbTime, which answers nullopt for text it cannot accept.
 * The SOCI side turns that nullopt into an exception, so a bad timestamp fails the read instead of
 * yielding a wrong instant. NULL becomes the epoch for a plain time point and an empty optional
 * for an optional one.
 */
#include "data/sql_types.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <soci/error.h>

namespace quillora::data {
namespace {

// Succeeds only when the number fills the whole field: "1 " in a two-character field fails because
// parsing stops after one character.
bool ReadNumber(std::string_view text, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > text.size()) {
    return false;
  }
  const char* first = text.data() + pos;
  const auto [ptr, ec] = std::from_chars(first, first + len, out);
  return ec == std::errc() && ptr == first + len;
}

}  // namespace

TimePoint TruncateToDbPrecision(TimePoint t) {
  // Floor rounds towards the past on both sides of the epoch, so half a millisecond before 1970
  // becomes one full millisecond before it.
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

std::string FormatDbTime(TimePoint t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  // Flooring to the day keeps the remainder non-negative before 1970 too: one millisecond before
  // the epoch gives 1969-12-31 and 23:59:59.999.
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  // A four-digit year gives 23 characters plus the terminator, well within the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::optional<TimePoint> ParseDbTime(std::string_view text) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test must stay first, because the separator tests index up to position 16 and the
  // numbers reach position 18.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' ||
      (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':' ||
      !ReadNumber(text, 0, 4, y) || !ReadNumber(text, 5, 2, mo) || !ReadNumber(text, 8, 2, d) ||
      !ReadNumber(text, 11, 2, h) || !ReadNumber(text, 14, 2, mi) || !ReadNumber(text, 17, 2, s)) {
    return std::nullopt;
  }
  long long micros = 0;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    // Stops after six digits; a seventh is left over and then fails as an unknown zone suffix.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
      micros = micros * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    // Scales a short fraction to microseconds: ".5" is read as 5 with one digit and becomes
    // 500000.
    for (; digits < 6; ++digits) {
      micros *= 10;
    }
  }
  // A zone suffix may only say UTC: "Z", or PostgreSQL's "+00" / "+00:00" (its sessions here
  // answer in UTC).
  if (pos < text.size()) {
    const std::string_view zone = text.substr(pos);
    if (zone != "Z" && zone != "+00" && zone != "+00:00") {
      return std::nullopt;
    }
  }
  // Has to come before the calendar check, which would reject month 0 and day 0.
  if (y == 0 && mo == 0 && d == 0) {
    return TimePoint{};
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds and rolls over in the sum below, so 23:59:60 becomes
  // midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  // Summed in microseconds, whose 64-bit range easily covers four-digit years, so nothing
  // overflows before the clamp.
  const sys_time<microseconds> instant =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
  // A time point holds nanoseconds in 64 bits (years 1678 to 2261); dates beyond that, such as
  // MySQL's minimum of year 1000, are clamped rather than overflowing.
  constexpr auto kMin = time_point_cast<microseconds>(TimePoint::min()) + microseconds(1);
  constexpr auto kMax = time_point_cast<microseconds>(TimePoint::max()) - microseconds(1);
  // Clamping must precede the cast, since converting an out-of-range instant to the finer clock
  // unit would overflow.
  return time_point_cast<system_clock::duration>(std::clamp(instant, kMin, kMax));
}

}  // namespace quillora::data

namespace soci {

namespace {

// Carries the offending text in the exception, so that the stored value can be found.
quillora::data::TimePoint ParseOrThrow(const std::string& in) {
  auto t = quillora::data::ParseDbTime(in);
  if (!t) {
    throw soci_error("unreadable timestamp: " + in);
  }
  return *t;
}

}  // namespace

void type_conversion<quillora::data::TimePoint>::from_base(const std::string& in, indicator ind,
                                                           quillora::data::TimePoint& out) {
  // A plain time point cannot tell NULL from a stored epoch; fields that need the difference use
  // the optional conversion.
  out = ind == i_null ? quillora::data::TimePoint{} : ParseOrThrow(in);
}

void type_conversion<quillora::data::TimePoint>::to_base(const quillora::data::TimePoint& in,
                                                         std::string& out, indicator& ind) {
  out = quillora::data::FormatDbTime(in);
  ind = i_ok;
}

void type_conversion<std::optional<quillora::data::TimePoint>>::from_base(
    const std::string& in, indicator ind, std::optional<quillora::data::TimePoint>& out) {
  if (ind == i_null) {
    out.reset();
  } else {
    out = ParseOrThrow(in);
  }
}

void type_conversion<std::optional<quillora::data::TimePoint>>::to_base(
    const std::optional<quillora::data::TimePoint>& in, std::string& out, indicator& ind) {
  if (in) {
    out = quillora::data::FormatDbTime(*in);
    ind = i_ok;
  } else {
    // The indicator alone makes the value NULL; clearing the text just avoids leaving an earlier
    // value in the buffer.
    out.clear();
    ind = i_null;
  }
}

}  // namespace soci
