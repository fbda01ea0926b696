#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "security/crypto.hpp"

namespace quillora::security {
namespace {

// What the openssl command-line tool says about a file, to check the encodings against an
// independent reader.
struct ToolRun {
  int status = -1;
  std::string output;
};

bool HaveOpensslTool() {
  return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quillora-rsa-XXXXXX";
    const int fd = mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      close(fd);
    }
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ToolRun RunOpenssl(const std::string& args) {
  ToolRun run;
  FILE* pipe = popen(("openssl " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  char buf[512];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    run.output.append(buf, n);
  }
  run.status = pclose(pipe);
  return run;
}

std::string PemBody(const std::string& pem) {
  std::string body;
  std::size_t pos = pem.find('\n');
  const std::size_t end = pem.find("-----END");
  while (pos != std::string::npos && pos + 1 < end) {
    const std::size_t next = pem.find('\n', pos + 1);
    body += pem.substr(pos + 1, next - pos - 1);
    pos = next;
  }
  return Base64Decode(body).value();
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

class RsaTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // ctest runs every test in its own process, so the suite's key is made per test: 2048 bits
    // keeps that quick, and the production size has a test of its own.
    auto key = GeneratePrivateKey(2048);
    ASSERT_TRUE(key) << key.error().Message();
    key_ = new RsaKey(*key);
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static const RsaKey& key() { return *key_; }

  static RsaKey EcKey() {
    return RsaKey(std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free));
  }

 private:
  static RsaKey* key_;
};

RsaKey* RsaTest::key_ = nullptr;

// The rsaEncryption algorithm identifier, present in PKIX and PKCS#8 but not in PKCS#1.
const std::string kRsaEncryptionOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 11);

TEST_F(RsaTest, GeneratesTheRequestedSize) {
  auto big = GeneratePrivateKey(4096);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(EVP_PKEY_get_bits(big->get()), 4096);
  EXPECT_EQ(EVP_PKEY_get_base_id(big->get()), EVP_PKEY_RSA);
  auto jwk = nlohmann::json::parse(MarshalRSAPublicKeyToJWK(*big, "k").value());
  EXPECT_EQ(Base64UrlDecode(jwk["n"].get<std::string>()).value().size(), 512u);
  EXPECT_EQ(jwk["e"], "AQAB");
  EXPECT_EQ(SignRS256(*big, "data").value().size(), 512u);
  auto tiny = GeneratePrivateKey(128);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message().rfind("unable to generate private key: ", 0), 0u);
}

