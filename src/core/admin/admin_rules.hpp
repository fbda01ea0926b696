// What the console's client and resource pages share: the description limit, the parsing of a
// record id from the path, and the cleaning of free text before it is stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "data/entities.hpp"

namespace quillora::core {

inline constexpr std::size_t kMaxDescriptionLength = 100;

// "The description cannot exceed a maximum length of 100 characters."
std::string DescriptionLengthMessage();
// More than kMaxDescriptionLength characters (UTF-8 code points, not bytes).
bool DescriptionTooLong(std::string_view description);

// An unsigned decimal id as it appears in a path or query. Errors (never validation refusals):
// "<name> is required" for an empty text, "invalid <name>: <text>" for anything else that is
// not a decimal number.
Result<data::Id> ParseRecordId(std::string_view text, std::string_view name);

// Markup stripped, then surrounding white space: what a console form stores.
std::string SanitizedAndTrimmed(std::string_view text);

}  // namespace quillora::core
