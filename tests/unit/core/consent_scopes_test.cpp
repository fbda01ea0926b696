/*
 * Checks both halves of a consent page: turning a scope string into numbered rows, and turning the
 * submitted form back into the scope that was granted. buildScopeInfoArray counts rows from 0,
 * describes them and marks those a stored consent already holds. EvaluateConsentForm then looks
 * for a field named "consent" plus the row number. The number is the only link between the two, so
 * the form must be evaluated against the same rows in the same order as were shown. The form is a
 * map read through a callback, so no web server is needed.
 */
#include "core/consent/consent_scopes.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/consent/consent_service.hpp"

namespace quillora::core {
namespace {

TEST(BuildScopeInfoArrayTest, DescribesEveryScopeInOrderWithItsIndex) {
  const std::pair<std::string, std::string> expected[] = {
      {"openid", "Authenticate your user and allow access to the subject identifier (sub claim)"},
      {"profile",
       "Access to claims: name, family_name, given_name, middle_name, nickname, "
       "preferred_username, profile, website, gender, birthdate, zoneinfo, locale, and "
       "updated_at"},
      {"email", "Access to claims: email, email_verified"},
      {"address", "Access to the address claim"},
      {"phone", "Access to claims: phone_number and phone_number_verified"},
      {"groups", "Access to the list of groups that you belong to"},
      {"attributes",
       "Access to the attributes assigned to you by an admin, stored as key-value pairs"},
      {"offline_access",
       "Access to an offline refresh token, allowing the client to obtain a new access token "
       "without requiring your immediate interaction"},
      {"orders:read", "Permission read on resource orders"},
  };
  std::string scope;
  for (const auto& [name, description] : expected) {
    scope += (scope.empty() ? "" : " ") + name;
  }
  const std::vector<ScopeInfo> rows = buildScopeInfoArray(scope, std::nullopt);
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Index, i);
    EXPECT_EQ(rows[i].Scope, expected[i].first);
    EXPECT_EQ(rows[i].Description, expected[i].second);
    EXPECT_FALSE(rows[i].AlreadyConsented);
  }
  EXPECT_TRUE(buildScopeInfoArray("", std::nullopt).empty());
}

TEST(BuildScopeInfoArrayTest, MarksTheScopesTheStoredConsentHoldsExactly) {
  data::UserConsent consent;
  consent.Scope = "openid orders:read";
  // The last scope, orders:rea, is a prefix of a stored one. A substring search would mark it as
  // consented, so scopes have to be compared whole.
  const auto rows = buildScopeInfoArray("openid email orders:read orders:rea", consent);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].AlreadyConsented);
  EXPECT_FALSE(rows[1].AlreadyConsented);
  EXPECT_TRUE(rows[2].AlreadyConsented);
  EXPECT_FALSE(rows[3].AlreadyConsented);
}

// Twelve rows, so that "consent1" and "consent10" are told apart.
std::vector<ScopeInfo> TwelveRows() {
  // With openid in row 0, each r:pN sits in row N, so consent10 stands for r:p10.
  std::string scope = "openid";
  for (int i = 1; i < 12; ++i) {
    scope += " r:p" + std::to_string(i);
  }
  return buildScopeInfoArray(scope, std::nullopt);
}

// Submit with at least one valid tick is a consent; submit without one, or cancel, is a denial. If
// neither button has its expected value the result is Ignore, even with rows ticked.
TEST(EvaluateConsentFormTest, DecidesFromTheButtonAndTheTickedRows) {
  using Action = ConsentFormResult::Action;
  struct Case {
    const char* what;
    std::map<std::string, std::string> form;
    Action action;
    std::string consented;
  };
  const Case cases[] = {
      {"all ticked",
       {{"btnSubmit", "submit"}, {"consent0", "on"}, {"consent1", "on"}, {"consent11", "on"}},
       Action::Consent,
       "openid r:p1 r:p11"},
      {"only the last two",
       {{"btnSubmit", "submit"}, {"consent10", "on"}, {"consent11", "on"}},
       Action::Consent,
       "r:p10 r:p11"},
      {"nothing ticked", {{"btnSubmit", "submit"}}, Action::Deny, ""},
      {"a value other than on is not a tick",
       {{"btnSubmit", "submit"}, {"consent0", "true"}, {"consent1", "On"}},
       Action::Deny,
       ""},
      {"fields outside the list grant nothing",
       {{"btnSubmit", "submit"}, {"consent12", "on"}, {"consentx", "on"}, {"consent", "on"}},
       Action::Deny,
       ""},
      {"cancel", {{"btnCancel", "cancel"}, {"consent0", "on"}}, Action::Deny, ""},
      {"submit wins over cancel",
       {{"btnSubmit", "submit"}, {"btnCancel", "cancel"}, {"consent2", "on"}},
       Action::Consent,
       "r:p2"},
      {"no button", {{"consent0", "on"}}, Action::Ignore, ""},
      {"an unknown button", {{"btnSubmit", "maybe"}, {"consent0", "on"}}, Action::Ignore, ""},
  };
  const std::vector<ScopeInfo> rows = TwelveRows();
  for (const Case& c : cases) {
    const auto result = EvaluateConsentForm(rows, [&](std::string_view name) {
      // A missing field reads as an empty string, so an unticked row is handled like any value
      // other than "on".
      auto it = c.form.find(std::string(name));
      return it == c.form.end() ? std::string() : it->second;
    });
    EXPECT_EQ(result.action, c.action) << c.what;
    EXPECT_EQ(result.ConsentedScope, c.consented) << c.what;
  }
}

}  // namespace
}  // namespace quillora::core
