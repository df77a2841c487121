// A DovecotSuite with aiosmtpd beside it (tests/peers/smtpd.py): STARTTLS with Dovecot's
// certificate, so that one extra CA covers both sides, and AUTH as alice with "smtp-secret";
// and the hub's settings and secret of alice's account on the two. A fixture that adds to SetUp
// calls DovecotSmtpSuite::SetUp() first and returns when set_up_failed().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/tests/smtp_peer.hpp"
#include "tests/support/dovecot_suite.hpp"

namespace pellacrest::testing {

class DovecotSmtpSuite : public DovecotSuite {
 protected:
  using Json = nlohmann::ordered_json;

  static void SetUpTestSuite() {
    have_smtpd_ = connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
    DovecotSuite::SetUpTestSuite();
  }

  void SetUp() override {
    DovecotSuite::SetUp();
    if (set_up_failed()) return;
    REQUIRE_PEER(have_smtpd_, "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)");
  }

  // A new aiosmtpd that records what it takes in `record_file`.
  static std::unique_ptr<connectors::testing::PeerProcess> start_smtpd(const std::string& record_file) {
    return std::make_unique<connectors::testing::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/smtpd.py", "--record", record_file,
        "--tls", "starttls", "--cert", (dovecot_.dir / "server.pem").string(), "--key",
        (dovecot_.dir / "server.key").string(), "--user", "alice", "--password", "smtp-secret"});
  }

  static Json account_settings(std::uint16_t smtp_port, const std::string& folder = "INBOX",
                               const std::string& imap_user = "alice") {
    return Json{{"label", "Alice at Dovecot"},
                {"senderAddress", "alice@example.org"},
                {"imap", {{"host", "127.0.0.1"}, {"port", dovecot_.imaps_port}, {"security", "tls"},
                          {"folder", folder}, {"username", imap_user}}},
                {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", "starttls"}, {"username", "alice"}}},
                {"extraCaPem", dovecot_.ca_pem}};
  }

  static Json account_secret(const std::string& imap_pw = "secret", const std::string& smtp_pw = "smtp-secret") {
    return Json{{"imapPassword", imap_pw}, {"smtp", {{"mode", "password"}, {"password", smtp_pw}}}};
  }

  inline static bool have_smtpd_ = false;
};

}  // namespace pellacrest::testing
