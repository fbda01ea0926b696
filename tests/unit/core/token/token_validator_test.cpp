/*
 * Runs the token request validator against a stored world and pins which authorization code,
 * client credentials and refresh token requests pass, and the exact error code and text of those
 * that do not. Table tests take one acceptable request, change a copy of it per row and compare
 * the refusal. Other tests move the manual clock, or alter users, sessions, consents and keys
 * between calls. The single-use tests go beyond validation, because a code is normally spent when
 * tokens are issued and a refresh token by its own consume call.
 */
#include "core/token/token_validator.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/token/scope_text.hpp"
#include "log/log.hpp"
#include "token_test_world.hpp"

namespace quillora::core::testing {
namespace {

// These refusal texts are expected by more than one row and compared word for word, so a change of
// wording in the validator has to be repeated here.
constexpr const char* kConfidentialText =
    "This client is configured as confidential (not public), which means a client_secret is "
    "required for authentication. Please provide a valid client_secret to proceed.";
constexpr const char* kReviewSecretText =
    "Client authentication failed. Please review your client_secret.";
constexpr const char* kCodeFlowText =
    "The client associated with the provided client_id does not support authorization code flow.";
constexpr const char* kBothPlacesText =
    "Client credentials must be sent either in the Authorization header or in the request body, "
    "not both.";

using Outcome = TokenRequestResult<ValidateTokenRequestResult>;

// The two assertions guard the lines below them: an accepted request has no error to read, and a
// server error has no validation details. The header flag is compared on every call, so rows that
// leave it at false also prove that a failure was not blamed on the Authorization header.
void ExpectRefusal(const Outcome& outcome, const std::string& code, const std::string& description,
                   bool viaHeader = false) {
  ASSERT_FALSE(outcome) << "accepted";
  const auto& refusal = outcome.error().Cause.AsValidation();
  ASSERT_TRUE(refusal) << "server error: " << outcome.error().Cause.Message();
  EXPECT_EQ(refusal->code, code);
  EXPECT_EQ(refusal->description, description);
  EXPECT_EQ(outcome.error().ClientAuthenticationFailedViaHeader, viaHeader);
}

// Counterpart of ExpectRefusal for steps that run after validation, whose plain status carries no
// header flag.
void ExpectStatusRefusal(const Status& status, const std::string& code,
                         const std::string& description) {
  ASSERT_FALSE(status) << "accepted";
  ASSERT_TRUE(status.error().IsValidation()) << status.error().Message();
  EXPECT_EQ(status.error().AsValidation()->code, code);
  EXPECT_EQ(status.error().AsValidation()->description, description);
}

// The change edits a copy of the base request. It may capture locals of the test by reference,
// because the rows are used up before the test returns.
struct Row {
  const char* name;
  std::function<void(ValidateTokenRequestInput&)> change;
  std::string code;
  std::string description;
  bool viaHeader = false;
};

class TokenValidatorTest : public TokenWorld {
 protected:
  // Every row starts from a fresh copy, so changes do not add up. The database is shared, however:
  // a row that spent the code or token of the base request would alter the result of the rows
  // after it.
  void ExpectRows(const ValidateTokenRequestInput& base, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ValidateTokenRequestInput input = base;
      row.change(input);
      ExpectRefusal(validator().ValidateTokenRequest(input), row.code, row.description,
                    row.viaHeader);
    }
  }

