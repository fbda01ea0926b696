// The consent step's decisions: when to ask, what a submitted consent form means, and storing
// the user's consent for a client.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "core/consent/consent_scopes.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

// Descriptions sent to the client with the error access_denied.
inline constexpr std::string_view kUserNotEnabledDescription = "The user is not enabled";
inline constexpr std::string_view kNoAuthorizedScopeDescription =
    "The user is not authorized to access any of the requested scopes";
inline constexpr std::string_view kNoConsentDescription = "The user did not provide consent";

// The value of a submitted form field, empty when the field is absent.
using FormValueFn = std::function<std::string(std::string_view name)>;

struct ConsentFormResult {
  enum class Action {
    Consent,  // issue the code with ConsentedScope
    Deny,     // send access_denied with kNoConsentDescription
    Ignore,   // neither button: answer nothing
  };
  Action action = Action::Ignore;
  // The ticked scopes in the order the page listed them, joined by single blanks.
  std::string ConsentedScope;
};

// Reads the consent form against the rows the page showed. The button is btnSubmit's value, or
// btnCancel's when that is empty. A row counts as ticked only when its field "consent<Index>"
// is exactly "on"; a submit with no row ticked is a refusal, whatever else the form holds.
ConsentFormResult EvaluateConsentForm(const std::vector<ScopeInfo>& shown,
                                      const FormValueFn& formValue);

class ConsentService {
 public:
  // Both must outlive the service.
  ConsentService(data::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // The consent page's rows (every scope, not only the new ones) when the user must be asked,
  // or nothing when the code can be issued at once. The user is asked when the client requires
  // consent and the stored consent lacks one of the scopes, and always when offline_access is
  // requested, or when `askAlways` is set (prompt=consent). `scope` is the request's scope
  // after filtering.
  Result<std::optional<std::vector<ScopeInfo>>> GetConsentPrompt(const data::Client& client,
                                                                 data::Id userId,
                                                                 std::string_view scope,
                                                                 bool askAlways = false) const;

  // Replaces the scope of the user's consent for the client with `consentedScope` (trimmed),
  // creating the consent, granted now, when there is none; an existing consent keeps its grant
  // time. Writes the audit record saved_consent. Returns the saved consent.
  Result<data::UserConsent> SaveConsent(data::Id userId, data::Id clientId,
                                        std::string_view consentedScope) const;

 private:
  data::Database& db_;
  const Clock& clock_;
};

}  // namespace quillora::core
