// How booleans, time points and enumerations travel through the database library.
//
// Time points are stored in UTC as the text "YYYY-MM-DD HH:MM:SS.mmm" on every engine: into
// DATETIME(3) columns on MySQL (which parse and return exactly that form), into timestamptz(3)
// on PostgreSQL (whose sessions run in UTC; it answers the same form with "+00" appended and
// trailing zeros of the fraction dropped) and as TEXT in the SQLite datetime columns. The
// fixed-width form sorts and compares as text in the same order as the instants, so range
// conditions work with bound values, and it round-trips to the millisecond. Finer parts of a time
// point are dropped (rounded towards the past).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <soci/soci-backend.h>
#include <soci/type-conversion-traits.h>

#include "data/entities.hpp"

namespace quillora::data {

// The stored text of an instant, truncated to the millisecond.
std::string FormatDbTime(TimePoint t);
// Reads the stored text; accepts 0 to 6 fractional digits and a UTC zone suffix. MySQL's zero date
// reads as the epoch; instants outside the range of TimePoint (years 1678 to 2261) are clamped to
// it.
std::optional<TimePoint> ParseDbTime(std::string_view text);
// The instant truncated to what the database keeps.
TimePoint TruncateToDbPrecision(TimePoint t);

}  // namespace quillora::data

namespace soci {

template <>
struct type_conversion<bool> {
  typedef int base_type;
  static void from_base(int in, indicator ind, bool& out) { out = ind != i_null && in != 0; }
  static void to_base(bool in, int& out, indicator& ind) {
    out = in ? 1 : 0;
    ind = i_ok;
  }
};

template <>
struct type_conversion<quillora::data::TimePoint> {
  typedef std::string base_type;
  static void from_base(const std::string& in, indicator ind, quillora::data::TimePoint& out);
  static void to_base(const quillora::data::TimePoint& in, std::string& out, indicator& ind);
};

template <>
struct type_conversion<std::optional<quillora::data::TimePoint>> {
  typedef std::string base_type;
  static void from_base(const std::string& in, indicator ind,
                        std::optional<quillora::data::TimePoint>& out);
  static void to_base(const std::optional<quillora::data::TimePoint>& in, std::string& out,
                      indicator& ind);
};

template <>
struct type_conversion<quillora::data::PasswordPolicy> {
  typedef long long base_type;
  static void from_base(long long in, indicator ind, quillora::data::PasswordPolicy& out) {
    out = ind == i_null ? quillora::data::PasswordPolicy::None
                        : static_cast<quillora::data::PasswordPolicy>(in);
  }
  static void to_base(quillora::data::PasswordPolicy in, long long& out, indicator& ind) {
    out = static_cast<long long>(in);
    ind = i_ok;
  }
};

}  // namespace soci