  // An empty scope asks for the client's default, which is all of its assigned permissions.
  ValidateTokenRequestInput ClientCredentialsRequest(const std::string& scope = "") {
    ValidateTokenRequestInput input;
    input.GrantType = "client_credentials";
    input.ClientId = "app";
    input.ClientSecret = kAppSecret;
    input.Scope = scope;
    input.Settings = &settings_;
    return input;
  }
};
QUILLORA_DB_TEST_SUITE(TokenValidatorTest);

TEST_P(TokenValidatorTest, AuthorizationCodeRefusalsInOrder) {
  const std::string code = StoreCode(app_, "openid profile backend:read");
  const std::string spaCode = StoreCode(spa_, "openid");
  // Rows that change only the client id still send a correct secret, since all confidential
  // clients share one. The refusal for "off" or "m2m" therefore comes from the client's own
  // settings and not from authentication.
  ExpectRows(
      CodeRequest(code),
      {
          {"no client_id", [](auto& in) { in.ClientId = ""; }, "invalid_request",
           "Missing required client_id parameter."},
          {"unknown client", [](auto& in) { in.ClientId = "nobody"; }, "invalid_request",
           "Client does not exist."},
          {"disabled client", [](auto& in) { in.ClientId = "off"; }, "invalid_grant",
           "Client is disabled."},
          {"grant type in other case", [](auto& in) { in.GrantType = "Authorization_code"; },
           "unsupported_grant_type", "Unsupported grant_type."},
          {"no grant type", [](auto& in) { in.GrantType = ""; }, "unsupported_grant_type",
           "Unsupported grant_type."},
          {"code flow disabled", [](auto& in) { in.ClientId = "m2m"; }, "unauthorized_client",
           kCodeFlowText},
          {"no code", [](auto& in) { in.Code = ""; }, "invalid_request",
           "Missing required code parameter."},
          {"no redirect_uri", [](auto& in) { in.RedirectURI = ""; }, "invalid_request",
           "Missing required redirect_uri parameter."},
          {"no code_verifier", [](auto& in) { in.CodeVerifier = ""; }, "invalid_request",
           "Missing required code_verifier parameter."},
          {"unknown code", [](auto& in) { in.Code += "x"; }, "invalid_grant", "Code is invalid."},
          {"wrong redirect_uri before a wrong secret",
           [](auto& in) {
             // Two faults at once fix the precedence: the redirect URI is reported, so it is
             // judged before the secret.
             in.RedirectURI += "/other";
             in.ClientSecret = "wrong";
           },
           "invalid_grant", "Invalid redirect_uri."},
          {"code of another client", [&](auto& in) { in.Code = spaCode; }, "invalid_grant",
           "The client_id provided does not match the client_id from code."},
          {"no secret", [](auto& in) { in.ClientSecret = ""; }, "invalid_request",
           kConfidentialText},
          {"wrong secret", [](auto& in) { in.ClientSecret = "wrong"; }, "invalid_grant",
           kReviewSecretText},
          {"public client sending a secret",
           [&](auto& in) {
             // The code has to be the public client's own. With the base request's code, the row
             // would also contain the mismatch between client and code that another row covers.
             in.Code = spaCode;
             in.ClientId = "spa";
             in.ClientSecret = "anything";
           },
           "invalid_request",
           "This client is configured as public, which means a client_secret is not required. To "
           "proceed, please remove the client_secret from your request."},
          {"wrong verifier", [](auto& in) { in.CodeVerifier += "x"; }, "invalid_grant",
           "Invalid code_verifier (PKCE)."},
      });

  // Refusals leave the code usable.
  auto accepted = validator().ValidateTokenRequest(CodeRequest(code));
  ASSERT_TRUE(accepted) << accepted.error().Cause.Message();
  ASSERT_TRUE(accepted->CodeEntity);
  EXPECT_EQ(accepted->CodeEntity->Scope, "openid profile backend:read");
  // The code comes back with its user loaded, not just the user's id.
  EXPECT_EQ(accepted->CodeEntity->User.Subject, user_.Subject);
  EXPECT_EQ(accepted->Client->ClientIdentifier, "app");

  // A public client passes with no secret at all; the matching code_verifier is what ties this
  // request to the one that obtained the code.
  ValidateTokenRequestInput publicClient = CodeRequest(spaCode);
  publicClient.ClientId = "spa";
  publicClient.ClientSecret = "";
  EXPECT_TRUE(validator().ValidateTokenRequest(publicClient));
}

TEST_P(TokenValidatorTest, MissingSettingsIsAServerError) {
  ValidateTokenRequestInput input = CodeRequest("code");
  // Settings come from the server and not from the client, so their absence must not surface as a
  // validation error that blames the request.
  input.Settings = nullptr;
  auto outcome = validator().ValidateTokenRequest(input);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().Cause.IsValidation());
}

TEST_P(TokenValidatorTest, ExpiredCodeIsSpent) {
  const std::string code = StoreCode(app_, "openid");
  // The limit is inclusive: 60 seconds after the code was stored it still passes, at 61 it has
  // expired. The successful check does not spend the code, which is why the same one can be
  // presented again.
  clock_->Advance(seconds(60));
  EXPECT_TRUE(validator().ValidateTokenRequest(CodeRequest(code)));  // the last valid second
  clock_->Advance(seconds(1));
  ExpectRefusal(validator().ValidateTokenRequest(CodeRequest(code)), "invalid_grant",
                "Code has expired.");
  // Back at the starting time the code would be young enough again. That it is now invalid instead
  // of expired shows that the refusal at 61 seconds marked it as spent.
  clock_->Set(Now());
  ExpectRefusal(validator().ValidateTokenRequest(CodeRequest(code)), "invalid_grant",
                "Code is invalid.");
}

