// Signing-key rows for tests: a key_pairs row for an RSA key, filled as the seed fills it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "data/database.hpp"
#include "data/entities.hpp"
#include "security/crypto.hpp"

namespace quillora::testing {

inline data::KeyPair SigningKeyRow(const security::RsaKey& key, const std::string& kid,
                                   const std::string& state) {
  data::KeyPair row;
  row.State = state;
  row.KeyIdentifier = kid;
  row.Type = "RSA";
  row.Algorithm = "RS256";
  row.PrivateKeyPEM = security::EncodePrivateKeyToPEM(key);
  row.PublicKeyPEM = security::EncodePublicKeyToPEM(key);
  row.PublicKeyASN1_DER = security::EncodePublicKeyToDER(key);
  row.PublicKeyJWK = security::MarshalRSAPublicKeyToJWK(key, kid).value();
  return row;
}

// Stores the row (the returned copy carries its id); a failure fails the test.
inline data::KeyPair StoreSigningKey(data::Database& db, const security::RsaKey& key,
                                     const std::string& kid, const std::string& state) {
  data::KeyPair row = SigningKeyRow(key, kid, state);
  const Status saved = db.SaveKeyPair(row);
  EXPECT_TRUE(saved) << saved.error().Message();
  return row;
}

}  // namespace quillora::testing
