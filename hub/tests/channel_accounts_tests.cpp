// Channel account records, views and the channel list; reading and checking the settings and
// secret a connect or test is given.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/email/account_settings.hpp"
#include "hub/email/channel_accounts.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "connectors/channel_connector.hpp"
#include "hub/store/mail_store.hpp"

namespace pellacrest::hub {
namespace {

using Json = nlohmann::ordered_json;
using core::ConfigIssue;

// The defaults make a complete password account that passes the checks. A test replaces the one
// value it is about, for example an empty sender to get sender_address_missing, so that no other
// issue appears beside it.
Json settings_json(std::string sender = "alice@example.com", std::string imap_user = "alice",
                   std::string smtp_user = "alice", std::string imap_host = "imap.example.com",
                   std::string smtp_host = "smtp.example.com") {
  return Json{{"label", "Work"},
              {"senderAddress", sender},
              {"imap", {{"host", imap_host}, {"port", 993}, {"security", "tls"}, {"folder", "INBOX"}, {"username", imap_user}}},
              {"smtp", {{"host", smtp_host}, {"port", 587}, {"security", "starttls"}, {"username", smtp_user}}}};
}

// The SMTP side reuses the IMAP password, so an empty pw yields one issue, for imapPassword, and
// not a second one for SMTP.
Json password_secret(std::string pw = "pw-1") { return Json{{"imapPassword", pw}, {"smtp", {{"mode", "sameAsImap"}}}}; }

// Turns the issues in the error's JSON back into values, in their order, so that tests can compare
// whole lists. An error without extra data gives an empty list, which then fails the comparison
// instead of throwing.
std::vector<ConfigIssue> issues_of(const core::AppError& e) {
  std::vector<ConfigIssue> out;
  EXPECT_STREQ(e.code, "settings_invalid");
  if (!e.extra) return out;
  for (const auto& i : (*e.extra)["issues"]) {
    // A null field means that the issue concerns the whole document. It is tested first, because
    // reading null as a text would throw.
    out.push_back({i["field"].is_null() ? std::nullopt : std::optional<std::string>(i["field"].get<std::string>()),
                   i["code"].get<std::string>()});
  }
  return out;
}

ConfigIssue issue(const char* field, const char* code) { return {std::string(field), code}; }
// There is no field to name when the settings or the secret cannot be read as a whole.
ConfigIssue malformed() { return {std::nullopt, "malformed"}; }

TEST(ChannelAccountRecord, ReaderTakesDefaultsForMissingOrMistypedMembers) {
  struct Case {
    const char* name;
    Json record;
    std::string kind, label, sender;
    bool sent_copy, microsoft;
  };
  // Each member falls back on its own: the kind to email_imap, the label to the account id, the
  // sender to an empty text. Nothing is converted, so the text "true" is not a true flag, and
  // "Microsoft" with a capital is not the sign-in. A kind that is a text is kept even if it is not
  // an e-mail one.
  const Case cases[] = {
      {"empty record", Json::object(), "email_imap", "ch_1", "", false, false},
      {"not an object", Json::array(), "email_imap", "ch_1", "", false, false},
      {"mistyped members",
       Json{{"kind", 3}, {"label", nullptr}, {"senderAddress", false}, {"sentCopyByProvider", "true"}, {"signIn", 1}},
       "email_imap", "ch_1", "", false, false},
      {"as written",
       Json{{"kind", "sms"}, {"label", "Mail"}, {"senderAddress", "a@b.example"}, {"sentCopyByProvider", true},
            {"signIn", "microsoft"}},
       "sms", "Mail", "a@b.example", true, true},
      {"sign-in other than exactly microsoft", Json{{"signIn", "Microsoft"}}, "email_imap", "ch_1", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelAccountRecord r = channel_account_record_read("ch_1", c.record);
    EXPECT_EQ(r.channel_account_id, "ch_1");
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.label, c.label);
    EXPECT_EQ(r.sender_address, c.sender);
    EXPECT_EQ(r.sent_copy_by_provider, c.sent_copy);
    EXPECT_EQ(r.microsoft_sign_in, c.microsoft);
  }
  ChannelAccountRecord with_settings =
      channel_account_record_read("ch_1", Json{{"settings", {{"imap", {{"host", "h"}, {"username", "u"}}}}}});
  EXPECT_EQ(with_settings.imap_host, "h");
  EXPECT_EQ(with_settings.imap_username, std::optional<std::string>("u"));
  // A number as the user name reads as no user name, not as the text "7".
  EXPECT_FALSE(channel_account_record_read("ch_1", Json{{"settings", {{"imap", {{"username", 7}}}}}}).imap_username);
}

// A connector of another device, reporting its own kind.
class LeasedConnector final : public connectors::ChannelConnector {
 public:
  LeasedConnector(std::string id, std::uint32_t kind) : id_(std::move(id)), kind_(kind) {}
  std::uint32_t channel_kind() const override { return kind_; }
  std::string channel_account_id() const override { return id_; }
  core::Task<std::expected<connectors::CheckReport, connectors::ConnectorError>> check() override {
    co_return connectors::CheckReport{true, "ok"};
  }
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync(std::optional<std::string>) override {
    // The list view needs the kind and the account id; syncing and sending are refused, so a test
    // that reached them would get an error and not a made-up result.
    co_return std::unexpected(connectors::ConnectorError::invalid_config("leased"));
  }
  core::Task<std::expected<connectors::SendReceipt, connectors::ConnectorError>> send(connectors::OutgoingEmail) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("leased"));
  }