TEST_P(TokenValidatorTest, DisabledUserIsAuditedBeforeTheCodeAgeCounts) {
  const std::string code = StoreCode(app_, "openid");
  user_.Enabled = false;
  Check(db_->SaveUser(user_));
  // 120 seconds is past the 60-second limit, so the request has two faults and the answer shows
  // which one is judged first.
  clock_->Advance(seconds(120));
  // The capture has to exist before the request is validated, or the audit line would be written
  // unseen.
  data::testing::LogCapture logs(data::testing::LogCapture::Audit::On);
  auto outcome = validator().ValidateTokenRequest(CodeRequest(code));
  ExpectRefusal(outcome, "invalid_grant", "The user account is disabled.");
  EXPECT_TRUE(logs.Contains(
      "audit: user_disabled; details: {\"userId\":" + std::to_string(user_.Id) + "}"));
  // Not spent: the age was never looked at.
  user_.Enabled = true;
  // With the user enabled and the clock set back, the code passes again, whereas a code refused
  // for its age would stay unusable.
  Check(db_->SaveUser(user_));
  clock_->Set(Now());
  EXPECT_TRUE(validator().ValidateTokenRequest(CodeRequest(code)));
}

TEST_P(TokenValidatorTest, CodeIsRedeemedOnce) {
  const std::string code = StoreCode(app_, "openid");
  // Validating only reads the code. Both requests pass here, and the decision between them falls
  // at issuance.
  auto first = validator().ValidateTokenRequest(CodeRequest(code));
  ASSERT_TRUE(first);
  // Two requests validated before either spent the code: only one may have the tokens.
  auto second = validator().ValidateTokenRequest(CodeRequest(code));
  ASSERT_TRUE(second);
  EXPECT_TRUE(issuer().GenerateTokenResponseForAuthCode(settings_,
                                                        {*first->CodeEntity, /*SpendCode=*/true}));
  auto lost = issuer().GenerateTokenResponseForAuthCode(settings_,
                                                        {*second->CodeEntity, /*SpendCode=*/true});
  // Mapping to an empty result drops the token type and keeps the error, so the status helper can
  // check it.
  ExpectStatusRefusal(lost.map([](const TokenResponse&) {}), "invalid_grant", "Code is invalid.");
  // The loser's refresh token was never stored.
  EXPECT_EQ(Count(*db_, "refresh_tokens"), 1);
  // Once the code is spent, validation refuses it too, with the same text the losing issuance
  // gave.
  ExpectRefusal(validator().ValidateTokenRequest(CodeRequest(code)), "invalid_grant",
                "Code is invalid.");
}

TEST_P(TokenValidatorTest, ConcurrentRedemptionsOfOneCodeHaveOneWinner) {
  const std::string code = StoreCode(app_, "openid");
  // All threads share one record loaded beforehand. Validation therefore cannot filter out the
  // late ones, and the race is decided by issuance alone.
  const data::Code record = LoadCode(code);
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      // The threads wait here until the flag is set, so that those started first do not finish
      // before the last ones exist.
      while (!go) {
        std::this_thread::yield();
      }
      auto tokens = issuer().GenerateTokenResponseForAuthCode(settings_, {record, true});
      if (tokens) {
        ++won;
      } else if (tokens.error().IsValidation()) {
        // Losing must look like an ordinary refusal. An error of another kind, such as a database
        // failure under contention, fails the test instead of counting as a loss.
        ++refused;
      } else {
        ADD_FAILURE() << tokens.error().Message();
      }
    });
  }
  go = true;
  for (std::thread& t : threads) {
    t.join();
  }
  // Of 20 threads one wins and 19 are refused, and the single stored refresh token shows that the
  // losers left nothing behind.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 19);
  EXPECT_EQ(Count(*db_, "refresh_tokens"), 1);
}

