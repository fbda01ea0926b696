// The OpenID Connect discovery document and the JSON Web Key Set of the signing keys.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "config/config.hpp"
#include "data/database.hpp"
#include "data/enums.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The members a key is published with, in the order they are written (RFC 7517 section 4).
constexpr const char* kJwkMembers[] = {"alg", "kid", "kty", "use", "n", "e"};

// The stored JWK text is decoded into its six members and written anew, so that the stored
// layout never reaches the response. A member the text lacks is written as the empty text.
Result<OrderedJson> DecodeStoredJwk(const data::KeyPair& keyPair) {
  const nlohmann::json stored = nlohmann::json::parse(keyPair.PublicKeyJWK, nullptr, false);
  if (!stored.is_object()) {
    return Fail("unable to unmarshal the public key JWK of key " + keyPair.KeyIdentifier +
                ": the stored text is not a JSON object");
  }
  OrderedJson jwk = OrderedJson::object();
  for (const char* name : kJwkMembers) {
    std::string value;
    if (const auto it = stored.find(name); it != stored.end()) {
      if (!it->is_string()) {
        return Fail("unable to unmarshal the public key JWK of key " + keyPair.KeyIdentifier +
                    ": member " + name + " is not a text");
      }
      value = it->get<std::string>();
    }
    jwk[name] = std::move(value);
  }
  return jwk;
}

// The discovery document as sent for one issuer and base URL.
std::string DiscoveryDocument(const std::string& issuer, const std::string& baseUrl) {
  OrderedJson doc = OrderedJson::object();
  doc["issuer"] = issuer;
  doc["authorization_endpoint"] = baseUrl + "/auth/authorize";
  doc["token_endpoint"] = baseUrl + "/auth/token";
  doc["userinfo_endpoint"] = baseUrl + "/userinfo";
  doc["end_session_endpoint"] = baseUrl + "/auth/logout";
  doc["jwks_uri"] = baseUrl + "/certs";
  doc["grant_types_supported"] = {"authorization_code", "refresh_token", "client_credentials"};
  doc["response_types_supported"] = {"code"};
  doc["acr_values_supported"] = {data::kAcrLevel1, data::kAcrLevel2, data::kAcrLevel3};
  doc["subject_types_supported"] = {"public"};
  doc["id_token_signing_alg_values_supported"] = {"RS256"};
  doc["scopes_supported"] = {"openid", "profile", "email",      "address",
                             "phone",  "groups",  "attributes", "offline_access"};
  doc["claims_supported"] = {"iss",         "iat",          "auth_time",
                             "jti",         "acr",          "amr",
                             "sid",         "aud",          "typ",
                             "exp",         "nonce",        "sub",
                             "name",        "given_name",   "middle_name",
                             "family_name", "nickname",     "preferred_username",
                             "profile",     "website",      "gender",
                             "birthdate",   "zoneinfo",     "locale",
                             "updated_at",  "email",        "email_verified",
                             "address",     "phone_number", "phone_number_verified",
                             "groups",      "attributes"};
  doc["token_endpoint_auth_methods_supported"] = {"client_secret_post", "client_secret_basic"};
  doc["code_challenge_methods_supported"] = {"S256"};
  doc["revocation_endpoint"] = baseUrl + "/auth/revoke";
  // A public client names itself with client_id alone ("none") when it revokes its tokens.
  doc["revocation_endpoint_auth_methods_supported"] = {"client_secret_post", "client_secret_basic",
                                                       "none"};
  doc["introspection_endpoint"] = baseUrl + "/auth/introspect";
  doc["introspection_endpoint_auth_methods_supported"] = {"client_secret_post",
                                                          "client_secret_basic"};
  doc["response_modes_supported"] = {"query", "fragment", "form_post"};
  doc["prompt_values_supported"] = {"none", "login", "consent"};
  // RFC 9207: every authorization response carries iss.
  doc["authorization_response_iss_parameter_supported"] = true;
  return DumpJson(doc) + "\n";
}

// The document follows from the issuer (read from the settings row on every request) and the
// base URL alone, so each thread keeps the last one it built and builds anew when either
// differs. The key set is kept the same way, by the stored state and JWK of each key.
struct DiscoveryCache {
  std::string issuer;
  std::string baseUrl;
  std::string body;
};

struct KeySetCache {
  std::vector<std::pair<std::string, std::string>> keys;  // state and stored JWK, in row order
  std::string body;
};

}  // namespace

Status Server::handleWellKnownOIDCConfigGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  const std::string baseUrl = config::GetBaseUrl();
  thread_local DiscoveryCache cache;
  if (cache.body.empty() || cache.issuer != settings->Issuer || cache.baseUrl != baseUrl) {
    cache.body = DiscoveryDocument(settings->Issuer, baseUrl);
    cache.issuer = settings->Issuer;
    cache.baseUrl = baseUrl;
  }
  res.Send(200, "application/json", cache.body);
  return {};
}

Status Server::handleCertsGet(http::Request& /*req*/, http::Response& res) {
  if (!options_.database) {
    return Fail("unable to fetch keys from database: no repository");
  }
  QUILLORA_TRY(auto keyPairs, options_.database->GetAllSigningKeys());
  thread_local KeySetCache cache;
  const bool unchanged =
      !cache.body.empty() && cache.keys.size() == keyPairs.size() &&
      std::equal(keyPairs.begin(), keyPairs.end(), cache.keys.begin(),
                 [](const data::KeyPair& row, const std::pair<std::string, std::string>& seen) {
                   return row.State == seen.first && row.PublicKeyJWK == seen.second;
                 });
  if (unchanged) {
    res.Send(200, "application/json", cache.body);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> seen;
  seen.reserve(keyPairs.size());
  for (const data::KeyPair& keyPair : keyPairs) {
    seen.emplace_back(keyPair.State, keyPair.PublicKeyJWK);
  }
  // At most one key per state is published; should a state hold several, the last one read
  // stands for it.
  std::optional<data::KeyPair> current;
  std::optional<data::KeyPair> previous;
  std::optional<data::KeyPair> next;
  for (data::KeyPair& keyPair : keyPairs) {
    QUILLORA_TRY(const data::KeyState state, data::KeyStateFromString(keyPair.State));
    switch (state) {
      case data::KeyState::Current:
        current = std::move(keyPair);
        break;
      case data::KeyState::Previous:
        previous = std::move(keyPair);
        break;
      case data::KeyState::Next:
        next = std::move(keyPair);
        break;
    }
  }

  // The upcoming key first, so that verifiers already know it when it becomes current, and the
  // retired one last, so that tokens it signed can still be checked.
  OrderedJson keys;  // null when no key is stored
  for (const auto* keyPair : {&next, &current, &previous}) {
    if (!*keyPair) {
      continue;
    }
    QUILLORA_TRY(OrderedJson jwk, DecodeStoredJwk(**keyPair));
    keys.push_back(std::move(jwk));
  }
  OrderedJson body = OrderedJson::object();
  body["keys"] = std::move(keys);
  cache.keys = std::move(seen);
  cache.body = DumpJson(body) + "\n";
  res.Send(200, "application/json", cache.body);
  return {};
}

}  // namespace quillora::server
