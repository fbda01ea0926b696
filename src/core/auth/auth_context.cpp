/*
 * Normalises and reads the parameters of an authorization request, and turns the request state
 * into JSON text and back. Scopes are folded and deduplicated when set, whereas max_age,
 * acr_values and prompt stay as received and are parsed anew each time they are asked for.
 * Encoding writes the authentication time with FormatRfc3339 and decoding reads it with
 * ParseRfc3339, so the two must keep agreeing on the format. Decoding fills a local context and
 * hands it over only after every check has passed, so a caller gets an error rather than a
 * half-read context.
 */
#include "core/auth/auth_context.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "core/auth/scopes.hpp"

namespace quillora::core {

void AuthContext::SetScope(std::string_view scope) {
  const std::string folded = FoldWhiteSpace(scope);
  // The kept pieces are views into `folded`, which must therefore stay alive and unchanged until
  // they are joined. For "openid  email openid" the pieces kept are "openid" and "email", and
  // Scope becomes "openid email". The comparison is case-sensitive.
  std::vector<std::string_view> kept;
  for (std::string_view piece : SplitOn(folded, ' ')) {
    piece = TrimSpace(piece);
    if (piece.empty() || std::find(kept.begin(), kept.end(), piece) != kept.end()) {
      continue;
    }
    kept.push_back(piece);
  }
  std::string joined;
  for (std::string_view piece : kept) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += piece;
  }
  Scope = std::move(joined);
}

bool AuthContext::HasScope(std::string_view scope) const {
  // With no scopes the answer is false for any argument, the empty string included.
  if (Scope.empty()) {
    return false;
  }
  // Whole entries are compared, so "mail" is not found in "email". Splitting on one blank relies
  // on the form SetScope gives Scope.
  const auto pieces = SplitOn(Scope, ' ');
  return std::find(pieces.begin(), pieces.end(), scope) != pieces.end();
}

std::vector<std::string> PromptValues(std::string_view prompt) {
  std::vector<std::string> values;
  const std::string folded = FoldWhiteSpace(prompt);
  for (std::string_view piece : SplitOn(folded, ' ')) {
    piece = TrimSpace(piece);
    if (!piece.empty()) {
      values.emplace_back(piece);
    }
  }
  return values;
}

