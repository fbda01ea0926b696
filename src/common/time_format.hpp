// How the account and console pages write instants and elapsed times.
#pragma once

#include <chrono>
#include <string>

#include "common/clock.hpp"

namespace quillora {

// RFC 1123 with the zone abbreviation, in the process's local zone: "Mon, 02 Jan 2006 15:04:05
// UTC". Empty for an instant the platform's calendar cannot hold.
std::string FormatRfc1123(TimePoint t);

// Whole seconds (rounded to the nearest, halves away from zero) as hours, minutes and seconds with
// unit letters, the leading zero units left out: "0s", "42s", "5m0s", "1h2m3s", "26h0m0s". A
// negative span is written with a leading minus.
std::string FormatCompactDuration(std::chrono::nanoseconds elapsed);

}  // namespace quillora
