/*
 * Checks an authorization request in separate steps: the client with its redirect URI, the
 * protocol parameters, and the requested scopes. Each step stops at its first failed check and
 * returns a validation failure with a description meant for the requester. Failed database lookups
 * are passed on with their own error instead, so callers can tell a bad request from a broken
 * lookup. The steps share no state beyond the database, and the parameter check does not use even
 * that.
 */
#include "core/auth/authorize_validator.hpp"

#include <algorithm>

#include "core/auth/auth_context.hpp"
#include "core/auth/client_response.hpp"
#include "core/auth/scopes.hpp"
#include "data/database.hpp"

namespace quillora::core {
namespace {

// Matched as a whole scope, resource and permission together.
constexpr std::string_view kUserinfoScope = "authserver:userinfo";

}  // namespace

Status AuthorizeValidator::ValidateClientAndRedirectURI(
    const ValidateClientAndRedirectURIInput& input) {
  // The error code is left empty, unlike in the other checks: until the redirect URI has matched,
  // OAuth gives no address to which an error response could be sent.
  const auto refuse = [](const char* description) { return FailValidation("", description); };
  if (input.ClientId.empty()) {
    return refuse("The client_id parameter is missing.");
  }
  // The result has two layers: the outer one tells whether the lookup worked, the inner one
  // whether a client was found. Both must be tested before the client is read.
  auto client = db_.GetClientByClientIdentifier(input.ClientId);
  if (!client) {
    return tl::unexpected(client.error());
  }
  if (!*client) {
    return refuse("We couldn't find a client associated with the provided client_id.");
  }
  if (!(*client)->Enabled) {
    return refuse("The client associated with the provided client_id is not enabled.");
  }
  if (!(*client)->AuthorizationCodeEnabled) {
    return refuse(
        "The client associated with the provided client_id does not support authorization code "
        "flow.");
  }
  if (input.RedirectURI.empty()) {
    return refuse("The redirect_uri parameter is missing.");
  }
  const auto& uris = (*client)->RedirectURIs;
  // The URI must equal a registered one exactly, with no prefix or pattern matching, so a
  // differing trailing slash is refused. A client with no registered URIs fails for any value.
  const bool registered = std::any_of(uris.begin(), uris.end(), [&](const data::RedirectURI& r) {
    return r.URI == input.RedirectURI;
  });
  if (!registered) {
    return refuse(
        "Invalid redirect_uri parameter. The client does not have this redirect uri configured.");
  }
  return {};
}

Status AuthorizeValidator::ValidateRequest(const ValidateRequestInput& input) {
  const auto refuse = [](const char* description) {
    return FailValidation("invalid_request", description);
  };
  if (input.ResponseType != "code") {
    return refuse("Ensure response_type is set to 'code' as it's the only supported value.");
  }
  if (input.CodeChallengeMethod != "S256") {
    return refuse(
        "Ensure code_challenge_method is set to 'S256' as it's the only supported value.");
  }
  // A missing challenge has length 0 and is refused here too. An S256 challenge is a 32-byte hash,
  // which is 43 characters in unpadded base64url and so just meets the lower bound. The characters
  // themselves are not examined.
  if (input.CodeChallenge.size() < 43 || input.CodeChallenge.size() > 128) {
    return refuse(
        "The code_challenge parameter is either missing or incorrect. It should be 43 to 128 "
        "characters long.");
  }
  if (!IsSupportedResponseMode(input.ResponseMode)) {
    return refuse("Please use 'query,' 'fragment,' or 'form_post' as the response_mode value.");
  }
  const std::vector<std::string> prompt = PromptValues(input.Prompt);
  const bool none = std::find(prompt.begin(), prompt.end(), "none") != prompt.end();
  // "none login" is refused, while "none" alone or repeated passes. Values other than "none" are
  // not checked against a list, so an unknown one is not refused here.
  if (none && std::any_of(prompt.begin(), prompt.end(),
                          [](const std::string& value) { return value != "none"; })) {
    return refuse("The prompt value 'none' cannot be combined with any other value.");
  }
  return {};
}

Status AuthorizeValidator::ValidateScopes(std::string_view scope) {
  const auto refuse = [](std::string description) {
    return FailValidation("invalid_scope", std::move(description));
  };
  if (IsBlank(scope)) {
    return refuse(
        "The 'scope' parameter is missing. Ensure to include one or more scopes, separated by "
        "spaces. Scopes can be an OpenID Connect scope, a resource:permission scope, or a "
        "combination of both.");
  }
  // The pieces are views into this string, so it has to outlive the loop.
  const std::string folded = FoldWhiteSpace(scope);
  for (std::string_view piece : SplitOn(folded, ' ')) {
    const std::string s(piece);
    // Identity scopes name no resource and need no lookup.
    if (IsIdTokenScope(piece)) {
      continue;
    }
    // This has to come before the split: the scope has the resource:permission shape and would
    // otherwise be looked up like any other resource.
    if (piece == kUserinfoScope) {
      return refuse("The '" + s +
                    "' scope is automatically included in the access token when an OpenID "
                    "Connect scope is present. There's no need to request it explicitly. Please "
                    "remove it from your request.");
    }
    const auto parts = SplitOn(piece, ':');
    // Exactly one colon is required: "backend-service:create-product" gives two parts, whereas
    // "backend-service" gives one and "a:b:c" three, and both are refused.
    if (parts.size() != 2) {
      return refuse("Invalid scope format: '" + s +
                    "'. Scopes must adhere to the resource-identifier:permission-identifier "
                    "format. For instance: backend-service:create-product.");
    }
    const std::string resourceIdentifier(parts[0]);
    const std::string permissionIdentifier(parts[1]);
    auto resource = db_.GetResourceByResourceIdentifier(resourceIdentifier);
    if (!resource) {
      return tl::unexpected(resource.error());
    }
    if (!*resource) {
      return refuse("Invalid scope: '" + s + "'. Could not find a resource with identifier '" +
                    resourceIdentifier + "'.");
    }
    // Permissions are fetched by the resource's id, so an equally named permission of another
    // resource does not count.
    auto permissions = db_.GetPermissionsByResourceId((*resource)->Id);
    if (!permissions) {
      return tl::unexpected(permissions.error());
    }
    // True when the resource defines the permission. Whether the user or the client holds it is
    // not decided here.
    const bool granted = std::any_of(
        permissions->begin(), permissions->end(),
        [&](const data::Permission& p) { return p.PermissionIdentifier == permissionIdentifier; });
    if (!granted) {
      return refuse("Scope '" + s + "' is not recognized. The resource identified by '" +
                    resourceIdentifier + "' doesn't grant the '" + permissionIdentifier +
                    "' permission.");
    }
  }
  return {};
}

}  // namespace quillora::core
