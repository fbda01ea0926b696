/*
 * Checks how an authorization request is validated in three separate steps: its protocol
 * parameters, its client and redirect URI, and its scopes. The first step is a static call and
 * needs no database, so it runs as a plain test, while the other two run on the fixture's stored
 * clients and resources. Each test walks a table whose rows give an input and the expected
 * sentence, and an empty sentence means the input is accepted. Refusals go through one helper that
 * compares both the error code and the description. The code differs by step: invalid_request, an
 * empty code for client and redirect URI, and invalid_scope.
 */
#include "core/auth/authorize_validator.hpp"

#include <gtest/gtest.h>

#include "core/auth/auth_context.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

using data::testing::DbTest;

// Expects `status` to be a refusal with this code and description.
void ExpectRefusal(const Status& status, const std::string& code, const std::string& description,
                   const std::string& what) {
  // These two assertions guard the lines after them, which read the validation part of the error.
  // An ASSERT here leaves only this helper, so the calling loop goes on with its next row, and
  // `what` tells which row failed.
  ASSERT_FALSE(status) << what << ": accepted";
  ASSERT_TRUE(status.error().IsValidation()) << what << ": " << status.error().Message();
  EXPECT_EQ(status.error().AsValidation()->code, code) << what;
  EXPECT_EQ(status.error().AsValidation()->description, description) << what;
}

// At 43 characters it has the shortest accepted length, which is also what a SHA-256 hash takes in
// unpadded base64url. Rows that test another parameter use it so that the challenge rule cannot be
// what refuses them.
constexpr const char* kChallenge43 = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(AuthorizeValidatorTest, ValidateRequestRules) {
  const std::string kType =
      "Ensure response_type is set to 'code' as it's the only supported value.";
  const std::string kMethod =
      "Ensure code_challenge_method is set to 'S256' as it's the only supported value.";
  const std::string kChallenge =
      "The code_challenge parameter is either missing or incorrect. It should be 43 to 128 "
      "characters long.";
  const std::string kMode =
      "Please use 'query,' 'fragment,' or 'form_post' as the response_mode value.";
  // The input fields are positional: response type, challenge method, challenge, response mode,
  // prompt. The challenge length is tested on both sides of each limit, with 42 and 129 refused
  // and 43 and 128 accepted. The rows with several faults fix the order of the rules: response
  // type, method, challenge. Prompt values are split on white space, and "none" is refused next to
  // any other word, even one that would be ignored by itself.
  const struct {
    const char* what;
    ValidateRequestInput input;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a valid request", {"code", "S256", kChallenge43, "", ""}, ""},
      {"response_type missing", {"", "S256", kChallenge43, "", ""}, kType},
      {"response_type code id_token", {"code id_token", "S256", kChallenge43, "", ""}, kType},
      {"response_type in capitals", {"Code", "S256", kChallenge43, "", ""}, kType},
      {"code_challenge_method plain", {"code", "plain", kChallenge43, "", ""}, kMethod},
      {"code_challenge_method in lower case", {"code", "s256", kChallenge43, "", ""}, kMethod},
      {"code_challenge missing", {"code", "S256", "", "", ""}, kChallenge},
      {"code_challenge of 42 characters",
       {"code", "S256", std::string(42, 'a'), "", ""},
       kChallenge},
      {"code_challenge of 43 characters", {"code", "S256", std::string(43, 'a'), "", ""}, ""},
      {"code_challenge of 128 characters", {"code", "S256", std::string(128, 'a'), "", ""}, ""},
      {"code_challenge of 129 characters",
       {"code", "S256", std::string(129, 'a'), "", ""},
       kChallenge},
      {"code_challenge characters are not checked",
       {"code", "S256", std::string(43, '!'), "", ""},
       ""},
      {"response_mode query", {"code", "S256", kChallenge43, "query", ""}, ""},
      {"response_mode fragment", {"code", "S256", kChallenge43, "fragment", ""}, ""},
      {"response_mode form_post", {"code", "S256", kChallenge43, "form_post", ""}, ""},
      {"response_mode web_message", {"code", "S256", kChallenge43, "web_message", ""}, kMode},
      {"response_mode in capitals", {"code", "S256", kChallenge43, "QUERY", ""}, kMode},
      {"the first failing rule answers", {"token", "plain", "", "bad", ""}, kType},
      {"then the method", {"code", "plain", "", "bad", ""}, kMethod},
      {"then the challenge", {"code", "S256", "short", "bad", ""}, kChallenge},
      {"prompt none", {"code", "S256", kChallenge43, "", "none"}, ""},
      {"prompt login and consent", {"code", "S256", kChallenge43, "", " login\tconsent "}, ""},
      {"unknown prompt values are ignored",
       {"code", "S256", kChallenge43, "", "select_account x"},
       ""},
      {"prompt none with another value",
       {"code", "S256", kChallenge43, "", "none consent"},
       "The prompt value 'none' cannot be combined with any other value."},
      {"prompt none with an unknown value",
       {"code", "S256", kChallenge43, "", "x none"},
       "The prompt value 'none' cannot be combined with any other value."},
  };
  for (const auto& c : cases) {
    const Status status = AuthorizeValidator::ValidateRequest(c.input);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status) << c.what << ": " << status.error().Message();
    } else {
      ExpectRefusal(status, "invalid_request", c.refusal, c.what);
    }
  }
}