TEST_P(TokenValidatorTest, BasicAuthenticationForEveryGrant) {
  const std::string code = StoreCode(app_, "openid backend:read");
  // Takes the request by value and moves the credentials out of the body, clearing both fields
  // there, because a secret left behind would be refused as sent in both places.
  auto viaHeader = [&](ValidateTokenRequestInput input, const std::string& id,
                       const std::string& secret) {
    input.ClientId = "";
    input.ClientSecret = "";
    input.BasicCredentials = BasicClientCredentials{id, secret};
    return input;
  };

  // Validation does not spend the code, so the exchange further down can still use it.
  ASSERT_TRUE(validator().ValidateTokenRequest(viaHeader(CodeRequest(code), "app", kAppSecret)));
  auto cc =
      validator().ValidateTokenRequest(viaHeader(ClientCredentialsRequest(), "app", kAppSecret));
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->Scope, "backend:read other:x");

  const TokenResponse tokens = ExchangeCode(code);
  ASSERT_TRUE(validator().ValidateTokenRequest(
      viaHeader(RefreshRequest(tokens.RefreshToken), "app", kAppSecret)));

  // The same client id in the body as well is accepted.
  ValidateTokenRequestInput sameId =
      viaHeader(RefreshRequest(tokens.RefreshToken), "app", kAppSecret);
  // Repeating the id is no conflict as long as it is equal and the body holds no secret.
  sameId.ClientId = "app";
  EXPECT_TRUE(validator().ValidateTokenRequest(sameId));
  // A public client identifies itself with an empty password.
  const std::string spaCode = StoreCode(spa_, "openid");
  EXPECT_TRUE(validator().ValidateTokenRequest(viaHeader(CodeRequest(spaCode), "spa", "")));
}

TEST_P(TokenValidatorTest, BasicAuthenticationRefusals) {
  const std::string code = StoreCode(app_, "openid");
  const std::string spaCode = StoreCode(spa_, "openid");
  const BasicClientCredentials header{"app", kAppSecret};
  // The first two rows expect the header flag to stay false although a header is present: sending
  // credentials in both places is a badly formed request, not a failed authentication. The rows
  // with credentials in the header alone expect true.
  ExpectRows(
      CodeRequest(code),
      {
          {"secret in both places", [&](auto& in) { in.BasicCredentials = header; },
           "invalid_request", kBothPlacesText},
          {"another client id in the body",
           [&](auto& in) {
             // The body secret is cleared so that the differing client id is the only conflict
             // left.
             in.BasicCredentials = header;
             in.ClientId = "spa";
             in.ClientSecret = "";
           },
           "invalid_request", kBothPlacesText},
          {"malformed header",
           [](auto& in) {
             // Here the header was present but unreadable, so no credentials accompany the flag.
             // This must not be taken for a request without a client id, which gets another error
             // code.
             in.BasicCredentialsMalformed = true;
             in.ClientId = "";
             in.ClientSecret = "";
           },
           "invalid_client", "Client authentication failed.", true},
          {"empty client id in the header",
           [](auto& in) {
             // An empty id in the header gets the same text as an empty one in the body; the flag
             // is what tells the two apart.
             in.BasicCredentials = BasicClientCredentials{"", kAppSecret};
             in.ClientId = "";
             in.ClientSecret = "";
           },
           "invalid_request", "Missing required client_id parameter.", true},
          {"unknown client in the header",
           [](auto& in) {
             in.BasicCredentials = BasicClientCredentials{"nobody", kAppSecret};
             in.ClientId = "";
             in.ClientSecret = "";
           },
           "invalid_request", "Client does not exist.", true},
          {"no secret in the header",
           [](auto& in) {
             // An empty password counts as no secret, so a confidential client is told that one is
             // required and not that it was wrong.
             in.BasicCredentials = BasicClientCredentials{"app", ""};
             in.ClientId = "";
             in.ClientSecret = "";
           },
           "invalid_request", kConfidentialText, true},
          {"wrong secret in the header",
           [](auto& in) {
             in.BasicCredentials = BasicClientCredentials{"app", "wrong"};
             in.ClientId = "";
             in.ClientSecret = "";
           },
           "invalid_grant", kReviewSecretText, true},
          {"public client with a secret in the header",
           [&](auto& in) {
             // As in the body case, the public client needs its own code here, so that the
             // needless secret is the only fault.
             in.Code = spaCode;
             in.BasicCredentials = BasicClientCredentials{"spa", "anything"};
             in.ClientId = "";
             in.ClientSecret = "";
           },
           "invalid_request",
           "This client is configured as public, which means a client_secret is not required. To "
           "proceed, please remove the client_secret from your request.",
           true},
          {"wrong secret in the body is not a header failure",
           [](auto& in) { in.ClientSecret = "wrong"; }, "invalid_grant", kReviewSecretText},
      });

  // The same wrong secret gives another answer here: the code grant above reports invalid_grant
  // with a hint to review the secret, the client credentials grant reports invalid_client with a
  // shorter text.
  ValidateTokenRequestInput cc = ClientCredentialsRequest();
  cc.ClientId = "";
  cc.ClientSecret = "";
  cc.BasicCredentials = BasicClientCredentials{"app", "wrong"};
  ExpectRefusal(validator().ValidateTokenRequest(cc), "invalid_client",
                "Client authentication failed.", true);
}

