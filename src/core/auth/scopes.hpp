// Scope vocabulary and the text helpers for blank-separated lists (scopes, ACR values).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::core {

// The OpenID Connect scopes this server knows, in their customary order; every other scope is
// written resource identifier, ":", permission identifier.
inline constexpr std::array<std::string_view, 8> kIdTokenScopes = {
    "openid", "profile", "email", "address", "phone", "groups", "attributes", "offline_access"};

bool IsIdTokenScope(std::string_view scope);

inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view TrimSpace(std::string_view text);
bool IsBlank(std::string_view text);

// Every run of white space replaced by one blank (leading and trailing runs included).
std::string FoldWhiteSpace(std::string_view text);

// Pieces between single occurrences of `separator`; an empty text gives one empty piece.
std::vector<std::string_view> SplitOn(std::string_view text, char separator);

}  // namespace quillora::core