TEST_F(RsaTest, PrivateKeyPemIsPkcs1WithoutHeaders) {
  const std::string pem = EncodePrivateKeyToPEM(key());
  ASSERT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pem.substr(0, 64);
  EXPECT_EQ(pem.find("Proc-Type"), std::string::npos);
  EXPECT_TRUE(pem.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  const std::string der = PemBody(pem);
  // PKCS#1 RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER modulus, ... }.
  ASSERT_GT(der.size(), 8u);
  EXPECT_EQ(der.substr(4, 4), std::string("\x02\x01\x00\x02", 4));
  EXPECT_EQ(der.find(kRsaEncryptionOid), std::string::npos);

  auto parsed = ParsePrivateKeyPEM(pem);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(EncodePrivateKeyToPEM(*parsed), pem);
}

TEST_F(RsaTest, PublicKeyIsPkixUnderTheRsaPublicKeyLabel) {
  const std::string der = EncodePublicKeyToDER(key());
  EXPECT_NE(der.find(kRsaEncryptionOid), std::string::npos);
  const std::string pem = EncodePublicKeyToPEM(key());
  ASSERT_EQ(pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  EXPECT_TRUE(pem.ends_with("\n-----END RSA PUBLIC KEY-----\n"));
  EXPECT_EQ(PemBody(pem), der);

  auto parsed = ParsePublicKeyPEM(pem);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(EncodePublicKeyToDER(*parsed), der);
}

TEST_F(RsaTest, ParsersAcceptTheStandardLabelsToo) {
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(priv, key().get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  ASSERT_EQ(PEM_write_bio_PUBKEY(pub, key().get()), 1);
  const std::string pkcs8 = BioText(priv);
  const std::string spki = BioText(pub);
  BIO_free(priv);
  BIO_free(pub);
  ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  ASSERT_EQ(spki.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

  auto fromPkcs8 = ParsePrivateKeyPEM(pkcs8);
  ASSERT_TRUE(fromPkcs8) << fromPkcs8.error().Message();
  EXPECT_EQ(EncodePrivateKeyToPEM(*fromPkcs8), EncodePrivateKeyToPEM(key()));
  auto fromSpki = ParsePublicKeyPEM(spki);
  ASSERT_TRUE(fromSpki) << fromSpki.error().Message();
  EXPECT_EQ(EncodePublicKeyToDER(*fromSpki), EncodePublicKeyToDER(key()));
}

TEST_F(RsaTest, ParsersRejectOtherInput) {
  EXPECT_FALSE(ParsePrivateKeyPEM(""));
  EXPECT_FALSE(ParsePrivateKeyPEM("not a key"));
  EXPECT_FALSE(ParsePrivateKeyPEM(EncodePublicKeyToPEM(key())));
  EXPECT_FALSE(ParsePublicKeyPEM(EncodePrivateKeyToPEM(key())));
  EXPECT_FALSE(
      ParsePublicKeyPEM("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"));

  BIO* bio = BIO_new(BIO_s_mem());
  RsaKey ec = EcKey();
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  auto parsed = ParsePrivateKeyPEM(BioText(bio));
  BIO_free(bio);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "unable to parse private key: not an RSA key");
}

TEST_F(RsaTest, JwkHasItsMembersInOrder) {
  auto jwk = MarshalRSAPublicKeyToJWK(key(), "8d1c7a3e-kid");
  ASSERT_TRUE(jwk) << jwk.error().Message();
  EXPECT_EQ(
      jwk->rfind("{\n  \"alg\": \"RS256\",\n  \"kid\": \"8d1c7a3e-kid\",\n  \"kty\": \"RSA\",\n"
                 "  \"use\": \"sig\",\n  \"n\": \"",
                 0),
      0u)
      << *jwk;
  EXPECT_TRUE(jwk->ends_with("\",\n  \"e\": \"AQAB\"\n}")) << *jwk;

  const auto doc = nlohmann::ordered_json::parse(*jwk);
  std::vector<std::string> names;
  for (const auto& item : doc.items()) {
    names.push_back(item.key());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alg", "kid", "kty", "use", "n", "e"}));
  const std::string n = doc["n"].get<std::string>();
  EXPECT_EQ(n.find_first_of("+/="), std::string::npos);
  auto modulus = Base64UrlDecode(n);
  ASSERT_TRUE(modulus);
  ASSERT_EQ(modulus->size(), 256u);
  EXPECT_NE((*modulus)[0], '\0');

  auto notRsa = MarshalRSAPublicKeyToJWK(EcKey(), "k");
  ASSERT_FALSE(notRsa);
  EXPECT_EQ(notRsa.error().Message().rfind("unable to marshal public key to JSON: ", 0), 0u);
}

TEST_F(RsaTest, Rs256SignsAndVerifies) {
  const std::string data = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0";
  auto signature = SignRS256(key(), data);
  ASSERT_TRUE(signature) << signature.error().Message();
  ASSERT_EQ(signature->size(), 256u);
  auto publicOnly = ParsePublicKeyPEM(EncodePublicKeyToPEM(key()));
  ASSERT_TRUE(publicOnly);
  EXPECT_TRUE(VerifyRS256(*publicOnly, data, *signature));

  EXPECT_FALSE(VerifyRS256(*publicOnly, data + "x", *signature));
  std::string flipped = *signature;
  flipped[100] = static_cast<char>(flipped[100] ^ 0x40);
  EXPECT_FALSE(VerifyRS256(*publicOnly, data, flipped));
  EXPECT_FALSE(VerifyRS256(*publicOnly, data, signature->substr(1)));
  EXPECT_FALSE(VerifyRS256(*publicOnly, data, *signature + '\0'));
  EXPECT_FALSE(VerifyRS256(*publicOnly, data, ""));
  EXPECT_FALSE(VerifyRS256(RsaKey(), data, *signature));

  auto other = GeneratePrivateKey(2048);
  ASSERT_TRUE(other);
  auto otherSignature = SignRS256(*other, data);
  ASSERT_TRUE(otherSignature);
  EXPECT_FALSE(VerifyRS256(*publicOnly, data, *otherSignature));
}

TEST_F(RsaTest, Rs256RefusesKeysOfOtherTypes) {
  RsaKey ec = EcKey();
  EXPECT_FALSE(SignRS256(ec, "data"));
  EXPECT_FALSE(SignRS256(RsaKey(), "data"));
  // An ECDSA signature by the same key must not pass as RS256, whatever its length.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[256];
  std::size_t len = sizeof sig;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, ec.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>("data"), 4), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_FALSE(VerifyRS256(ec, "data", std::string(reinterpret_cast<char*>(sig), len)));
}

TEST_F(RsaTest, OpensslToolReadsTheEncodings) {
  if (!HaveOpensslTool()) {
    GTEST_SKIP() << "openssl command not installed";
  }
  TempFile priv(EncodePrivateKeyToPEM(key()));
  const ToolRun check = RunOpenssl("rsa -check -noout -in " + priv.path());
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("RSA key ok"), std::string::npos) << check.output;

  // The JWK's n must be the modulus the tool sees.
  const ToolRun modulus = RunOpenssl("rsa -noout -modulus -in " + priv.path());
  ASSERT_EQ(modulus.status, 0) << modulus.output;
  const auto jwk = nlohmann::json::parse(MarshalRSAPublicKeyToJWK(key(), "k").value());
  const std::string n = Base64UrlDecode(jwk["n"].get<std::string>()).value();
  std::string hex;
  for (unsigned char c : n) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  EXPECT_EQ(modulus.output, "Modulus=" + hex + "\n");

  TempFile pubPem(EncodePublicKeyToPEM(key()));
  const ToolRun pem = RunOpenssl("pkey -pubin -noout -text -in " + pubPem.path());
  EXPECT_EQ(pem.status, 0) << pem.output;
  EXPECT_NE(pem.output.find("Public-Key: (2048 bit)"), std::string::npos) << pem.output;
  TempFile pubDer(EncodePublicKeyToDER(key()));
  const ToolRun der = RunOpenssl("pkey -pubin -inform DER -noout -in " + pubDer.path());
  EXPECT_EQ(der.status, 0) << der.output;

  const std::string data = "header.payload";
  TempFile message(data);
  TempFile signature(SignRS256(key(), data).value());
  const ToolRun verify = RunOpenssl("dgst -sha256 -verify " + pubPem.path() + " -signature " +
                                    signature.path() + " " + message.path());
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("Verified OK"), std::string::npos) << verify.output;
}

}  // namespace
}  // namespace quillora::security
