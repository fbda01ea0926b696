/*
 * Answers questions about a loaded record from its own fields, without any database access or
 * change to the record. The session checks take the current time as an argument, so one caller can
 * judge several limits against the same instant. The address methods treat a field of mere white
 * space as absent.
 */
#include "data/entities.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace quillora::data {
namespace {

constexpr std::string_view kCrLf = "\r\n";

}  // namespace

bool Resource::IsSystemLevelResource() const {
  // An exact, case-sensitive match on the stored identifier, so a renamed row would lose its
  // system status.
  return ResourceIdentifier == "authserver";
}

bool Client::IsSystemLevelClient() const {
  return ClientIdentifier == "system-website";
}

std::string User::GetFullName() const {
  std::string name;
  for (const std::string* part : {&GivenName, &MiddleName, &FamilyName}) {
    if (part->empty()) {
      continue;
    }
    if (!name.empty()) {
      name += ' ';
    }
    name += *part;
  }
  // The loop skips only empty parts, so a part made of blanks gets through; the trim clears blanks
  // at either end of the result.
  return std::string(TrimSpace(name));
}

bool User::HasAddress() const {
  for (const std::string* field : {&AddressLine1, &AddressLine2, &AddressLocality, &AddressRegion,
                                   &AddressPostalCode, &AddressCountry}) {
    if (!TrimSpace(*field).empty()) {
      return true;
    }
  }
  return false;
}

std::map<std::string, std::string> User::GetAddressClaim() const {
  std::map<std::string, std::string> claim;
  std::string formatted;
  // The line break is there even when both address lines are empty, so the test below has to trim
  // before it checks for content.
  const std::string street = AddressLine1 + std::string(kCrLf) + AddressLine2;
  if (!TrimSpace(street).empty()) {
    claim["street_address"] = street;
    formatted += street;
    formatted += kCrLf;
  }
  const std::pair<const char*, const std::string*> parts[] = {
      {"locality", &AddressLocality},
      {"region", &AddressRegion},
      {"postal_code", &AddressPostalCode},
      {"country", &AddressCountry},
  };
  for (const auto& [name, field] : parts) {
    if (!TrimSpace(*field).empty()) {
      claim[name] = *field;
      formatted += *field;
      formatted += kCrLf;
    }
  }
  // Each part brought its own line break; trimming drops the last and keeps those between, so Rome
  // and Italy give "Rome\r\nItaly".
  const std::string_view trimmed = TrimSpace(formatted);
  if (!trimmed.empty()) {
    claim["formatted"] = std::string(trimmed);
  }
  return claim;
}

std::string User::GetDateOfBirthFormatted() const {
  if (!BirthDate) {
    return "";
  }
  // Rounds down rather than towards zero, which matters before 1970: noon on 1969-12-31 is half a
  // day below zero and must not become 1970-01-01.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(*BirthDate)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

bool UserConsent::HasScope(std::string_view scope) const {
  // Without this exit an empty `scope` would match the single empty piece the loop finds in an
  // empty list.
  if (Scope.empty()) {
    return false;
  }
  std::string_view rest = Scope;
  while (true) {
    const auto blank = rest.find(' ');
    // At the last scope `blank` is npos and substr takes the whole rest, so it is compared here
    // too. In "openid email", "email" matches on the second pass and "mail" never does.
    if (rest.substr(0, blank) == scope) {
      return true;
    }
    if (blank == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(blank + 1);
  }
}

bool UserSession::isValidSinceLastAcessed(std::int64_t userSessionIdleTimeoutInSeconds,
                                          TimePoint now) const {
  return now <= LastAccessed + std::chrono::seconds(userSessionIdleTimeoutInSeconds);
}

bool UserSession::isValidSinceStarted(std::int64_t userSessionMaxLifetimeInSeconds,
                                      TimePoint now) const {
  return now <= Started + std::chrono::seconds(userSessionMaxLifetimeInSeconds);
}

bool UserSession::IsValid(std::int64_t userSessionIdleTimeoutInSeconds,
                          std::int64_t userSessionMaxLifetimeInSeconds,
                          std::optional<std::int64_t> requestedMaxAgeInSeconds,
                          TimePoint now) const {
  if (!isValidSinceLastAcessed(userSessionIdleTimeoutInSeconds, now) ||
      !isValidSinceStarted(userSessionMaxLifetimeInSeconds, now)) {
    return false;
  }
  // Can only tighten the limits above: with an idle limit of 600, a lifetime of 3600 and a
  // requested age of 300 seconds, a session started 400 seconds ago fails here even if just used.
  return !requestedMaxAgeInSeconds ||
         now <= Started + std::chrono::seconds(*requestedMaxAgeInSeconds);
}

}  // namespace quillora::data