bool AuthContext::HasPrompt(std::string_view value) const {
  const std::vector<std::string> values = PromptValues(Prompt);
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The sign is taken off by hand because from_chars accepts no '+', and no '-' for an unsigned
// type. "+60" gives 60 and "-5" gives -5, while "-", "1.5" and " 60" give none.
std::optional<std::int64_t> AuthContext::ParseRequestedMaxAge() const {
  std::string_view digits = MaxAge;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Parsed as unsigned so that the most negative value is reachable too.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The characters are known to be digits here, so what is caught is a number too large for 64
  // unsigned bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative range reaches one further than the positive one: a magnitude of
  // 9223372036854775808 is allowed with a minus sign only. It is returned as the minimum directly,
  // since negating it as a signed value would overflow.
  if (magnitude > kMax + 1) {
    return std::nullopt;
  }
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

std::vector<data::AcrLevel> AuthContext::ParseRequestedAcrValues() const {
  std::vector<data::AcrLevel> levels;
  if (IsBlank(RequestedAcrValues)) {
    return levels;
  }
  const std::string folded = FoldWhiteSpace(RequestedAcrValues);
  for (std::string_view piece : SplitOn(folded, ' ')) {
    auto level = data::AcrLevelFromString(piece);
    // A value that is not recognised is dropped without an error, and a repeated one keeps its
    // first place, which matters because GetTargetAcrLevel takes the front entry.
    if (level && std::find(levels.begin(), levels.end(), *level) == levels.end()) {
      levels.push_back(*level);
    }
  }
  return levels;
}

Status AuthContext::SetAcrLevel(data::AcrLevel target,
                                const std::optional<data::UserSession>& userSession) {
  if (!userSession) {
    AcrLevel = data::String(target);
    return {};
  }
  // The stored level is text and is parsed before AcrLevel is touched, so a failure changes
  // nothing. The std::max below compares enumerator values, so data::AcrLevel must stay declared
  // from weakest to strongest.
  auto sessionLevel = data::AcrLevelFromString(userSession->AcrLevel);
  if (!sessionLevel) {
    return tl::unexpected(sessionLevel.error());
  }
  // A reused session never lowers what the user has already proven.
  AcrLevel = data::String(std::max(target, *sessionLevel));
  return {};
}

Result<data::AcrLevel> GetTargetAcrLevel(const AuthContext& context, const data::Client& client) {
  const auto requested = context.ParseRequestedAcrValues();
  if (!requested.empty()) {
    return requested.front();
  }
  // Unlike an unknown requested value, an unknown default level of the client is not skipped: its
  // error goes to the caller.
  return data::AcrLevelFromString(client.DefaultAcrLevel);
}

// ---- RFC 3339 ------------------------------------------------------------------------------

std::string FormatRfc3339(data::TimePoint t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds towards the earlier day, also before 1970, so the time of day is not negative.
  // One second before the epoch becomes day 1969-12-31 and time 23:59:59; a truncating cast would
  // give 1970-01-01 and minus one second.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  const auto fraction = hms.subseconds().count();
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(fraction));
    std::string digits = buf;
    // Half a second is printed as ".500000000" and cut to ".5". The fraction is not zero here, so
    // a digit remains after the point.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += digits;
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly `count` digits and removes them from the front of `text`. On failure `text` is
// left as it was, but `value` may already have been overwritten.
bool ReadDigits(std::string_view& text, std::size_t count, int& value) {
  if (text.size() < count) {
    return false;
  }
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  text.remove_prefix(count);
  return true;
}

// Consumes one character if it is among `allowed`; otherwise leaves `text` alone, which lets the
// caller try another form.
bool Expect(std::string_view& text, std::string_view allowed) {
  if (text.empty() || allowed.find(text.front()) == std::string_view::npos) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

}  // namespace

Result<data::TimePoint> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto bad = [&] { return Fail("invalid RFC 3339 time \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Each step shortens `rest`, and the || chain stops at the first mismatch, so the order of the
  // calls is the grammar itself.
  if (!ReadDigits(rest, 4, y) || !Expect(rest, "-") || !ReadDigits(rest, 2, mo) ||
      !Expect(rest, "-") || !ReadDigits(rest, 2, d) || !Expect(rest, "Tt") ||
      !ReadDigits(rest, 2, h) || !Expect(rest, ":") || !ReadDigits(rest, 2, mi) ||
      !Expect(rest, ":") || !ReadDigits(rest, 2, s)) {
    return bad();
  }
  long long fraction = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits after the ninth are consumed but not counted, so finer fractions are cut off, not
      // rounded.
      if (digits < 9) {
        fraction = fraction * 10 + (rest.front() - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    if (digits == 0) {
      return bad();
    }
    // Scales the fraction to nanoseconds: ".25" is read as 25 with two digits, and seven
    // multiplications by ten make it 250000000.
    for (; digits < 9; ++digits) {
      fraction *= 10;
    }
  }
  long long offsetSeconds = 0;
  if (Expect(rest, "Zz")) {
    // UTC
  } else if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    const int sign = rest.front() == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int oh = 0, om = 0;
    if (!ReadDigits(rest, 2, oh) || !Expect(rest, ":") || !ReadDigits(rest, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // The offset is later subtracted to reach UTC: "+02:00" gives 7200, so 01:00 local becomes
    // 23:00 on the day before.
    offsetSeconds = sign * (oh * 3600LL + om * 60LL);
  } else {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Trailing text is refused, as are impossible dates such as 30 February, which must be caught
  // before the conversion to sys_days. Second 60 is let through for leap seconds and counts as the
  // first second of the next minute.
  if (!rest.empty() || !ymd.ok() || h > 23 || mi > 59 || s > 60) {
    return bad();
  }
  // system_clock counts nanoseconds in 64 bits: roughly the years 1678 to 2262.
  const long long epochSeconds = sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL +
                                 mi * 60LL + s - offsetSeconds;
  // The limit is 9223372035 seconds, one below the last whole second that fits, which leaves room
  // to add a fraction of up to 0.999999999 without overflow.
  constexpr long long kLimit = std::numeric_limits<long long>::max() / 1'000'000'000LL - 1;
  if (epochSeconds > kLimit || epochSeconds < -kLimit) {
    return bad();
  }
  return data::TimePoint{} + duration_cast<system_clock::duration>(seconds{epochSeconds}) +
         duration_cast<system_clock::duration>(nanoseconds{fraction});
}

// ---- JSON ----------------------------------------------------------------------------------

std::string EncodeAuthContext(const AuthContext& c) {
  // ordered_json keeps members in insertion order, where the plain type would sort them by name.
  // The names must match those DecodeAuthContext reads: a missing member is no error there, so a
  // misspelt one would silently come back empty.
  nlohmann::ordered_json j;
  j["ClientId"] = c.ClientId;
  j["RedirectURI"] = c.RedirectURI;
  j["ResponseType"] = c.ResponseType;
  j["CodeChallengeMethod"] = c.CodeChallengeMethod;
  j["CodeChallenge"] = c.CodeChallenge;
  j["ResponseMode"] = c.ResponseMode;
  j["Scope"] = c.Scope;
  j["ConsentedScope"] = c.ConsentedScope;
  j["MaxAge"] = c.MaxAge;
  j["RequestedAcrValues"] = c.RequestedAcrValues;
  j["State"] = c.State;
  j["Nonce"] = c.Nonce;
  j["UserAgent"] = c.UserAgent;
  j["IpAddress"] = c.IpAddress;
  j["AcrLevel"] = c.AcrLevel;
  j["AuthMethods"] = c.AuthMethods;
  j["AuthTime"] = FormatRfc3339(c.AuthTime);
  j["UserId"] = c.UserId;
  j["AuthCompleted"] = c.AuthCompleted;
  j["Prompt"] = c.Prompt;
  j["LoginHint"] = c.LoginHint;
  return DumpJson(j);
}

namespace {

// Treats an absent member and a null one alike. The pointer refers into `object` and is valid only
// as long as that lives.
const nlohmann::json* Member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

// Leaves `field` untouched when the member is absent or null, so the default of the caller's
// variable stands.
Status ReadText(const nlohmann::json& object, const char* name, std::string& field) {
  if (const auto* v = Member(object, name)) {
    if (!v->is_string()) {
      return Fail(std::string("member ") + name + " is not a string");
    }
    field = v->get<std::string>();
  }
  return {};
}

}  // namespace

Result<AuthContext> DecodeAuthContext(std::string_view json) {
  const auto fail = [](const std::string& cause) {
    return Fail("unable to decode auth context: " + cause);
  };
  // With exceptions turned off, malformed text yields a discarded value instead of a throw, and
  // the next check turns it into an error.
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail("the text is not a JSON object");
  }
  AuthContext c;
  // Each text member is paired with the field it fills. Scope is taken as stored, without passing
  // through SetScope again.
  const std::pair<const char*, std::string*> texts[] = {
      {"ClientId", &c.ClientId},
      {"RedirectURI", &c.RedirectURI},
      {"ResponseType", &c.ResponseType},
      {"CodeChallengeMethod", &c.CodeChallengeMethod},
      {"CodeChallenge", &c.CodeChallenge},
      {"ResponseMode", &c.ResponseMode},
      {"Scope", &c.Scope},
      {"ConsentedScope", &c.ConsentedScope},
      {"MaxAge", &c.MaxAge},
      {"RequestedAcrValues", &c.RequestedAcrValues},
      {"State", &c.State},
      {"Nonce", &c.Nonce},
      {"UserAgent", &c.UserAgent},
      {"IpAddress", &c.IpAddress},
      {"AcrLevel", &c.AcrLevel},
      {"AuthMethods", &c.AuthMethods},
      {"Prompt", &c.Prompt},
      {"LoginHint", &c.LoginHint},
  };
  for (const auto& [name, field] : texts) {
    if (auto read = ReadText(j, name, *field); !read) {
      return fail(read.error().Message());
    }
  }
  std::string authTime;
  if (auto read = ReadText(j, "AuthTime", authTime); !read) {
    return fail(read.error().Message());
  }
  // Without a stored time AuthTime keeps its default, the clock's epoch.
  if (!authTime.empty()) {
    auto t = ParseRfc3339(authTime);
    if (!t) {
      return fail(t.error().Message());
    }
    c.AuthTime = *t;
  }
  if (const auto* v = Member(j, "UserId")) {
    // The parser marks non-negative integers as unsigned, so 7 passes while -7, 7.0 and "7" are
    // refused.
    if (!v->is_number_unsigned()) {
      return fail("member UserId is not an unsigned integer");
    }
    c.UserId = v->get<std::uint64_t>();
  }
  if (const auto* v = Member(j, "AuthCompleted")) {
    if (!v->is_boolean()) {
      return fail("member AuthCompleted is not a boolean");
    }
    c.AuthCompleted = v->get<bool>();
  }
  return c;
}

}  // namespace quillora::core