 private:
  std::string id_;
  std::uint32_t kind_;
};

class ChannelViews : public mail_test::HubFixture {
 protected:
  // Writes the record straight into the hub's table without going through a connect. The write
  // handle is a temporary that ends with the statement, so a view called next does not meet it.
  void record(const std::string& id, Json r) { (*hub_channels_write(*state))[id] = std::move(r); }
  // Installs an e-mail connector that has its account id in both halves and no server settings,
  // which is enough for the account to count as served.
  void serve(const std::string& id) {
    connectors::ConnectorConfig config;
    config.imap.channel_account_id = id;
    config.smtp.channel_account_id = id;
    channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(config));
  }
  void status(const std::string& id, ChannelSyncStatus s) { (*hub_channel_status_write(*state))[id] = std::move(s); }
};

TEST_F(ChannelViews, ViewListsMembersInOrderWithCountsAndSignIn) {
  record("ch_A", Json{{"channelAccountId", "ch_A"}, {"kind", "email_imap"}, {"label", "Work"},
                      {"senderAddress", "a@x.example"}, {"sentCopyByProvider", true}, {"signIn", "microsoft"}});
  serve("ch_A");
  // One stored message, marked unread, and one skipped record account for the two counts of 1 in
  // the view.
  auto m1 = mail_test::message("m1", "ch_A", "t1", 1000);
  put(m1);
  ASSERT_TRUE(hub::store_message_set_unread(*store, "m1", "ch_A", true, 1000));
  ASSERT_TRUE(hub::store_skipped_record(*store, "ch_A", "17", "too_large", false, 3, 5));

  auto view = channel_account_view(*state, "ch_A");
  ASSERT_TRUE(view);
  // Comparing the dumped texts makes the order of the members part of the check. No status was
  // set, so the view has no time of a last sync and no error code.
  EXPECT_EQ(view->dump(), Json({{"channelAccountId", "ch_A"}, {"kind", "email_imap"}, {"label", "Work"},
                                {"senderAddress", "a@x.example"}, {"accessMode", "direct_key_sync"},
                                {"readOnly", false}, {"unreadCount", 1}, {"skippedCount", 1}, {"syncing", false},
                                {"sentCopyByProvider", true}, {"signIn", "microsoft"}, {"health", "ok"}})
                              .dump());
  EXPECT_FALSE(channel_account_view(*state, "ch_none"));

  // A running pass holds the sync lock.
  auto held = hub_channel_sync_lock(*state, "ch_A")->try_lock();
  // The lock stays held to the end of the test. The view is asked for on the same thread, so it
  // has to find out that the lock is taken without waiting for it.
  ASSERT_TRUE(held);
  EXPECT_EQ((*channel_account_view(*state, "ch_A"))["syncing"], true);
}