TEST_P(TokenValidatorTest, ClientCredentialsRefusalsInOrder) {
  const std::string idTokenScopeText =
      "Id token scopes (such as 'openid') are not supported in the client credentials flow. "
      "Please use scopes in the format 'resource:permission' (e.g., 'backendA:read'). Multiple "
      "scopes can be specified, separated by spaces.";
  // The refusal quotes only the offending element, not the whole scope.
  const auto formatText = [](const std::string& element) {
    return "Invalid scope format: '" + element +
           "'. Scopes must adhere to the resource-identifier:permission-identifier format. For "
           "instance: backend-service:create-product.";
  };
  // The scope rows show that one bad element refuses the whole request: in "backend:read
  // backend:write" the first is assigned to the client, yet no reduced scope is granted. The
  // checks go from form to resource to permission to assignment, each with its own text.
  ExpectRows(
      ClientCredentialsRequest(),
      {
          {"flow disabled", [](auto& in) { in.ClientId = "codeonly"; }, "unauthorized_client",
           "The client associated with the provided client_id does not support client "
           "credentials flow."},
          {"public client",
           [](auto& in) {
             // This client has the flow switched on and sends no secret, so being public is all
             // that is left to refuse.
             in.ClientId = "spa";
             in.ClientSecret = "";
           },
           "unauthorized_client",
           "A public client is not eligible for the client credentials flow. Please review the "
           "client configuration."},
          {"no secret", [](auto& in) { in.ClientSecret = ""; }, "invalid_request",
           kConfidentialText},
          {"wrong secret", [](auto& in) { in.ClientSecret = "wrong"; }, "invalid_client",
           "Client authentication failed."},
          {"OpenID Connect scope", [](auto& in) { in.Scope = "backend:read openid"; },
           "invalid_request", idTokenScopeText},
          {"no colon", [](auto& in) { in.Scope = "backend"; }, "invalid_scope",
           formatText("backend")},
          {"two colons", [](auto& in) { in.Scope = "backend:read:all"; }, "invalid_scope",
           formatText("backend:read:all")},
          {"unknown resource", [](auto& in) { in.Scope = "nope:read"; }, "invalid_scope",
           "Invalid scope: 'nope:read'. Could not find a resource with identifier 'nope'."},
          {"unknown permission", [](auto& in) { in.Scope = "backend:delete"; }, "invalid_scope",
           "Scope 'backend:delete' is not recognized. The resource identified by 'backend' "
           "doesn't grant the 'delete' permission."},
          {"permission not assigned", [](auto& in) { in.Scope = "backend:read backend:write"; },
           "invalid_scope",
           "Permission to access scope 'backend:write' is not granted to the client."},
      });
}

TEST_P(TokenValidatorTest, ClientCredentialsScopes) {
  struct Case {
    std::string client;
    std::string scope;
    std::string effective;
  };
  // An explicit scope keeps the order of the request, not that of the client's list, and runs of
  // blanks, tabs and line ends shrink to one space: " other:x \t backend:read\n" becomes "other:x
  // backend:read".
  const Case cases[] = {
      // The default: the client's permissions in the order it lists them.
      {"app", "", "backend:read other:x"},
      {"app", "other:x", "other:x"},
      {"app", " other:x \t backend:read\n", "other:x backend:read"},
      {"m2m", "", "backend:write"},
      // Nothing assigned: the request passes and issuance refuses to mint a token without
      // an audience.
      {"bare", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " '" + c.scope + "'");
    ValidateTokenRequestInput input = ClientCredentialsRequest(c.scope);
    // Replacing the id is enough, because the clients listed are confidential and share the secret
    // already in the request.
    input.ClientId = c.client;
    auto outcome = validator().ValidateTokenRequest(input);
    ASSERT_TRUE(outcome) << outcome.error().Cause.Message();
    EXPECT_EQ(outcome->Scope, c.effective);
    EXPECT_EQ(outcome->Client->ClientIdentifier, c.client);
    // No user takes part in this grant, so there is no code behind the result, unlike in the other
    // two grants.
    EXPECT_FALSE(outcome->CodeEntity);
  }
}

