/*
 * Creates, encodes, parses and uses RSA keys through OpenSSL's EVP interface. Generated and parsed
 * keys are put in an RsaKey by Wrap, and IsRsa guards the functions that encode, sign or verify.
 * PEM input goes through ReadPem, whose label decides how a private key's DER is read; public PEM
 * output is built on EncodePublicKeyToDER. When OpenSSL fails, its error text goes into the
 * Result, or the queue is just cleared.
 */
#include <string>

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "security/crypto.hpp"
#include "security/openssl_util.hpp"

namespace quillora::security {

namespace {

using detail::Owned;
using detail::TakeOpensslError;

constexpr char kPublicKeyLabel[] = "RSA PUBLIC KEY";

// Takes over the caller's reference: the last RsaKey copy releases it, so the raw pointer must not
// be freed elsewhere.
RsaKey Wrap(EVP_PKEY* key) {
  return RsaKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

// Plain RSA only: an EC or RSA-PSS key in a key slot must not sign or verify "RS256".
bool IsRsa(const RsaKey& key) {
  return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
}

std::string ReadBio(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

struct PemBlock {
  std::string label;
  std::string header;
  std::string der;
};

// Returns the first PEM block, skipping text before it. The header field receives any header
// lines, such as the "DEK-Info" of a traditionally encrypted block, and is empty without them. The
// BIO reads pem in place, without copying it.
Result<PemBlock> ReadPem(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    TakeOpensslError("");
    return Fail("no PEM block found");
  }
  PemBlock block{name, header,
                 std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

Result<std::string> BignumParam(EVP_PKEY* key, const char* name) {
  // With raw null on entry OpenSSL allocates the number, and bn frees it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return Fail(TakeOpensslError("missing key parameter"));
  }
  Owned<BIGNUM> bn(raw);
  // BN_bn2bin writes the minimal big-endian form, which is what RFC 7518 asks for.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

Result<RsaKey> GeneratePrivateKey(int bits) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Owned<BIGNUM> exponent(BN_new());
  EVP_PKEY* raw = nullptr;
  // The order matters: keygen_init puts the context in generation mode, which the setters need,
  // and the setters must come before EVP_PKEY_generate. The set1 call copies the exponent, so the
  // local one is still freed here.
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return Fail("unable to generate private key: " + TakeOpensslError("RSA generation failed"));
  }
  // Owned before the pairwise check, so a key that fails it is freed on return.
  RsaKey key = Wrap(raw);
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return Fail("unable to generate private key: " +
                TakeOpensslError("the generated key is inconsistent"));
  }
  return key;
}

std::string EncodePrivateKeyToPEM(const RsaKey& key) {
  if (!IsRsa(key)) {
    return {};
  }
  // "type-specific" selects PKCS#1; the default PEM writer would produce PKCS#8.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                        "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  std::string out;
  // A context can come back with no matching encoder, hence the count check. OSSL_ENCODER_to_data
  // allocates the buffer because data is null.
  if (ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 &&
      OSSL_ENCODER_to_data(ctx, &data, &len) == 1) {
    out.assign(reinterpret_cast<char*>(data), len);
    // The buffer holds the private key in clear, so it is wiped as it is freed.
    OPENSSL_clear_free(data, len);
  } else {
    TakeOpensslError("");
  }
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

std::string EncodePublicKeyToDER(const RsaKey& key) {
  if (!IsRsa(key)) {
    return {};
  }
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) {
    TakeOpensslError("");
    return {};
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string EncodePublicKeyToPEM(const RsaKey& key) {
  const std::string der = EncodePublicKeyToDER(key);
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The block is written from raw DER because OpenSSL's own public key writer would label it
  // "PUBLIC KEY".
  if (der.empty() || !bio ||
      PEM_write_bio(bio.get(), kPublicKeyLabel, "",
                    reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    TakeOpensslError("");
    return {};
  }
  return ReadBio(bio.get());
}

Result<std::string> MarshalRSAPublicKeyToJWK(const RsaKey& key, std::string_view keyIdentifier) {
  static constexpr char kWhat[] = "unable to marshal public key to JSON: ";
  if (!IsRsa(key)) {
    return Fail(std::string(kWhat) + "not an RSA key");
  }
  auto n = BignumParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  auto e = BignumParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) {
    return Fail(std::string(kWhat) + (n ? e : n).error().Message());
  }
  // ordered_json keeps the members in insertion order; the plain json type would sort them by
  // name.
  nlohmann::ordered_json jwk;
  jwk["alg"] = "RS256";
  jwk["kid"] = std::string(keyIdentifier);
  jwk["kty"] = "RSA";
  jwk["use"] = "sig";
  jwk["n"] = Base64UrlEncode(*n);
  // The exponent 65537 is the bytes 01 00 01 and becomes "AQAB".
  jwk["e"] = Base64UrlEncode(*e);
  return DumpJsonIndented(jwk, 2);
}

Result<RsaKey> ParsePrivateKeyPEM(std::string_view pem) {
  static constexpr char kWhat[] = "unable to parse private key: ";
  auto block = ReadPem(pem);
  if (!block) {
    return Fail(kWhat + block.error().Message());
  }
  // Traditional PEM encryption is announced in header lines, and der would then be ciphertext.
  if (!block->header.empty()) {
    return Fail(std::string(kWhat) + "encrypted PEM blocks are not supported");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const long len = static_cast<long>(block->der.size());
  EVP_PKEY* raw = nullptr;
  if (block->label == "RSA PRIVATE KEY") {
    raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (block->label == "PRIVATE KEY") {
    // PKCS#8 names its own algorithm, so this call can yield an EC key, for example; the IsRsa
    // check below refuses it.
    raw = d2i_AutoPrivateKey(nullptr, &p, len);
  } else {
    return Fail(kWhat + std::string("unexpected PEM label \"") + block->label + "\"");
  }
  // Parsing is finished with der by now. Wiping it before the outcome is tested covers a malformed
  // key as well.
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (raw == nullptr) {
    return Fail(kWhat + TakeOpensslError("malformed key"));
  }
  RsaKey key = Wrap(raw);
  if (!IsRsa(key)) {
    return Fail(std::string(kWhat) + "not an RSA key");
  }
  return key;
}

Result<RsaKey> ParsePublicKeyPEM(std::string_view pem) {
  static constexpr char kWhat[] = "unable to parse public key: ";
  auto block = ReadPem(pem);
  if (!block) {
    return Fail(kWhat + block.error().Message());
  }
  if (block->label != kPublicKeyLabel && block->label != "PUBLIC KEY") {
    return Fail(kWhat + std::string("unexpected PEM label \"") + block->label + "\"");
  }
  // Both labels carry SubjectPublicKeyInfo here (see EncodePublicKeyToPEM).
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(block->der.size()));
  if (raw == nullptr) {
    return Fail(kWhat + TakeOpensslError("malformed key"));
  }
  RsaKey key = Wrap(raw);
  if (!IsRsa(key)) {
    return Fail(std::string(kWhat) + "not an RSA key");
  }
  return key;
}

Result<std::string> SignRS256(const RsaKey& privateKey, std::string_view data) {
  static constexpr char kWhat[] = "unable to sign: ";
  if (!IsRsa(privateKey)) {
    return Fail(std::string(kWhat) + "not an RSA key");
  }
  // For a 2048-bit key this is 256 bytes. EVP_DigestSign takes len as the buffer's capacity and
  // sets it to the number of bytes written.
  std::size_t len = static_cast<std::size_t>(EVP_PKEY_get_size(privateKey.get()));
  std::string signature(len, '\0');
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // No padding is chosen, which leaves OpenSSL's default for a plain RSA key, PKCS#1 v1.5, as
  // RS256 needs.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, privateKey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(kWhat + TakeOpensslError("RSA signing failed"));
  }
  signature.resize(len);
  return signature;
}

bool VerifyRS256(const RsaKey& publicKey, std::string_view data, std::string_view signature) {
  // IsRsa runs first because it also turns away an empty key before its size is asked for.
  if (!IsRsa(publicKey) ||
      signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(publicKey.get()))) {
    return false;
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Only a return of 1 means the signature matches; 0 is a mismatch and a negative value another
  // error, and both end as false.
  const bool ok =
      ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  if (!ok) {
    TakeOpensslError("");
  }
  return ok;
}

}  // namespace quillora::security