// Holds the stored data for the client and scope tests. Both tests only validate, so their rows
// can share the data in any order.
class AuthorizeValidatorDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    // Kept as a pointer because the migrated database is available only once the base SetUp has
    // run, and a reference member would have to be bound in the constructor.
    db_ptr_ = &Migrated();
    // The three clients differ in one switch at a time: the second is disabled, the third lacks
    // the authorization code flow. All share the same callback address, so a refusal of either one
    // comes from its switch and not from the redirect URI. The second URI of test-client shows
    // that the whole list is searched.
    AddClient("test-client", true, true, {"https://app.example/callback", "myapp://cb"});
    AddClient("disabled-client", false, true, {"https://app.example/callback"});
    AddClient("machine-client", true, false, {"https://app.example/callback"});
    AddResource("backend", {"read", "write"});
    AddResource("authserver", {"userinfo", "manage-account"});
    // A resource with no permissions separates "resource not found" from "permission not granted":
    // it exists, so asking it for "read" must give the second answer.
    AddResource("empty-resource", {});
  }

  data::Database& db() { return *db_ptr_; }

  void AddClient(const std::string& identifier, bool enabled, bool authCode,
                 const std::vector<std::string>& uris) {
    data::Client client;
    client.ClientIdentifier = identifier;
    client.Enabled = enabled;
    client.AuthorizationCodeEnabled = authCode;
    client.DefaultAcrLevel = std::string(data::kAcrLevel2);
    // Saving fills in client.Id, which the redirect URIs below refer to, so the client has to be
    // stored first.
    ASSERT_TRUE(db().SaveClient(client));
    for (const auto& uri : uris) {
      data::RedirectURI r;
      r.URI = uri;
      r.ClientId = client.Id;
      auto saved = db().SaveRedirectURI(r);
      ASSERT_TRUE(saved) << saved.error().Message();
    }
  }

  void AddResource(const std::string& identifier, const std::vector<std::string>& permissions) {
    data::Resource resource;
    resource.ResourceIdentifier = identifier;
    // As with clients, the resource must be stored first, because its permissions need its Id.
    ASSERT_TRUE(db().SaveResource(resource));
    for (const auto& p : permissions) {
      data::Permission permission;
      permission.PermissionIdentifier = p;
      permission.ResourceId = resource.Id;
      ASSERT_TRUE(db().SavePermission(permission));
    }
  }

  data::Database* db_ptr_ = nullptr;
};

TEST_P(AuthorizeValidatorDbTest, ValidateClientAndRedirectURIRules) {
  const std::string kUri = "https://app.example/callback";
  // The rows follow the order of the checks: client_id present, client known, enabled, allowed to
  // use the code flow, and then the redirect URI. The URI is compared as a whole, so a trailing
  // slash, an added query or a host in capitals is refused, although a browser would treat the
  // host as the same.
  const struct {
    const char* what;
    std::string clientId;
    std::string redirectURI;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"registered client and URI", "test-client", kUri, ""},
      {"the second registered URI", "test-client", "myapp://cb", ""},
      {"client_id missing, even with a valid URI", "", kUri, "The client_id parameter is missing."},
      {"unknown client", "no-such-client", kUri,
       "We couldn't find a client associated with the provided client_id."},
      // What matches is the database's text comparison: exact on SQLite, without letter case
      // under the MySQL collation. The redirect URI still has to match exactly.
      {"client identifier in other letter case", "Test-Client", kUri,
       IsMySql() ? "" : "We couldn't find a client associated with the provided client_id."},
      {"disabled client", "disabled-client", kUri,
       "The client associated with the provided client_id is not enabled."},
      {"client without the authorization code flow", "machine-client", kUri,
       "The client associated with the provided client_id does not support authorization code "
       "flow."},
      {"redirect_uri missing", "test-client", "", "The redirect_uri parameter is missing."},
      {"redirect_uri with a trailing slash", "test-client", kUri + "/",
       "Invalid redirect_uri parameter. The client does not have this redirect uri configured."},
      {"redirect_uri in other letter case", "test-client", "https://APP.example/callback",
       "Invalid redirect_uri parameter. The client does not have this redirect uri configured."},
      {"redirect_uri with an extra query", "test-client", kUri + "?a=1",
       "Invalid redirect_uri parameter. The client does not have this redirect uri configured."},
  };
  AuthorizeValidator validator(db());
  for (const auto& c : cases) {
    const Status status =
        validator.ValidateClientAndRedirectURI({"req-1", c.clientId, c.redirectURI});
    if (c.refusal.empty()) {
      EXPECT_TRUE(status) << c.what << ": " << status.error().Message();
    } else {
      // The code is expected to be empty here, unlike the other two steps, which name one. The
      // error's message is then just the description, as the check below confirms.
      ExpectRefusal(status, "", c.refusal, c.what);
      // The helper's ASSERT does not stop this loop, so the status is tested again before its
      // error is read.
      if (!status) {
        EXPECT_EQ(status.error().Message(), c.refusal) << "no code: the text is the sentence";
      }
    }
  }
}