TEST_F(ChannelViews, HealthFollowsConnectorAndStatus) {
  struct Case {
    const char* name;
    bool served;
    std::optional<ChannelSyncStatus> status;
    Json tail;  // the members from "health" on
  };
  // With a connector the status decides, and no status counts as ok. Without one an error status
  // still shows, with its code, because it tells more than not_connected; a good status is dropped
  // along with its time, so the 9 does not appear.
  const Case cases[] = {
      {"served, no status", true, std::nullopt, Json{{"health", "ok"}}},
      {"served with an error status", true, ChannelSyncStatus{5, "auth_failed", "error"},
       Json{{"health", "error"}, {"lastSyncAtMs", 5}, {"lastErrorCode", "auth_failed"}}},
      {"served, good status with a time", true, ChannelSyncStatus{9, std::nullopt, "ok"},
       Json{{"health", "ok"}, {"lastSyncAtMs", 9}}},
      {"not served, error status", false, ChannelSyncStatus{std::nullopt, "reauth_required", "error"},
       Json{{"health", "error"}, {"lastErrorCode", "reauth_required"}}},
      {"not served, good status", false, ChannelSyncStatus{9, std::nullopt, "ok"}, Json{{"health", "not_connected"}}},
      {"not served, no status", false, std::nullopt, Json{{"health", "not_connected"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case keeps the connector and status of one case out of the next.
    const std::string id = "ch_" + std::to_string(++n);
    record(id, Json{{"label", id}});
    if (c.served) serve(id);
    if (c.status) status(id, *c.status);
    auto view = channel_account_view(*state, id);
    ASSERT_TRUE(view);
    Json tail = Json::object();
    // Collects "health" and whatever follows it, so an unexpected member at the end of the view
    // fails the comparison just as a missing one does.
    bool after = false;
    for (const auto& [k, v] : view->items()) {
      if (k == "health") after = true;
      if (after) tail[k] = v;
    }
    EXPECT_EQ(tail.dump(), c.tail.dump());
  }
}

TEST_F(ChannelViews, ListSortsByLowerCasedLabelThenIdAndAddsStubsForLeasedConnectors) {
  record("ch_B", Json{{"label", "beta"}});
  record("ch_Z", Json::object());  // listed under its id
  // "Beta" and "beta" are equal once lower-cased, so the ids decide and ch_A comes before ch_B
  // although it was recorded later.
  record("ch_A", Json{{"label", "Beta"}});
  record("ch_C", Json{{"label", "ÄLPHA"}});
  record("ch_D", Json{{"label", "alpha"}});
  // This account has both a record and a connector and must appear once, from its record; a stub
  // is for a connector without a record.
  serve("ch_B");
  {
    // The block gives the table back before the list is built, which has to read it.
    auto table = hub_connectors_write(*state);
    (*table)["ch_L"] = std::make_shared<LeasedConnector>("ch_L", 10);  // "rcs"
  }
  auto list = channel_list_view(*state);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& e : (*list)["channels"]) order.push_back(e["channelAccountId"]);
  // "alpha" < "beta" (ids A before B) < "ch_l" < "ch_z" < "älpha" (bytes after ASCII)
  EXPECT_EQ(order, (std::vector<std::string>{"ch_D", "ch_A", "ch_B", "ch_L", "ch_Z", "ch_C"}));
  // A stub has no record to draw on: its label is the id, its sender is empty, and the unread and
  // skipped counts and the syncing flag are left out. The connector's kind number 10 comes out as
  // the text "rcs".
  EXPECT_EQ((*list)["channels"][3].dump(),
            Json({{"channelAccountId", "ch_L"}, {"kind", "rcs"}, {"label", "ch_L"}, {"senderAddress", ""},
                  {"accessMode", "direct_key_sync"}, {"readOnly", false}, {"health", "ok"}})
                .dump());
  EXPECT_EQ((*list)["channels"][4]["label"], "ch_Z");
  EXPECT_EQ(list->size(), 1u) << "the list answer has no \"ok\"";

  // While a reset is pending the list is refused as a whole, even though the records are still in
  // the table.
  state->reset_pending = true;
  EXPECT_FALSE(channel_list_view(*state));
}

TEST(AccountSettings, ConnectorSettingsCollectEveryIssue) {
  struct Case {
    const char* name;
    Json settings, secret;
    std::vector<ConfigIssue> issues;
  };
  // Settings and secret are read separately, and the issues of the settings come first. One
  // unreadable half does not hide what is wrong with the other, so a single answer names
  // everything. In the third case the secret lacks its smtp member, which makes it malformed as a
  // whole.
  const Case cases[] = {
      {"both unreadable", Json(nullptr), Json("pw"), {malformed(), malformed()}},
      {"settings unreadable, secret has issues", Json{{"imap", 1}}, password_secret(""),
       {malformed(), issue("imapPassword", "password_missing")}},
      {"secret unreadable, settings have issues", settings_json(""), Json{{"imapPassword", "x"}},
       {issue("senderAddress", "sender_address_missing"), malformed()}},
      {"both read, checked together", settings_json(""), password_secret(""),
       {issue("senderAddress", "sender_address_missing"), issue("imapPassword", "password_missing")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = email_account_connector_settings(c.settings, c.secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(issues_of(r.error()), c.issues);
  }
  auto good = email_account_connector_settings(settings_json(), password_secret());
  ASSERT_TRUE(good) << good.error().message;
  // The result is a pair, with the settings first and the secret second.
  EXPECT_EQ(good->first.imap.host, "imap.example.com");
  EXPECT_EQ(good->second.imap_password, "pw-1");
}

TEST(AccountSettings, SettingsCheckBuildsTheAccountConfiguration) {
  auto read = email_account_connector_settings(settings_json(), password_secret());
  ASSERT_TRUE(read);
  auto config = email_account_settings_check("ch_X", read->first, read->second, std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->imap.channel_account_id, "ch_X");
  // The SMTP credentials hold the IMAP password, because the secret says sameAsImap; the check has
  // resolved that by the time the configuration is built.
  EXPECT_EQ(config->smtp.credentials.secret, "pw-1");

  auto no_id = email_account_settings_check("", read->first, read->second, std::nullopt);
  ASSERT_FALSE(no_id);
  // The message lists an issue as field=code after a fixed beginning, so it can be understood
  // without the issue list.
  EXPECT_EQ(no_id.error().message, "invalid e-mail account settings: channelAccountId=channel_account_id_missing");
}

TEST(AccountSettings, SignInSecretMustBeTheOneMember) {
  struct Case {
    const char* name;
    Json secret;
    std::optional<std::string> id;
    bool malformed;
  };
  // A secret without an oauthSignIn member, even one that is not an object, passes with no id, as
  // judging it is left to the reader of password secrets. Once the member is there it must be a
  // text that is not empty and stand alone; with a password beside it the secret is refused
  // instead of one of the two being chosen.
  const Case cases[] = {
      {"password secret", password_secret(), std::nullopt, false},
      {"not an object", Json("x"), std::nullopt, false},
      {"sign-in id", Json{{"oauthSignIn", "ms_abc"}}, "ms_abc", false},
      {"another member beside it", Json{{"oauthSignIn", "ms_abc"}, {"imapPassword", "x"}}, std::nullopt, true},
      {"empty id", Json{{"oauthSignIn", ""}}, std::nullopt, true},
      {"id not a text", Json{{"oauthSignIn", 5}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = secret_sign_in_id(c.secret);
    if (c.malformed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(issues_of(r.error()), std::vector<ConfigIssue>{malformed()});
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.id);
    }
  }
}

TEST(AccountSettings, SignedInAddressMustMatchEveryNamedAddress) {
  // The values are told apart below: at-1 comes back as the access token and rt-1 as the refresh
  // token.
  SignInRef sign_in{"ms_1", "alice@corp.example", "at-1", "rt-1", 123};
  // Three spellings of one address, differing in case alone, must all match the signed-in one.
  const Json oauth_settings = settings_json("ALICE@corp.example", "Alice@Corp.example", "alice@corp.example",
                                            "outlook.office365.com", "smtp.office365.com");
  auto ok = email_account_prepare_signed_in(oauth_settings, sign_in);
  ASSERT_TRUE(ok) << ok.error().message;
  // The JSON form takes the sign-in's spelling of the address, not the "ALICE" of the settings. It
  // holds the refresh token but not the access token, which is handed on in sign_in alone.
  EXPECT_EQ(ok->secret_json.dump(),
            R"({"oauth":{"provider":"microsoft","refreshToken":"rt-1","username":"alice@corp.example"}})");
  ASSERT_TRUE(ok->secret.oauth);
  EXPECT_EQ(ok->secret.oauth->refresh_token, "rt-1");
  ASSERT_TRUE(ok->sign_in);
  EXPECT_EQ(ok->sign_in->access_token, "at-1");

  auto all_differ = email_account_prepare_signed_in(
      settings_json("bob@corp.example", "bob@corp.example", "carol@corp.example", "outlook.office365.com",
                    "smtp.office365.com"),
      sign_in);
  ASSERT_FALSE(all_differ);
  // One wrong address does not end the check: all three are compared with the signed-in address
  // and reported together, sender first.
  EXPECT_EQ(issues_of(all_differ.error()),
            (std::vector<ConfigIssue>{issue("senderAddress", "oauth_address_mismatch"),
                                      issue("imap.username", "oauth_address_mismatch"),
                                      issue("smtp.username", "oauth_address_mismatch")}));

  // Microsoft's hosts are checked before the addresses.
  auto wrong_host = email_account_prepare_signed_in(settings_json("bob@corp.example"), sign_in);
  ASSERT_FALSE(wrong_host);
  // The sender differs from the signed-in address here too, but the first issue names the host,
  // which is still the default imap.example.com.
  EXPECT_EQ(issues_of(wrong_host.error())[0], issue("imap.host", "oauth_server_not_allowed"));

  auto unreadable = email_account_prepare_signed_in(Json(nullptr), sign_in);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(issues_of(unreadable.error()), std::vector<ConfigIssue>{malformed()});
}

TEST(AccountSettings, AccountStringsAndExpiredSignIn) {
  // With the SMTP part left at its default the IMAP password stands in for it, so the same string
  // is listed twice; duplicates are not removed.
  connectors::EmailSecret same{"imap-pw", {}, std::nullopt};
  EXPECT_EQ(collect_account_strings(same), (std::vector<std::string>{"imap-pw", "imap-pw"}));
  connectors::EmailSecret own{"imap-pw", {connectors::SmtpSecret::Mode::password, "smtp-pw"}, std::nullopt};
  EXPECT_EQ(collect_account_strings(own), (std::vector<std::string>{"imap-pw", "smtp-pw"}));
  // Both password places stay in the list as empty strings and the refresh token is added after
  // them. The provider and the address are not listed, so a caller has to expect empty entries.
  connectors::EmailSecret oauth{"", {}, connectors::EmailOAuthSecret{"microsoft", "rt", "a@b.example"}};
  EXPECT_EQ(collect_account_strings(oauth), (std::vector<std::string>{"", "", "rt"}));

  core::AppError expired = oauth_sign_in_expired_error();
  // The one issue appears twice in the answer, as field=code in the message for people and as an
  // entry under issues for programs.
  EXPECT_EQ(core::command_failure_json(expired).dump(),
            R"({"ok":false,"error_code":"settings_invalid","message":"invalid e-mail account settings: )"
            R"(oauthSignIn=oauth_sign_in_expired","issues":[{"field":"oauthSignIn","code":"oauth_sign_in_expired"}]})");
}

}  // namespace
}  // namespace pellacrest::hub
