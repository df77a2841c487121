// A test suite sharing one test Dovecot, started before its first test and stopped after its
// last. A fixture that adds to SetUp calls DovecotSuite::SetUp() first and returns when it
// skipped or failed.
#pragma once

#include <gtest/gtest.h>

#include "connectors/connector_config.hpp"
#include "tests/support/dovecot_maildir.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::testing {

class DovecotSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Dovecot::installed()) dovecot_.start();
  }
  static void TearDownTestSuite() { dovecot_.stop(); }
  void SetUp() override {
    REQUIRE_PEER(Dovecot::installed(), "Dovecot /usr/sbin/dovecot (package dovecot-imapd)");
    ASSERT_TRUE(dovecot_.running) << "tests/peers/dovecot.sh failed to start Dovecot";
  }
  bool set_up_failed() const { return IsSkipped() || HasFatalFailure(); }

  // alice's IMAP account over implicit TLS, on `folder`.
  static connectors::ConnectorConfig config_for(const std::string& account, const std::string& folder) {
    connectors::ConnectorConfig c;
    c.imap = connectors::imap_session_config(account, "127.0.0.1", dovecot_.imaps_port,
                                             connectors::MailCredentials::password("alice", "secret"),
                                             connectors::ImapSecurity::implicit_tls);
    c.imap.extra_ca_pem = dovecot_.ca_pem;
    c.imap.timeout_ms = 20000;
    c.imap.folder = folder;
    return c;
  }

  inline static Dovecot dovecot_;
};

}  // namespace pellacrest::testing
