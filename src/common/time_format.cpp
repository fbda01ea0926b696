/*
 * Writes instants and spans as text for display. FormatRfc1123 goes through the C calendar
 * functions, FormatCompactDuration through plain integer arithmetic, and neither keeps state
 * between calls.
 */
#include "common/time_format.hpp"

#include <ctime>

namespace quillora {

std::string FormatRfc1123(TimePoint t) {
  const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm parts{};
  // UTC is the fallback when the local conversion fails; only when both fail is the result empty.
  if (localtime_r(&seconds, &parts) == nullptr && gmtime_r(&seconds, &parts) == nullptr) {
    return {};
  }
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %Z", &parts);
  return std::string(text, n);
}

std::string FormatCompactDuration(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  // Halves round away from zero.
  long long total = duration_cast<seconds>(elapsed).count();
  // The cast to seconds drops the fraction toward zero, so rest has the sign of elapsed: 3723.5 s
  // gives 3723 and half a second, rounds to 3724 and prints "1h2m4s".
  const auto rest = (elapsed - duration_cast<nanoseconds>(seconds(total))).count();
  if (rest >= 500'000'000) {
    ++total;
  } else if (rest <= -500'000'000) {
    --total;
  }
  // The magnitude as unsigned, so the most negative value does not overflow.
  const unsigned long long magnitude = total < 0 ? 0ULL - static_cast<unsigned long long>(total)
                                                 : static_cast<unsigned long long>(total);
  const unsigned long long h = magnitude / 3600;
  const unsigned long long m = magnitude % 3600 / 60;
  const unsigned long long s = magnitude % 60;
  // The sign comes from the rounded total, so -0.4 s prints "0s" and -0.5 s prints "-1s".
  std::string out = total < 0 ? "-" : "";
  if (h > 0) {
    out += std::to_string(h) + "h" + std::to_string(m) + "m";
  } else if (m > 0) {
    out += std::to_string(m) + "m";
  }
  out += std::to_string(s) + "s";
  return out;
}

}  // namespace quillora
