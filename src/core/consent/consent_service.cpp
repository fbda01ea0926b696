/*
 * Decides whether a user has to be asked for consent, reads the submitted answer and stores it.
 * GetConsentPrompt yields the rows to show, or nothing when no question is needed;
 * EvaluateConsentForm matches the form against those rows, and SaveConsent writes the resulting
 * scope. The row indexes tie the first two together, so the form must be evaluated with the rows
 * that were shown.
 */
#include "core/consent/consent_service.hpp"

#include <cstdint>
#include <utility>

#include "core/auth/scopes.hpp"
#include "log/log.hpp"

namespace quillora::core {

namespace {

// Compares whole pieces, so "offline_access2" does not count as "offline_access" the way a plain
// substring search would have it.
bool HasScope(std::string_view scope, std::string_view wanted) {
  while (true) {
    const auto blank = scope.find(' ');
    if (scope.substr(0, blank) == wanted) {
      return true;
    }
    if (blank == std::string_view::npos) {
      return false;
    }
    scope.remove_prefix(blank + 1);
  }
}

}  // namespace

ConsentFormResult EvaluateConsentForm(const std::vector<ScopeInfo>& shown,
                                      const FormValueFn& formValue) {
  std::string button = formValue("btnSubmit");
  if (button.empty()) {
    button = formValue("btnCancel");
  }
  ConsentFormResult result;
  if (button == "cancel") {
    result.action = ConsentFormResult::Action::Deny;
    return result;
  }
  // Neither button was recognised, so the result keeps its default action and an empty scope.
  if (button != "submit") {
    return result;
  }
  for (const ScopeInfo& row : shown) {
    // The form sends only an index and "on"; the scope text comes from the rows, so a form cannot
    // add a scope that was not shown. With rows openid, email and phone, ticking 0 and 2 gives
    // "openid phone".
    if (formValue("consent" + std::to_string(row.Index)) == "on") {
      if (!result.ConsentedScope.empty()) {
        result.ConsentedScope += ' ';
      }
      result.ConsentedScope += row.Scope;
    }
  }
  // An empty consent must not fall through to issuing a code, which would then carry the whole
  // requested scope.
  result.action = result.ConsentedScope.empty() ? ConsentFormResult::Action::Deny
                                                : ConsentFormResult::Action::Consent;
  return result;
}

Result<std::optional<std::vector<ScopeInfo>>> ConsentService::GetConsentPrompt(
    const data::Client& client, data::Id userId, std::string_view scope, bool askAlways) const {
  std::optional<std::vector<ScopeInfo>> none;
  const bool offlineAccess = HasScope(scope, kOfflineAccessScope);
  // Nothing calls for a question here, so the stored consent is not even read.
  if (!client.ConsentRequired && !offlineAccess && !askAlways) {
    return none;
  }
  auto consent = db_.GetConsentByUserIdAndClientId(userId, client.Id);
  if (!consent) {
    return Fail(consent.error());
  }
  std::vector<ScopeInfo> rows = buildScopeInfoArray(scope, *consent);
  // Starts as true, so a scope text without any pieces counts as fully consented.
  bool allConsented = true;
  for (const ScopeInfo& row : rows) {
    allConsented = allConsented && row.AlreadyConsented;
  }
  // A new offline refresh token is always confirmed, even when every scope was consented before.
  if (allConsented && !offlineAccess && !askAlways) {
    return none;
  }
  // Scopes consented earlier are included as well, marked by AlreadyConsented, so the page shows
  // the full request.
  return std::optional<std::vector<ScopeInfo>>(std::move(rows));
}

Result<data::UserConsent> ConsentService::SaveConsent(data::Id userId, data::Id clientId,
                                                      std::string_view consentedScope) const {
  auto existing = db_.GetConsentByUserIdAndClientId(userId, clientId);
  if (!existing) {
    return Fail(existing.error());
  }
  data::UserConsent consent;
  if (*existing) {
    // Starting from the stored row keeps its other fields, GrantedAt among them, which therefore
    // remains the time of the first grant.
    consent = std::move(**existing);
  } else {
    consent.UserId = userId;
    consent.ClientId = clientId;
    consent.GrantedAt = clock_.Now();
  }
  // The new scope replaces the old one and is not merged: saving "openid" over "openid email"
  // leaves "openid".
  consent.Scope = std::string(TrimSpace(consentedScope));
  if (auto saved = db_.SaveUserConsent(consent); !saved) {
    return Fail(saved.error());
  }
  log::LogAudit("saved_consent", {{"userId", static_cast<std::int64_t>(userId)},
                                  {"clientId", static_cast<std::int64_t>(clientId)}});
  return consent;
}

}  // namespace quillora::core
