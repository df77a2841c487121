#include "connectors/tls/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "connectors/imap/imap_client.hpp"
#include "core/encoding.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::connectors {
namespace {

using testing::test_certs;
namespace asio = boost::asio;
using asio::awaitable;

core::Bytes der_of(const std::string& pem) {
  std::string body;
  std::size_t begin = pem.find("-----BEGIN CERTIFICATE-----");
  std::size_t end = pem.find("-----END CERTIFICATE-----");
  for (std::size_t i = pem.find('\n', begin) + 1; i < end; ++i) {
    if (pem[i] != '\n' && pem[i] != '\r') body += pem[i];
  }
  return core::base64_decode(body).value_or(core::Bytes{});
}

class TlsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(test_certs().ok, "the openssl command for test certificates (package openssl)");
  }
};

TEST_F(TlsConfigTest, ServerNames) {
  struct Case {
    const char* host;
    bool valid;
  };
  const Case cases[] = {
      {"localhost", true},  {"mail.example.com", true}, {"mail.example.com.", true}, {"_srv.example.com", true},
      {"127.0.0.1", true},  {"::1", true},              {"2001:db8::1", true},       {"", false},
      {"bad host", false},  {"a..b", false},            {"-a.example", false},       {"127.1", false},
      {"[::1]", false},     {"a.example:993", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tls_server_name(c.host), c.valid) << c.host;
}

TEST_F(TlsConfigTest, CertificateNamesCoverHosts) {
  const core::Bytes server = der_of(test_certs().server_pem);
  const core::Bytes other = der_of(test_certs().other_pem);
  const core::Bytes ca = der_of(test_certs().ca_pem);
  struct Case {
    const core::Bytes* cert;
    const char* host;
    bool valid;
  };
  const Case cases[] = {
      {&server, "localhost", true},       {&server, " LOCALHOST ", true},     {&server, "127.0.0.1", true},
      {&server, "127.0.0.2", false},      {&server, "other.example", false},  {&server, "local host", false},
      {&other, "other.example", true},    {&other, "a.wild.example", true},   {&other, "b.a.wild.example", false},
      {&other, "wild.example", false},    {&ca, "TestCA", false},  // the common name is never used
  };
  for (const auto& c : cases) EXPECT_EQ(cert_valid_for_host(*c.cert, c.host), c.valid) << c.host;
  EXPECT_FALSE(cert_valid_for_host(core::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, "localhost"));
}

TEST_F(TlsConfigTest, ExtraCaTextAsPinsOrRoots) {
  const auto& certs = test_certs();
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string host;
    bool pinned;
    std::vector<core::Bytes> certificates;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "localhost", false, {}},
      {"white space only", std::string(" \n\t "), "localhost", false, {}},
      {"server certificate is pinned", certs.server_pem, "localhost", true, {der_of(certs.server_pem)}},
      {"host with surrounding spaces", certs.server_pem, " 127.0.0.1 ", true, {der_of(certs.server_pem)}},
      {"CA beside the server certificate is dropped", certs.ca_pem + certs.server_pem, "localhost", true,
       {der_of(certs.server_pem)}},
      {"CA alone is a root", "My private CA\n" + certs.ca_pem, "localhost", false, {der_of(certs.ca_pem)}},
      {"invalid host pins nothing", certs.server_pem, "local host", false, {der_of(certs.server_pem)}},
      {"certificate for another name is a root", certs.other_pem, "localhost", false, {der_of(certs.other_pem)}},
  };
  for (const auto& c : cases) {
    auto trust = tls_extra_ca_roots(c.text, c.host);
    ASSERT_TRUE(trust.has_value()) << c.name << ": " << trust.error().display();
    EXPECT_EQ(trust->pinned, c.pinned) << c.name;
    EXPECT_EQ(trust->certificates, c.certificates) << c.name;
  }
}

TEST_F(TlsConfigTest, ExtraCaTextErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // display prefix
  };
  const std::vector<Case> cases = {
      {"body not base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n",
       "invalid connector configuration: extra CA certificate is not valid PEM"},
      {"no END line", "-----BEGIN CERTIFICATE-----\nQUJD\n", "invalid connector configuration: extra CA certificate is not valid PEM"},
      {"no block at all", "just some words", "invalid connector configuration: extra CA certificate PEM holds no certificate"},
      {"only a key", "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n",
       "invalid connector configuration: extra CA certificate PEM holds no certificate"},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
       "invalid connector configuration: extra CA certificate rejected: "},
  };
  for (const auto& c : cases) {
    auto trust = tls_extra_ca_roots(c.text, "localhost");
    ASSERT_FALSE(trust.has_value()) << c.name;
    EXPECT_TRUE(trust.error().display().starts_with(c.error)) << c.name << ": " << trust.error().display();
    auto config = tls_client_config(c.text, "localhost");
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error(), trust.error()) << c.name;
  }
}

