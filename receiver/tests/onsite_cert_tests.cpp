#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "receiver/onsite/cert/cert.hpp"
#include "receiver/onsite/cert/der.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using pellacrest::testing::capture_stdout;
using pellacrest::testing::shell_quote;

constexpr std::int64_t kDay = 86400000;
// 2026-01-01T00:00:00Z, whole seconds so the written times read back exactly.
constexpr std::int64_t kNow = 1767225600000;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

core::Bytes der_of(const fs::path& pem_file) { return pem_decode_first(slurp(pem_file)).value(); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string run(const std::string& command) { return capture_stdout(command + " 2>&1"); }

TEST(OnsitePem, ReadsTheFirstBlockByItsLineRules) {
  const std::string b64 = core::base64_encode(core::as_bytes("hello world, this is DER"));
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"-----BEGIN X-----\n" + b64 + "\n-----END X-----\n", "hello world, this is DER"},
      {"junk\nmore junk\n-----BEGIN X-----\r\n  " + b64.substr(0, 10) + "  \r\n" + b64.substr(10) + "\r\n", "hello world, this is DER"},
      {"-----BEGIN A-----\n" + b64 + "\n-----END A-----\n-----BEGIN B-----\nAAAA\n-----END B-----\n", "hello world, this is DER"},
      {"-----BEGIN X-----\n-----END X-----\n", std::nullopt},
      {b64 + "\n", std::nullopt},
      {"-----BEGIN X-----\nnot*base64\n-----END X-----\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = pem_decode_first(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(core::as_chars(*got), *c.want);
    }
  }
  const std::string pem = pem_encode("CERTIFICATE", core::Bytes(100, 0xAB));
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(pem.find('\n', 28) - 28, 64u);
}

TEST(OnsiteCertNames, HostNamesAndAddresses) {
  const auto names = onsite_cert_names({"192.168.1.20", "8.8.8.8", "192.168.1.20"},
                                       {" DESKTOP-1 ", "bad_name", "a..b", "-x", "office.lan", "localhost"});
  EXPECT_EQ(names.dns, (std::vector<std::string>{"desktop-1", "desktop-1.local", "localhost", "office.lan"}));
  EXPECT_EQ(names.ips, (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "8.8.8.8", "::1"}));
  EXPECT_EQ(onsite_cert_names({}, {std::string(254, 'a')}).dns, std::vector<std::string>{"localhost"});
}

TEST(OnsiteCertDer, TimesChooseTheirFormAndReadBack) {
  struct Case {
    std::int64_t ms;
    std::uint8_t tag;
    std::string text;
  } cases[] = {
      {2524607999000, der_tag::utc_time, "491231235959Z"},           // 2049-12-31T23:59:59Z
      {2524608000000, der_tag::generalized_time, "20500101000000Z"},  // 2050-01-01
      {2556143999999, der_tag::generalized_time, "20501231235959Z"},  // milliseconds dropped
      {0, der_tag::utc_time, "700101000000Z"},
  };
  for (const auto& c : cases) {
    const auto el = der_time(c.ms).value();
    EXPECT_EQ(el[0], c.tag);
    EXPECT_EQ(std::string(el.begin() + 2, el.end()), c.text);
    DerReader r(el);
    EXPECT_EQ(der_read_time(*r.next()), c.ms / 1000 * 1000);
  }
  auto read = [](std::uint8_t tag, std::string_view text) {
    const auto el = der_element(tag, core::as_bytes(text));
    DerReader r(el);
    return der_read_time(*r.next());
  };
  EXPECT_EQ(read(der_tag::utc_time, "490101000000Z"), 2493072000000);   // 2049
  EXPECT_EQ(read(der_tag::utc_time, "500101000000Z"), -631152000000);   // 1950
  for (std::string_view bad : {"4901010000Z", "490101000000", "490230000000Z", "491301000000Z", "490101240000Z",
                               "4901010060000Z", "49010100000aZ"}) {
    EXPECT_FALSE(read(der_tag::utc_time, bad).has_value()) << bad;
  }
  EXPECT_FALSE(read(der_tag::generalized_time, "490101000000Z").has_value());
  EXPECT_FALSE(der_time(std::int64_t{400000} * 365 * kDay).has_value());
  // Long-form lengths.
  const auto big = der_element(der_tag::octet_string, core::Bytes(300, 1));
  EXPECT_EQ(big[1], 0x82);
  EXPECT_EQ(big[2], 0x01);
  EXPECT_EQ(big[3], 0x2C);
  DerReader truncated(core::ByteView(big).first(100));
  EXPECT_FALSE(truncated.next().has_value());
}

