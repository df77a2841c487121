// The connect command's steps that need no mail server: the duplicate test, the refusals
// before any check, and a pending sign-in that ran out.
#include <gtest/gtest.h>

#include <string>

#include "hub/email/connect_account.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "core/clock.hpp"

namespace pellacrest::hub {
namespace {

using Json = nlohmann::ordered_json;

// Nests the IMAP part where the duplicate test looks for it. An omitted sender is stored as "" and
// not left out.
Json record(Json imap, std::string sender = "") {
  return Json{{"senderAddress", std::move(sender)}, {"settings", {{"imap", std::move(imap)}}}};
}

// Leaves sign_in unset, which makes the lookup compare host and user name; signed_in sets it and
// so switches to the address.
PreparedAccount password_account(std::string host, std::string user) {
  PreparedAccount a;
  a.settings.imap.host = std::move(host);
  a.settings.imap.username = std::move(user);
  return a;
}

PreparedAccount signed_in(std::string address) {
  PreparedAccount a;
  a.sign_in = SignInRef{"ms_1", std::move(address), "at", "rt", 0};
  return a;
}

TEST(MailboxAlreadyConnected, PasswordAccountsByHostAndExactUserName) {
  // ch_3 has no settings at all, and a lookup that finds no match has to get past it.
  const Json registry = {{"ch_1", record({{"host", "Imap.Example.com"}, {"username", "Alice"}}, "a@x.example")},
                         {"ch_2", record({{"host", ""}, {"username", "bob"}})},
                         {"ch_3", Json::object()}};
  struct Case {
    const char* name;
    PreparedAccount account;
    bool found;
  };
  // "  imap.example.COM\t" is trimmed and compared without case to match "Imap.Example.com". The
  // last case equals ch_2 in both host and user name, and is still no match because the host is
  // empty.
  const Case cases[] = {
      {"host differs in case and blanks", password_account("  imap.example.COM\t", "Alice"), true},
      {"user name differs in case", password_account("imap.example.com", "alice"), false},
      {"other host", password_account("mail.example.com", "Alice"), false},
      {"empty stored host never matches", password_account("", "bob"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailbox_already_connected(registry, c.account), c.found);
  }
}

// The accounts here carry no host, so a match rests on the address alone, trimmed and without
// regard to case. ch_2 has no user name, so its sender address stands in.
TEST(MailboxAlreadyConnected, SignInsByUserNameElseSenderAddress) {
  const Json registry = {{"ch_1", record({{"host", "outlook.office365.com"}, {"username", "alice@corp.example"}},
                                         "other@corp.example")},
                         {"ch_2", record({{"host", "outlook.office365.com"}}, "Bob@Corp.example")}};
  EXPECT_TRUE(mailbox_already_connected(registry, signed_in(" ALICE@corp.example")));
  EXPECT_FALSE(mailbox_already_connected(registry, signed_in("other@corp.example")))
      << "a stored user name hides the sender address";
  EXPECT_TRUE(mailbox_already_connected(registry, signed_in("bob@corp.example")));
  EXPECT_FALSE(mailbox_already_connected(registry, signed_in("carol@corp.example")));
}

class ConnectRefusals : public mail_test::HubFixture {
 protected:
  CommandResult connect(Json settings, Json secret) {
    return run(connect_email_account(state, std::move(settings), std::move(secret)));
  }
  // Complete settings, so the refusals below come from the secret or from the hub's state.
  static Json settings() {
    return Json{{"label", "Work"},
                {"senderAddress", "alice@corp.example"},
                {"imap", {{"host", "outlook.office365.com"}, {"port", 993}, {"security", "tls"}, {"username", "alice@corp.example"}}},
                {"smtp", {{"host", "smtp.office365.com"}, {"port", 587}, {"security", "starttls"}, {"username", "alice@corp.example"}}}};
  }
};

TEST_F(ConnectRefusals, ExpiredSignInIsRefusedAndNothingIsStored) {
  // The entry's last field is this moment, already reached when connect runs; the time an hour
  // ahead in the field before it does not keep the sign-in valid.
  const std::int64_t now = core::now_unix_ms();
  {
    // The block ends the guard before connect runs, since the command has to look into the same
    // map.
    auto pending = state->pending_ms_sign_ins.lock_ignoring_poison();
    (*pending)["ms_old"] = PendingMsSignIn{"alice@corp.example", "at", "rt", now + 3600000, now};
  }
  auto r = connect(settings(), Json{{"oauthSignIn", "ms_old"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(core::command_failure_json(r.error()).dump(),
            R"({"ok":false,"error_code":"settings_invalid","message":"invalid e-mail account settings: )"
            R"(oauthSignIn=oauth_sign_in_expired","issues":[{"field":"oauthSignIn","code":"oauth_sign_in_expired"}]})");
  // An id that was never stored gets the same code as one that ran out.
  auto unknown = connect(settings(), Json{{"oauthSignIn", "ms_never"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ((*unknown.error().extra)["issues"][0]["code"], "oauth_sign_in_expired");
  EXPECT_TRUE(hub_channels_read(*state)->empty());
  EXPECT_TRUE(state->oauth_tokens.lock_ignoring_poison()->empty());
}

TEST_F(ConnectRefusals, RefusalsBeforeAnyCheck) {
  const Json password = {{"imapPassword", "pw"}, {"smtp", {{"mode", "sameAsImap"}}}};
  Json plain = settings();
  plain["imap"]["host"] = "imap.example.com";
  plain["smtp"]["host"] = "smtp.example.com";

  auto no_vault = connect(plain, password);
  ASSERT_FALSE(no_vault);
  EXPECT_STREQ(no_vault.error().code, "vault_unavailable");
  EXPECT_EQ(no_vault.error().message, "the vault is not open");

  // A secret with both a sign-in and a password is malformed. The vault is still closed, so the
  // shape is checked before the vault.
  auto malformed = connect(plain, Json{{"oauthSignIn", "ms_1"}, {"imapPassword", "pw"}});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "invalid e-mail account settings: malformed");

  // The arguments are those of the first call, which failed on the vault: restart_required now
  // shows that this gate comes first.
  state->reset_pending = true;
  auto gated = connect(plain, password);
  ASSERT_FALSE(gated);
  EXPECT_STREQ(gated.error().code, "restart_required");
  EXPECT_TRUE(hub_channels_read(*state)->empty());
}

}  // namespace
}  // namespace pellacrest::hub
