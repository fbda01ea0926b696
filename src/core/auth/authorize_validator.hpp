// The checks of an authorization request, each answering the first rule that fails.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

struct ValidateClientAndRedirectURIInput {
  std::string RequestId;
  std::string ClientId;
  std::string RedirectURI;
};

struct ValidateRequestInput {
  std::string ResponseType;
  std::string CodeChallengeMethod;
  std::string CodeChallenge;
  std::string ResponseMode;
  std::string Prompt;
};

class AuthorizeValidator {
 public:
  explicit AuthorizeValidator(data::Database& db) : db_(db) {}

  // Refusals carry no OAuth code: they are shown on the error page because the redirect URI
  // cannot be trusted yet. Database failures are returned as they are.
  Status ValidateClientAndRedirectURI(const ValidateClientAndRedirectURIInput& input);
  // Refusals carry "invalid_request". Reads no data. A prompt of "none" with any other value is
  // refused (OpenID Connect Core 1.0 section 3.1.2.1); values it does not know are ignored.
  static Status ValidateRequest(const ValidateRequestInput& input);
  // `scope` is the normalised scope text. Refusals carry "invalid_scope"; database failures are
  // returned as they are. Whether the user holds a permission is decided at consent time.
  Status ValidateScopes(std::string_view scope);

 private:
  data::Database& db_;
};

}  // namespace quillora::core
