// Scope vocabulary and the text helpers for blank-separated lists (scopes, ACR values).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace quillora::core {

// The OpenID Connect scopes this server knows, in their customary order; every other scope is
// written resource identifier, ":", permission identifier.
inline constexpr std::array<std::string_view, 8> kIdTokenScopes = {
    "openid", "profile", "email", "address", "phone", "groups", "attributes", "offline_access"};

bool IsIdTokenScope(std::string_view scope);

// The shared text helpers, as core code and its callers have long named them.
using ::quillora::FoldWhiteSpace;
using ::quillora::IsBlank;
using ::quillora::kWhiteSpace;
using ::quillora::TrimSpace;

// Pieces between single occurrences of `separator`; an empty text gives one empty piece.
std::vector<std::string_view> SplitOn(std::string_view text, char separator);

}  // namespace quillora::core
