// The authorization request in progress, carried between the front-channel steps in the browser's
// HTTP session, and the rules that read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"

namespace quillora::core {

// The HTTP session key under which the encoded context is kept.
inline constexpr std::string_view kAuthContextSessionKey = "AuthContext";

// The HTTP session holds no context: the browser has no authorization in progress.
inline constexpr ErrorKind ErrNoAuthContext{"unable to find auth context in session"};

struct AuthContext {
  std::string ClientId;
  std::string RedirectURI;
  std::string ResponseType;
  std::string CodeChallengeMethod;
  std::string CodeChallenge;
  // Empty means "query".
  std::string ResponseMode;
  // Normalised by SetScope: single blanks, no duplicates.
  std::string Scope;
  // What the user ticked on the consent page; empty until the consent form is submitted.
  std::string ConsentedScope;
  // max_age and acr_values exactly as received; parsed on use.
  std::string MaxAge;
  std::string RequestedAcrValues;
  std::string State;
  std::string Nonce;
  std::string UserAgent;
  std::string IpAddress;
  // The outcome, set together once authentication completes.
  std::string AcrLevel;
  std::string AuthMethods;
  data::TimePoint AuthTime{};
  std::uint64_t UserId = 0;
  bool AuthCompleted = false;
  // prompt and login_hint as received (OpenID Connect Core 1.0 section 3.1.2.1).
  std::string Prompt;
  std::string LoginHint;

  // Stores `scope` with white-space runs folded, duplicates dropped (first appearance wins) and
  // no empty entries.
  void SetScope(std::string_view scope);
  // True when one of the blank-separated entries of Scope is exactly `scope`.
  bool HasScope(std::string_view scope) const;
  // True when `value` is one of the blank-separated values of Prompt.
  bool HasPrompt(std::string_view value) const;
  // max_age as an optionally signed decimal integer; none when empty or malformed.
  std::optional<std::int64_t> ParseRequestedMaxAge() const;
  // The recognised acr_values in request order, each once; unknown values are skipped.
  std::vector<data::AcrLevel> ParseRequestedAcrValues() const;
  // Sets AcrLevel to `target`, raised to the level of `userSession` when that is stronger.
  // Fails, leaving AcrLevel as it was, when the session's stored level is not a known one.
  Status SetAcrLevel(data::AcrLevel target, const std::optional<data::UserSession>& userSession);

  bool operator==(const AuthContext&) const = default;
};

// The input of code creation: the finished context and the user session the code belongs to.
struct CreateCodeInput : AuthContext {
  CreateCodeInput() = default;
  CreateCodeInput(AuthContext context, std::string sessionIdentifier)
      : AuthContext(std::move(context)), SessionIdentifier(std::move(sessionIdentifier)) {}

  std::string SessionIdentifier;

  bool operator==(const CreateCodeInput&) const = default;
};

// The prompt values of a request: split on runs of white space, empty pieces skipped.
std::vector<std::string> PromptValues(std::string_view prompt);

// How strongly the user must authenticate for this request: the first recognised acr_values
// entry, otherwise the client's default level.
Result<data::AcrLevel> GetTargetAcrLevel(const AuthContext& context, const data::Client& client);

// The JSON text stored in the HTTP session: members named as the fields, in field order; AuthTime
// as RFC 3339 UTC with fractional seconds, UserId a number, AuthCompleted a boolean.
std::string EncodeAuthContext(const AuthContext& context);
// Reads EncodeAuthContext's text. Missing or null members leave their fields empty; members of the
// wrong type, a malformed time and text that is not a JSON object are errors.
Result<AuthContext> DecodeAuthContext(std::string_view json);

// RFC 3339 with the fraction's trailing zeros dropped (no fraction for whole seconds), in UTC.
std::string FormatRfc3339(data::TimePoint t);
// Any RFC 3339 date-time ("Z" or a numeric offset, up to nine fraction digits).
Result<data::TimePoint> ParseRfc3339(std::string_view text);

}  // namespace quillora::core