TEST_P(TokenValidatorTest, RefreshTokenRefusalsInOrder) {
  // One token serves all rows, since validating a refresh token does not consume it.
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, "openid profile email backend:read"));
  const auto notGranted = [](const std::string& element) {
    return "Scope '" + element +
           "' is not recognized. The original access token does not grant the '" + element +
           "' permission.";
  };
  // The last row sends back the scope of the token response itself. It is still refused, because
  // the response includes authserver:userinfo while the stored code was never given it: a refresh
  // is measured against the code's scope, not against the response.
  ExpectRows(
      RefreshRequest(tokens.RefreshToken),
      {
          {"code flow disabled", [](auto& in) { in.ClientId = "m2m"; }, "unauthorized_client",
           kCodeFlowText},
          {"no secret", [](auto& in) { in.ClientSecret = ""; }, "invalid_request",
           kConfidentialText},
          {"wrong secret", [](auto& in) { in.ClientSecret = "wrong"; }, "invalid_grant",
           kReviewSecretText},
          {"no refresh token", [](auto& in) { in.RefreshToken = ""; }, "invalid_request",
           "Missing required refresh_token parameter."},
          {"not a token", [](auto& in) { in.RefreshToken = "abc"; }, "invalid_grant",
           "The refresh token is invalid (token is malformed: a compact token has three parts)."},
          {"token of another client",
           [](auto& in) {
             // A public client has no secret to get wrong, so the request reaches the check of who
             // owns the token.
             in.ClientId = "spa";
             in.ClientSecret = "";
           },
           "invalid_request",
           "The refresh token is invalid because it does not belong to the client."},
          {"public client's secret is ignored",
           [](auto& in) {
             // Unlike the code grant, which refuses a public client that sends a secret, this
             // grant passes over it and reports the ownership problem.
             in.ClientId = "spa";
             in.ClientSecret = "whatever";
           },
           "invalid_request",
           "The refresh token is invalid because it does not belong to the client."},
          {"wider scope", [](auto& in) { in.Scope = "openid email phone"; }, "invalid_grant",
           notGranted("phone")},
          {"userinfo scope the code never had", [&](auto& in) { in.Scope = tokens.Scope; },
           "invalid_grant", notGranted("authserver:userinfo")},
      });

  // A narrower scope is allowed, and an empty one passes through as empty: the validator does not
  // fill in the original scope here. The third value checks that stray blanks and tabs are
  // normalized before the comparison.
  for (const std::string scope : {"", "openid", " openid\t\tbackend:read "}) {
    ValidateTokenRequestInput input = RefreshRequest(tokens.RefreshToken);
    input.Scope = scope;
    auto outcome = validator().ValidateTokenRequest(input);
    ASSERT_TRUE(outcome) << scope << ": " << outcome.error().Cause.Message();
    EXPECT_EQ(outcome->Scope, scope_text::Normalize(scope));
    // The stored record belongs to the presented token, matched by jti, and the code entity is the
    // one that record points to. The issuer takes all three, so they must belong together.
    EXPECT_EQ(outcome->RefreshToken->RefreshTokenJti,
              outcome->RefreshTokenInfo->GetStringClaim("jti"));
    EXPECT_EQ(outcome->CodeEntity->Id, outcome->RefreshToken->CodeId);
  }
}