TEST_F(TlsConfigTest, ClientConfigurationsAndSmtpParameters) {
  const auto& certs = test_certs();
  auto pinned = tls_client_config(certs.self_signed_pem, "localhost");
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->verification(), TlsClientConfig::Verification::pinned);
  EXPECT_EQ(pinned->pins(), std::vector<core::Bytes>{der_of(certs.self_signed_pem)});
  auto rooted = tls_client_config(certs.ca_pem, "localhost");
  ASSERT_TRUE(rooted.has_value());
  EXPECT_EQ(rooted->verification(), TlsClientConfig::Verification::standard);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(rooted->native()), TLS1_2_VERSION);

  auto smtp_pinned = smtp_tls_parameters("localhost", ExtraTrust{true, {der_of(certs.self_signed_pem)}});
  ASSERT_TRUE(smtp_pinned.has_value());
  EXPECT_EQ(smtp_pinned->verification(), TlsClientConfig::Verification::post_check);
  EXPECT_TRUE(certificate_is_pinned(smtp_pinned->pins(), der_of(certs.self_signed_pem)));
  EXPECT_FALSE(certificate_is_pinned(smtp_pinned->pins(), der_of(certs.server_pem)));
  // SMTP refuses the whole configuration for one root that does not load; IMAP skips it.
  EXPECT_FALSE(smtp_tls_parameters("localhost", ExtraTrust{false, {core::Bytes{1, 2, 3}}}).has_value());
  EXPECT_TRUE(smtp_tls_parameters("localhost", ExtraTrust{false, {der_of(certs.ca_pem)}}).has_value());
  EXPECT_FALSE(public_root_certificates().empty());
}

// A self-signed certificate for localhost/127.0.0.1 that expired yesterday, as PEM files.
bool write_expired_certificate(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key != nullptr && x != nullptr;
  if (ok) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), -86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    ok = san != nullptr && X509_add_ext(x, san, -1) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
    X509_EXTENSION_free(san);
  }
  if (ok) {
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    ok = c != nullptr && k != nullptr && PEM_write_X509(c, x) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c != nullptr) std::fclose(c);
    if (k != nullptr) std::fclose(k);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(TlsConfigTest, PinnedVerifierIgnoresDatesAndIssuer) {
  const auto cert = test_certs().dir / "expired.pem";
  const auto key = test_certs().dir / "expired.key";
  ASSERT_TRUE(write_expired_certificate(cert, key));
  const std::string pem = testing::read_text_file(cert);
  for (auto [pin, expect_ok] : {std::pair{pem, true}, std::pair{test_certs().self_signed_pem, false}}) {
    testing::FakeImapServer server([](testing::FakeSession& s) -> awaitable<void> {
      co_await s.send("* OK ready\r\n");
      co_await s.drain();
    }, testing::FakeImapServer::Tls::implicit, cert, key);
    ImapConfig config = imap_session_config("a", "127.0.0.1", server.port(), MailCredentials::password("u", "p"),
                                            ImapSecurity::implicit_tls);
    config.extra_ca_pem = pin;
    auto connected = server.run(imap_connect(config));
    EXPECT_EQ(connected.has_value(), expect_ok) << (connected ? "connected" : connected.error().display());
  }
  // Without the pin the same certificate fails the standard checks.
  testing::FakeImapServer server([](testing::FakeSession& s) -> awaitable<void> { co_await s.send("* OK\r\n"); },
                                 testing::FakeImapServer::Tls::implicit, cert, key);
  ImapConfig config = imap_session_config("a", "127.0.0.1", server.port(), MailCredentials::password("u", "p"),
                                          ImapSecurity::implicit_tls);
  auto refused = server.run(imap_connect(config));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("network/transport error: imap TLS: certificate verify failed"))
      << refused.error().display();
}

}  // namespace
}  // namespace pellacrest::connectors
