/*
 * Checks the JSON answer built from a failure, the settings error built from configuration issues,
 * and the starting values of a new hub configuration. The error tests turn an AppError into JSON
 * and compare the compact text as a whole, so key order matters as much as the values. The last
 * test shares nothing with them.
 */
#include "core/app_error.hpp"

#include <gtest/gtest.h>

#include "core/hub_config.hpp"
#include "core/json_write.hpp"

namespace pellacrest::core {
namespace {

using nlohmann::ordered_json;

TEST(AppError, FailureAnswer) {
  struct Case {
    AppError error;
    std::string answer;
  };
  // Three extra keys (message, ok, error_code) collide with the answer's own and must be dropped.
  // The other two follow the fixed keys in insertion order, so "later" comes before "first".
  ordered_json hostile = ordered_json::object();
  hostile["message"] = "overridden";
  hostile["later"] = 1;
  hostile["ok"] = true;
  hostile["error_code"] = "x";
  hostile["first"] = "f";
  AppError with_extra = app_error_new("storage_error", "the channel list cannot be saved");
  with_extra.extra = hostile;
  const Case cases[] = {
      {app_error_new("invalid_request", ""), R"({"ok":false,"error_code":"invalid_request","message":""})"},
      {with_extra,
       R"({"ok":false,"error_code":"storage_error","message":"the channel list cannot be saved","later":1,"first":"f"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_write_compact(command_failure_json(c.error)), c.answer);
  EXPECT_FALSE(app_error_new("x", "m").extra);
}

TEST(AppError, SettingsInvalid) {
  // No issue list means no error, whereas an empty list still gives one, with an empty issues
  // array.
  EXPECT_FALSE(opt_issues_to_settings_error(std::nullopt));

  auto empty = opt_issues_to_settings_error(std::vector<ConfigIssue>{});
  ASSERT_TRUE(empty);
  EXPECT_STREQ(empty->code, "settings_invalid");
  EXPECT_EQ(empty->message, "invalid e-mail account settings:");
  EXPECT_EQ(json_write_compact(*empty->extra), R"({"issues":[]})");

  // An issue without a field shows as its bare code in the message and as a null field in the
  // JSON.
  auto two = opt_issues_to_settings_error(
      std::vector<ConfigIssue>{{"imap.host", "required"}, {std::nullopt, "malformed"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->message, "invalid e-mail account settings: imap.host=required malformed");
  EXPECT_EQ(json_write_compact(command_failure_json(*two)),
            R"({"ok":false,"error_code":"settings_invalid","message":"invalid e-mail account settings: imap.host=required malformed","issues":[{"field":"imap.host","code":"required"},{"field":null,"code":"malformed"}]})");
}

TEST(HubConfig, CreationAndSeededHasher) {
  HubConfig c = HubConfig::create("bz_local", "dev-1", 1);
  EXPECT_EQ(c.workspace_id, "bz_local");
  EXPECT_EQ(c.device_id, "dev-1");
  EXPECT_EQ(c.leader_lease_ms, 30000u);
  EXPECT_TRUE(c.presence.empty());
  EXPECT_EQ(c.device_role, 1u);
  // Two hashers are keyed apart (a fixed seed would make these equal every time).
  SeededStringHash h1, h2;
  EXPECT_NE(h1("device-a"), h2("device-a"));
  EXPECT_EQ(h1("device-a"), h1("device-a"));
}

}  // namespace
}  // namespace pellacrest::core