TEST_P(TokenValidatorTest, RefreshTokenStateRefusals) {
  const std::string sessionText =
      "The refresh token is invalid because the associated session has expired or been "
      "terminated.";
  // Nothing is consumed in this test, so the same token can meet one changed condition after
  // another.
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, "openid backend:read"));

  // The user lost the permission since the code was issued.
  Check(db_->DeleteUserPermission(user_.Id, backendRead_.Id));
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant",
                "Scope 'backend:read' is not recognized. The user does not have the "
                "'backend:read' permission.");
  // The permission is given back so that the next refusal can only come from the session.
  Check(db_->AddUserPermission(user_.Id, backendRead_.Id));

  // The user session's idle time ran out, although the token itself has not expired yet.
  auto session = db_->GetUserSessionBySessionIdentifier(kSessionId);
  // The last access is moved 7201 seconds back, one more than the idle limit of 7200. The clock
  // itself stays still, so the refresh token has not aged.
  ASSERT_TRUE(session && *session);
  (*session)->LastAccessed = ClockNow() - seconds(settings_.UserSessionIdleTimeoutInSeconds + 1);
  Check(db_->UpdateUserSession(**session));
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant", sessionText);
  // A session that is gone and one that has idled out give the same text, so the client cannot
  // tell them apart.
  Check(db_->DeleteUserSession((*session)->Id));
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant", sessionText);
}

TEST_P(TokenValidatorTest, PermissionHeldThroughAGroupCoversARefresh) {
  data::Group writers;
  writers.GroupIdentifier = "writers";
  Check(db_->SaveGroup(writers));
  Check(db_->AddGroupPermission(writers.Id, backendWrite_.Id));
  Check(db_->AddUserToGroup(user_, writers));
  // The user holds backend:read directly and backend:write only through the group, so the refresh
  // passes only if both sources are counted.
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, "openid backend:read backend:write"));
  EXPECT_TRUE(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)));

  // Leaving the group takes effect at the next refresh: the permission is looked up again and not
  // taken from the token or the code.
  Check(db_->RemoveUserFromGroup(user_, writers));
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant",
                "Scope 'backend:write' is not recognized. The user does not have the "
                "'backend:write' permission.");
}

TEST_P(TokenValidatorTest, DisabledUserCannotRefresh) {
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, "openid"));
  // The token was issued while the user was enabled, so only a fresh look at the stored user can
  // lead to this refusal.
  user_.Enabled = false;
  Check(db_->SaveUser(user_));
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant", "The user account is disabled.");
}

TEST_P(TokenValidatorTest, RefreshTokenOfARotatedKeyIsRefused) {
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, "openid"));
  // The signing key is now stored as "previous". Refresh tokens are verified against the current
  // key alone, so a rotation ends all those issued before it.
  RotateKeys();
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant", "The refresh token is invalid (token signature is invalid).");
}

TEST_P(TokenValidatorTest, OfflineTokenOutlivesTheSessionWhileConsentLasts) {
  const std::string scope = "openid offline_access backend:read";
  // Offline tokens depend on a stored consent even though this client does not require one, so it
  // has to exist before the first refresh.
  SaveConsent(app_, scope);
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, scope));
  auto session = db_->GetUserSessionBySessionIdentifier(kSessionId);
  ASSERT_TRUE(session && *session);
  // Without offline_access, deleting the session would end the token, as RefreshTokenStateRefusals
  // shows.
  Check(db_->DeleteUserSession((*session)->Id));

  auto outcome = validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken));
  ASSERT_TRUE(outcome) << outcome.error().Cause.Message();
  EXPECT_EQ(outcome->RefreshTokenInfo->GetStringClaim("typ"), "Offline");

  auto consent = db_->GetConsentByUserIdAndClientId(user_.Id, app_.Id);
  ASSERT_TRUE(consent && *consent);
  (*consent)->Scope = "openid offline_access";
  // Narrowing the consent and removing it are told apart: the first names the scope that is no
  // longer covered, the second says that no consent is left.
  Check(db_->SaveUserConsent(**consent));
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant",
                "Scope 'backend:read' is not recognized. The user has not consented to the "
                "'backend:read' permission.");
  Check(db_->DeleteUserConsent((*consent)->Id));
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant",
                "The user has either not given consent to this client or the previously granted "
                "consent has been revoked.");
}

