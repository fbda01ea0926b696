// Authorization codes and refresh tokens.
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/relations.hpp"

namespace quillora::data {
namespace {

// Sets `column` of the row with that id from false to true; true when this call did it.
bool FlipOnce(Connection& c, std::string_view table, std::string_view column, Id id) {
  const Dialect& d = c.dialect();
  const std::string flag = d.Quote(column);
  // The test of the old value sits inside the UPDATE, so the database settles a race: of two calls
  // for the same row, the first changes one row and gets true, the second matches none and gets
  // false. An unknown id also gives false.
  return c.Exec("UPDATE " + d.Quote(table) + " SET " + flag + " = :t, " + d.Quote("updated_at") +
                    " = :now WHERE " + d.Quote("id") + " = :id AND " + flag + " = :f",
                true, c.Now(), id, false) == 1;
}

}  // namespace

// `used` is part of the search: a code whose flag differs from it comes back as an empty optional,
// just like an unknown hash.
Result<std::optional<Code>> Database::GetCodeByCodeHash(const std::string& codeHash, bool used) {
  return WithSession("unable to fetch code from database", [&](Connection& c) {
    auto code = c.First<Code>("WHERE code_hash = :h AND used = :u", codeHash, used);
    const auto codes = Pointers(code);
    // The client and user must be loaded before their relations: LoadParent assigns the whole
    // record, which would overwrite relations filled earlier, and those loads go by the record's
    // id.
    LoadParent(c, codes, &Code::Client, &Code::ClientId);
    LoadParent(c, codes, &Code::User, &Code::UserId);
    for (Code* k : codes) {
      // The loop runs at most once, as there is one code or none. The client's permissions are not
      // loaded here, while the user's own and those of the user's groups are.
      LoadClientRelations(c, {&k->Client}, {.RedirectURIs = true, .WebOrigins = true});
      LoadUserRelations(c, {&k->User},
                        {.Groups = true,
                         .Permissions = true,
                         .Attributes = true,
                         .GroupsPermissions = true,
                         .GroupsAttributes = true});
    }
    return code;
  });
}

Status Database::SaveCode(Code& code) {
  return WithSession("unable to save code in database", [&](Connection& c) { c.Save(code); });
}

// False means that this call did not spend the code, either because it was used already or because
// no row has that id; neither is reported as a failure.
Result<bool> Database::MarkCodeAsUsed(Id codeId) {
  // A transaction of one statement: one that loses a write conflict to another exchange of the
  // same code is started again and then finds the code used.
  return InTransaction("unable to mark code as used in database",
                       [&](Connection& c) { return FlipOnce(c, "codes", "used", codeId); });
}

// The search is by jti alone, so revoked and expired tokens are returned too and the caller has to
// check for both.
Result<std::optional<RefreshToken>> Database::GetRefreshTokenByJti(const std::string& jti) {
  return WithSession("unable to fetch refresh token from database", [&](Connection& c) {
    auto token = c.First<RefreshToken>("WHERE refresh_token_jti = :jti", jti);
    const auto tokens = Pointers(token);
    LoadParent(c, tokens, &RefreshToken::Code, &RefreshToken::CodeId);
    for (RefreshToken* t : tokens) {
      // The code has to be in place first, since its ClientId and UserId drive these two loads. A
      // braced list takes no part in template deduction, so the owner type comes from the member
      // pointers.
      LoadParent(c, {&t->Code}, &Code::Client, &Code::ClientId);
      LoadParent(c, {&t->Code}, &Code::User, &Code::UserId);
      LoadUserRelations(c, {&t->Code.User},
                        {.Groups = true, .Attributes = true, .GroupsAttributes = true});
    }
    return token;
  });
}

Status Database::SaveRefreshToken(RefreshToken& refreshToken) {
  return WithSession("unable to save refresh token in database",
                     [&](Connection& c) { c.Save(refreshToken); });
}

Result<bool> Database::SaveRefreshTokenSpendingCode(RefreshToken& refreshToken, Id codeId) {
  const Id unsaved = refreshToken.Id;
  return InTransaction("unable to save refresh token in database", [&](Connection& c) {
    refreshToken.Id = unsaved;  // an earlier attempt's insert was rolled back
    // The code is spent before the token is stored, and both share one transaction: if the save
    // fails, the code's flag is rolled back with it. When the code was already spent, the token is
    // not written and false is returned.
    if (!FlipOnce(c, "codes", "used", codeId)) {
      return false;
    }
    c.Save(refreshToken);
    return true;
  });
}

// True only for the call that changed the flag; a token already revoked, or an unknown id, gives
// false.
Result<bool> Database::RevokeRefreshToken(Id refreshTokenId) {
  return InTransaction("unable to revoke refresh token in database", [&](Connection& c) {
    return FlipOnce(c, "refresh_tokens", "revoked", refreshTokenId);
  });
}

Result<long long> Database::RevokeRefreshTokenChain(const std::string& firstRefreshTokenJti) {
  // Transactions of one statement, so that one that loses a write conflict (another node wrote
  // a token of the same chain or code) runs again instead of failing.
  return InTransaction("unable to revoke refresh token chain in database", [&](Connection& c) {
    // Rows already revoked are left out, so they keep their updated_at and do not count: a chain
    // of three tokens with one revoked gives 2.
    return c.Exec(
        "UPDATE refresh_tokens SET revoked = :t, updated_at = :now "
        "WHERE first_refresh_token_jti = :first AND revoked = :f",
        true, c.Now(), firstRefreshTokenJti, false);
  });
}

// Selects by code instead of by chain, so it reaches the tokens issued from this code whatever
// their first jti. The result counts only those newly revoked.
Result<long long> Database::RevokeRefreshTokensByCodeId(Id codeId) {
  return InTransaction("unable to revoke the refresh tokens of a code in database",
                       [&](Connection& c) {
                         return c.Exec(
                             "UPDATE refresh_tokens SET revoked = :t, updated_at = :now "
                             "WHERE code_id = :code AND revoked = :f",
                             true, c.Now(), codeId, false);
                       });
}

Status Database::SaveRevokedAccessToken(const std::string& jti, TimePoint expiresAt,
                                        TimePoint now) {
  return WithSession("unable to save revoked access token in database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    // Every save also clears out expired entries. The comparison is strict, so a row expiring
    // exactly at `now` stays, and because the sweep comes before the insert, it cannot remove the
    // entry being added.
    c.Exec("DELETE FROM revoked_access_tokens WHERE expires_at < :now", now);
    c.Exec(d.InsertIgnore("revoked_access_tokens", {"jti", "expires_at", "created_at"}), jti,
           expiresAt, c.Now());
  });
}

// Expiry is not checked: an entry past its time is still found until a sweep deletes it.
Result<std::optional<RevokedAccessToken>> Database::GetRevokedAccessTokenByJti(
    const std::string& jti) {
  return WithSession("unable to fetch revoked access token from database", [&](Connection& c) {
    return c.First<RevokedAccessToken>("WHERE jti = :jti", jti);
  });
}

// Applies the same condition as the sweep in SaveRevokedAccessToken, but without adding an entry,
// and answers how many rows went.
Result<long long> Database::DeleteExpiredRevokedAccessTokens(TimePoint now) {
  return WithSession(
      "unable to delete expired revoked access tokens from database", [&](Connection& c) {
        return c.Exec("DELETE FROM revoked_access_tokens WHERE expires_at < :now", now);
      });
}

}  // namespace quillora::data