TEST_P(AuthorizeValidatorDbTest, ValidateScopesRules) {
  const std::string kMissing =
      "The 'scope' parameter is missing. Ensure to include one or more scopes, separated by "
      "spaces. Scopes can be an OpenID Connect scope, a resource:permission scope, or a "
      "combination of both.";
  // These lambdas rebuild the expected sentences around the offending scope, so each row states
  // only which rule should answer and with which names.
  const auto userinfo = [](const std::string& s) {
    return "The '" + s +
           "' scope is automatically included in the access token when an OpenID Connect scope "
           "is present. There's no need to request it explicitly. Please remove it from your "
           "request.";
  };
  const auto format = [](const std::string& s) {
    return "Invalid scope format: '" + s +
           "'. Scopes must adhere to the resource-identifier:permission-identifier format. For "
           "instance: backend-service:create-product.";
  };
  const auto noResource = [](const std::string& s, const std::string& r) {
    return "Invalid scope: '" + s + "'. Could not find a resource with identifier '" + r + "'.";
  };
  const auto noPermission = [](const std::string& s, const std::string& r, const std::string& p) {
    return "Scope '" + s + "' is not recognized. The resource identified by '" + r +
           "' doesn't grant the '" + p + "' permission.";
  };
  // A scope is first matched against the OpenID Connect names, with letter case, and otherwise
  // must split at the colon into exactly two parts. "backend:read:all" has three and fails on
  // format, while ":read" has two, the first one empty, and so gets as far as the resource lookup.
  // With several bad scopes, the leftmost one decides the answer.
  const struct {
    const char* what;
    std::string scope;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"every OpenID Connect scope",
       "openid profile email address phone groups attributes offline_access", ""},
      {"resource:permission scopes", "openid backend:read backend:write", ""},
      {"other permissions of the system resource", "authserver:manage-account", ""},
      {"empty", "", kMissing},
      {"blank", " \t ", kMissing},
      {"the userinfo scope", "openid authserver:userinfo", userinfo("authserver:userinfo")},
      {"a word that is no OpenID Connect scope", "openid backend", format("backend")},
      {"letter case matters for OpenID Connect scopes", "OpenID", format("OpenID")},
      {"three parts", "backend:read:all", format("backend:read:all")},
      {"empty parts still make two", ":read", noResource(":read", "")},
      {"unknown resource", "openid billing:read", noResource("billing:read", "billing")},
      {"permission the resource lacks", "backend:delete",
       noPermission("backend:delete", "backend", "delete")},
      {"a resource without permissions", "empty-resource:read",
       noPermission("empty-resource:read", "empty-resource", "read")},
      {"the first failing scope answers", "backend:delete billing:read backend",
       noPermission("backend:delete", "backend", "delete")},
      {"white space between scopes is folded", "openid \t  backend:read", ""},
  };
  // One validator serves every row, so a refusal must not affect the rows after it.
  AuthorizeValidator validator(db());
  for (const auto& c : cases) {
    const Status status = validator.ValidateScopes(c.scope);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status) << c.what << ": " << status.error().Message();
    } else {
      ExpectRefusal(status, "invalid_scope", c.refusal, c.what);
    }
  }
}

QUILLORA_DB_TEST_SUITE(AuthorizeValidatorDbTest);

}  // namespace
}  // namespace quillora::core