TEST_P(TokenValidatorTest, OfflineTokenStopsAtItsMaximumLifetime) {
  // The idle limit of 3600 seconds is far above the maximum of 60, so only the maximum can end
  // this token during the test.
  const data::Client client = SaveClient(
      "short", {.confidential = true, .code = true, .offlineIdle = 3600, .offlineMax = 60}, {});
  SaveConsent(client, "openid offline_access");
  const std::string plain = StoreCode(client, "openid offline_access");
  ValidateTokenRequestInput request = CodeRequest(plain);
  // The request helpers fill in "app", so the id must be replaced. The secret fits, as
  // confidential clients share it.
  request.ClientId = "short";
  auto validated = validator().ValidateTokenRequest(request);
  ASSERT_TRUE(validated) << validated.error().Cause.Message();
  auto tokens = issuer().GenerateTokenResponseForAuthCode(settings_, {*validated->CodeEntity});
  ASSERT_TRUE(tokens) << tokens.error().Message();

  ValidateTokenRequestInput refresh = RefreshRequest(tokens->RefreshToken);
  refresh.ClientId = "short";
  // The limit is inclusive here as well: the token passes at 60 seconds and is refused at 61.
  clock_->Advance(seconds(60));
  EXPECT_TRUE(validator().ValidateTokenRequest(refresh));
  clock_->Advance(seconds(1));
  ExpectRefusal(validator().ValidateTokenRequest(refresh), "invalid_grant",
                "The refresh token is invalid because it has expired "
                "(offline_access_max_lifetime).");
}

TEST_P(TokenValidatorTest, ConsentRequiredClientRechecksConsentOnRefresh) {
  // Neither this scope nor the token involves offline_access, so the consent is checked again only
  // because the client requires it.
  const data::Client client =
      SaveClient("asks", {.confidential = true, .code = true, .consentRequired = true}, {});
  SaveConsent(client, "openid profile");
  ValidateTokenRequestInput request = CodeRequest(StoreCode(client, "openid profile"));
  request.ClientId = "asks";
  auto validated = validator().ValidateTokenRequest(request);
  ASSERT_TRUE(validated);
  auto tokens = issuer().GenerateTokenResponseForAuthCode(settings_, {*validated->CodeEntity});
  ASSERT_TRUE(tokens);

  ValidateTokenRequestInput refresh = RefreshRequest(tokens->RefreshToken);
  refresh.ClientId = "asks";
  EXPECT_TRUE(validator().ValidateTokenRequest(refresh));
  auto consent = db_->GetConsentByUserIdAndClientId(user_.Id, client.Id);
  ASSERT_TRUE(consent && *consent);
  (*consent)->Scope = "openid";
  // The session and the user's rights are untouched; shrinking the stored consent from "openid
  // profile" to "openid" is the only change between the accepted and the refused refresh.
  Check(db_->SaveUserConsent(**consent));
  ExpectRefusal(validator().ValidateTokenRequest(refresh), "invalid_grant",
                "Scope 'profile' is not recognized. The user has not consented to the 'profile' "
                "permission.");
}

TEST_P(TokenValidatorTest, RefreshTokenIsRedeemedOnce) {
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, "openid"));
  // Both requests are validated before either consumes the token, so both pass. The second one
  // holds a record that is out of date once the first has consumed it.
  auto first = validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken));
  auto second = validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(validator().ConsumeRefreshToken(*first->RefreshToken));
  // The second consume must notice the stored state, because the record passed to it still dates
  // from before the first.
  ExpectStatusRefusal(validator().ConsumeRefreshToken(*second->RefreshToken), "invalid_grant",
                      "This refresh token has been revoked.");
  ExpectRefusal(validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken)),
                "invalid_grant", "This refresh token has been revoked.");
}

TEST_P(TokenValidatorTest, ConcurrentRefreshesOfOneTokenHaveOneWinner) {
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, "openid"));
  auto validated = validator().ValidateTokenRequest(RefreshRequest(tokens.RefreshToken));
  ASSERT_TRUE(validated);
  // All threads present the same copy, taken while the token was unused, so the record gives no
  // hint of who came first and the database has to decide.
  const data::RefreshToken record = *validated->RefreshToken;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      Status status = validator().ConsumeRefreshToken(record);
      if (status) {
        ++won;
      } else if (status.error().IsValidation()) {
        // Only a validation error counts as a lost race; a database error under contention would
        // fail the test.
        ++refused;
      } else {
        ADD_FAILURE() << status.error().Message();
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // The counters are read after all threads have been joined, and 1 and 19 account for all 20
  // attempts.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 19);
}

}  // namespace
}  // namespace quillora::core::testing