TEST(OnsiteCertIssue, CaAndServerCertificateFields) {
  const auto names = onsite_cert_names({"192.168.1.20", "8.8.8.8", "fe80::1"}, {"DESKTOP-1", "evil.example"});
  const auto ca = onsite_make_ca(kNow, {"desktop-1"}).value();
  const auto server = onsite_issue_server_cert(ca.key.view(), ca.cert, names, kNow).value();
  const auto p = cert_parse(server.cert).value();
  EXPECT_EQ(p.not_before_ms, kNow - kDay);
  EXPECT_EQ(p.not_after_ms, kNow + 396 * kDay);
  EXPECT_EQ(cert_parse(ca.cert)->not_after_ms, kNow + 730 * kDay);
  EXPECT_TRUE(cert_signed_by(server.cert, ca.cert));
  EXPECT_FALSE(cert_signed_by(ca.cert, server.cert));
  EXPECT_TRUE(cert_has_name_constraints(ca.cert));
  EXPECT_FALSE(cert_has_name_constraints(server.cert));
  EXPECT_EQ(ca_permitted_dns_names(ca.cert), (std::vector<std::string>{"desktop-1", "local", "localhost"}));
  const std::string fp = cert_fingerprint(ca.cert);
  EXPECT_EQ(fp.size(), 95u);

  // Serial numbers: 16 bytes, first byte 0x40..0x7F.
  for (int i = 0; i < 16; ++i) {
    const auto c = onsite_make_ca(kNow, {}).value();
    DerReader top(c.cert);
    DerReader cert(top.next()->content);
    DerReader tbs(cert.next()->content);
    ASSERT_TRUE(tbs.next_if(der_tag::context0).has_value());
    const auto serial = tbs.expect(der_tag::integer).value();
    ASSERT_EQ(serial.content.size(), 16u);
    EXPECT_GE(serial.content[0], 0x40);
    EXPECT_LE(serial.content[0], 0x7F);
  }

  REQUIRE_PEER(pellacrest::testing::on_path("openssl"), "the openssl command (package openssl)");
  test::TempDir dir;
  spit(dir.file("ca.crt"), pem_encode("CERTIFICATE", ca.cert));
  spit(dir.file("server.crt"), pem_encode("CERTIFICATE", server.cert));
  const std::string text = run("openssl x509 -noout -ext subjectAltName -in " + shell_quote(dir.file("server.crt")));
  EXPECT_NE(text.find("DNS:desktop-1, DNS:desktop-1.local, DNS:localhost, IP Address:127.0.0.1, "
                      "IP Address:192.168.1.20, IP Address:0:0:0:0:0:0:0:1, IP Address:FE80:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("8.8.8.8"), std::string::npos);
  EXPECT_EQ(text.find("evil"), std::string::npos);
  // Valid at the real clock's time only when kNow is near it; check the chain with -attime.
  const std::string verify = run("openssl verify -attime " + std::to_string(kNow / 1000 + 60) +
                                 " -purpose sslserver -CAfile " + shell_quote(dir.file("ca.crt")) + " " +
                                 shell_quote(dir.file("server.crt")));
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
}

TEST(OnsiteCertIssue, ValidityEndsAcross2050) {
  REQUIRE_PEER(pellacrest::testing::on_path("openssl"), "the openssl command (package openssl)");
  // 2049-06-01: the CA ends in 2051 (GeneralizedTime); one made 730 days earlier ends now (UTCTime).
  const std::int64_t now = 2506118400000;
  const auto ca = onsite_make_ca(now, {}).value();
  const auto early = onsite_make_ca(now - 730 * kDay, {}).value();  // ends 2049-06-01
  test::TempDir dir;
  spit(dir.file("late.crt"), pem_encode("CERTIFICATE", ca.cert));
  spit(dir.file("early.crt"), pem_encode("CERTIFICATE", early.cert));
  const std::string late = run("openssl x509 -noout -dates -in " + shell_quote(dir.file("late.crt")));
  EXPECT_NE(late.find("notBefore=May 31 00:00:00 2049 GMT"), std::string::npos) << late;
  EXPECT_NE(late.find("notAfter=Jun  1 00:00:00 2051 GMT"), std::string::npos) << late;
  const std::string e = run("openssl x509 -noout -dates -in " + shell_quote(dir.file("early.crt")));
  EXPECT_NE(e.find("notAfter=Jun  1 00:00:00 2049 GMT"), std::string::npos) << e;
  const auto tag_of_end = [](const core::Bytes& der) {
    const std::string_view t = core::as_chars(der);
    return t.find("\x18\x0f" "2051") != std::string_view::npos ? 0x18 : t.find("\x17\x0d" "49") != t.npos ? 0x17 : 0;
  };
  EXPECT_EQ(tag_of_end(ca.cert), 0x18);
  EXPECT_EQ(tag_of_end(early.cert), 0x17);
}

TEST(OnsiteCertIssue, LeafOutsideTheNameConstraintsIsRefusedByOpenssl) {
  REQUIRE_PEER(pellacrest::testing::on_path("openssl"), "the openssl command (package openssl)");
  test::TempDir dir;
  const fs::path folder = dir.path() / "onsite";
  ASSERT_TRUE(ensure_onsite_certificates(folder, {"192.168.1.20"}, {"desktop-1"}, core::now_unix_ms()).has_value());
  const std::string f = shell_quote(folder.string());
  const std::string ok = run("openssl verify -purpose sslserver -CAfile " + f + "/ca.crt " + f + "/server.crt");
  EXPECT_NE(ok.find(": OK"), std::string::npos) << ok;
  // A leaf for a public name, signed with our CA key by openssl itself.
  run("cd " + f + " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=evil.example"
      " -addext subjectAltName=DNS:evil.example -keyout evil.key -out evil.csr");
  run("cd " + f + " && openssl x509 -req -in evil.csr -CA ca.crt -CAkey ca.key -days 30 -copy_extensions copy"
      " -out evil.crt");
  ASSERT_TRUE(fs::exists(folder / "evil.crt"));
  const std::string refused = run("openssl verify -CAfile " + f + "/ca.crt " + f + "/evil.crt");
  EXPECT_NE(refused.find("permitted subtree violation"), std::string::npos) << refused;
}

// The five files across starts: what is kept, what is renewed and with which reason.
class OnsiteCertFiles : public ::testing::Test {
 public:
  fs::path folder() const { return dir_.path() / "data" / "onsite"; }
  fs::path file(const char* name) const { return folder() / name; }
  OnsiteCertificates ensure(std::int64_t now, std::vector<std::string> ips = {"192.168.1.20"},
                            std::vector<std::string> hosts = {"DESKTOP-1"}) {
    auto got = ensure_onsite_certificates(folder(), ips, hosts, now);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    return got ? std::move(*got) : OnsiteCertificates{};
  }
  test::TempDir dir_;
};

TEST_F(OnsiteCertFiles, FirstStartWritesFiveFilesPrivately) {
  const auto c = ensure(kNow, {"192.168.1.20", "8.8.8.8"});
  EXPECT_FALSE(c.ca_regenerated.has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ca.crt", "ca.key", "server.crt", "server.json", "server.key"}));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file("ca.key")), 0600u);
  EXPECT_EQ(mode_of(file("server.key")), 0600u);
  EXPECT_EQ(slurp(file("server.json")),
            R"({"v":1,"dns":["desktop-1","desktop-1.local","localhost"],"ips":["127.0.0.1","192.168.1.20","8.8.8.8","::1"]})");
  EXPECT_EQ(slurp(file("server.crt")), c.server_cert_pem);
  EXPECT_EQ(core::as_chars(c.server_key_pem.view()), slurp(file("server.key")));
  EXPECT_EQ(c.ca_cert_pem, slurp(file("ca.crt")));
  EXPECT_TRUE(slurp(file("ca.key")).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(der_of(file("server.crt")), c.server_cert);
  EXPECT_EQ(c.ca_fingerprint, cert_fingerprint(der_of(file("ca.crt"))));
  EXPECT_TRUE(core::P256PrivateKey::from_pkcs8_der(c.server_key.view()).has_value());
}

TEST_F(OnsiteCertFiles, ReuseAndRenewal) {
  struct Case {
    const char* name;
    std::function<void(OnsiteCertFiles&)> change;  // applied after a first start at kNow
    std::int64_t later;                            // the second start's now
    bool ca_renewed;
    bool server_renewed;
    std::optional<std::string> reason;
  } cases[] = {
      {"unchanged", [](OnsiteCertFiles&) {}, kNow + kDay, false, false, std::nullopt},
      // 730 days less 60: exactly 60 days left renews, one millisecond more keeps.
      {"ca 60 days + 1 ms left", [](OnsiteCertFiles&) {}, kNow + 670 * kDay - 1, false, true, std::nullopt},
      {"ca 60 days left", [](OnsiteCertFiles&) {}, kNow + 670 * kDay, true, true, "ca_regenerated_near_expiry"},
      {"server 60 days + 1 ms left", [](OnsiteCertFiles&) {}, kNow + 336 * kDay - 1, false, false, std::nullopt},
      {"server 60 days left", [](OnsiteCertFiles&) {}, kNow + 336 * kDay, false, true, std::nullopt},
      // The extension's identifier renamed: the certificate still reads and its key matches.
      {"ca without name constraints",
       [](OnsiteCertFiles& t) {
         const core::Bytes oid{0x06, 0x03, 0x55, 0x1D, 0x1E};
         auto der = der_of(t.file("ca.crt"));
         auto at = std::search(der.begin(), der.end(), oid.begin(), oid.end());
         ASSERT_NE(at, der.end());
         at[4] = 0x1F;
         spit(t.file("ca.crt"), pem_encode("CERTIFICATE", der));
       },
       kNow, true, true, "ca_regenerated_name_constraints"},
      {"ca.key deleted", [](OnsiteCertFiles& t) { fs::remove(t.file("ca.key")); }, kNow, true, true,
       "ca_regenerated_near_expiry"},
      {"both ca files deleted",
       [](OnsiteCertFiles& t) {
         fs::remove(t.file("ca.key"));
         fs::remove(t.file("ca.crt"));
       },
       kNow, true, true, std::nullopt},
      {"ca.key of another ca",
       [](OnsiteCertFiles& t) {
         spit(t.file("ca.key"), pem_encode("PRIVATE KEY", onsite_make_ca(kNow, {})->key.view()));
       },
       kNow, true, true, "ca_regenerated_near_expiry"},
      {"ca.crt damaged", [](OnsiteCertFiles& t) { spit(t.file("ca.crt"), "-----BEGIN CERTIFICATE-----\n*not base64*\n"); },
       kNow, true, true, "ca_regenerated_near_expiry"},
      {"server.json v 2",
       [](OnsiteCertFiles& t) {
         std::string j = slurp(t.file("server.json"));
         j.replace(j.find("\"v\":1"), 5, "\"v\":2");
         spit(t.file("server.json"), j);
       },
       kNow, false, true, std::nullopt},
      {"server.json missing", [](OnsiteCertFiles& t) { fs::remove(t.file("server.json")); }, kNow, false, true,
       std::nullopt},
      // A crash between the key and the certificate leaves a new key beside the old certificate.
      {"server.key of another certificate",
       [](OnsiteCertFiles& t) {
         spit(t.file("server.key"), pem_encode("PRIVATE KEY", core::P256PrivateKey::generate().pkcs8_der().view()));
       },
       kNow, false, true, std::nullopt},
      {"server.crt of another ca",
       [](OnsiteCertFiles& t) {
         auto other = onsite_make_ca(kNow, {}).value();
         auto names = onsite_cert_names({"192.168.1.20"}, {"DESKTOP-1"});
         auto leaf = onsite_issue_server_cert(other.key.view(), other.cert, names, kNow).value();
         spit(t.file("server.crt"), pem_encode("CERTIFICATE", leaf.cert));
         spit(t.file("server.key"), pem_encode("PRIVATE KEY", leaf.key.view()));
       },
       kNow, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    const auto first = ensure(kNow);
    c.change(*this);
    const auto second = ensure(c.later);
    EXPECT_EQ(second.ca_regenerated, c.reason);
    EXPECT_EQ(second.ca_cert_pem != first.ca_cert_pem, c.ca_renewed);
    EXPECT_EQ(second.server_cert_pem != first.server_cert_pem, c.server_renewed);
    // Whatever happened, the files now hold a matching, signed pair.
    EXPECT_TRUE(cert_signed_by(der_of(file("server.crt")), der_of(file("ca.crt"))));
    EXPECT_EQ(der_of(file("server.key")), core::Bytes(second.server_key.data(), second.server_key.data() + second.server_key.size()));
    EXPECT_EQ(slurp(file("server.crt")), second.server_cert_pem);
    for (const auto& e : fs::directory_iterator(folder()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(OnsiteCertFiles, NewNamesReissueUnderTheSameCa) {
  const auto first = ensure(kNow, {"192.168.1.20"});
  const auto second = ensure(kNow, {"192.168.1.21"});
  EXPECT_EQ(second.ca_cert_pem, first.ca_cert_pem);
  EXPECT_NE(second.server_cert_pem, first.server_cert_pem);
  EXPECT_FALSE(second.ca_regenerated.has_value());
}

TEST_F(OnsiteCertFiles, EphemeralWritesNothing) {
  const auto c = onsite_ephemeral_certificates({"10.0.0.5"}, {"pc"}, kNow).value();
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(c.ca_regenerated.has_value());
  EXPECT_TRUE(cert_signed_by(c.server_cert, pem_decode_first(c.ca_cert_pem).value()));
  EXPECT_EQ(pem_decode_first(c.server_cert_pem).value(), c.server_cert);
}

TEST_F(OnsiteCertFiles, UncreatableFolderIsAnError) {
  spit(dir_.path() / "data", "a file where the folder should be");
  auto got = ensure_onsite_certificates(folder(), {}, {}, kNow);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("cannot create " + folder().string() + ": ")) << got.error();
}

}  // namespace
}  // namespace pellacrest::receiver
