// Receiver answers and status texts, and the print hooks' reports.
#include <gtest/gtest.h>

#include "receiver/answers.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "core/json_write.hpp"

namespace pellacrest::receiver::testing {
namespace {

// Compares the answers given to the window, the on-site status texts and the print hooks' output
// with exact expected values. The first test calls the builders directly and switches the current
// locale as it goes, so its expectations depend on the order of those switches. The second starts
// a receiver from the rig, calls the two print hooks and reads back the places they report to:
// notifications, window events and log lines.
TEST(ReceiverAnswers, FailedAnswersAndLinks) {
  i18n_set_current_locale("de");
  EXPECT_EQ(core::json_write_compact(receiver_error_answer("locked")),
            R"({"error":{"code":"locked","message":"the app waits for the passphrase"}})");
  // The exact text shows that message is left out here, not sent as null or empty.
  EXPECT_EQ(core::json_write_compact(receiver_error_answer("failed")), R"({"error":{"code":"failed"}})");
  EXPECT_EQ(receiver_error_answer("bad_state")["error"]["message"], i18n_text("de", "error.generic"));
  // An empty locale falls back to English, as the next expectation shows.
  i18n_set_current_locale("");
  EXPECT_EQ(receiver_error_answer("bad_state")["error"]["message"], i18n_text("en", "error.generic"));
  // The inner code write_failed is not passed on; the answer carries plain failed.
  EXPECT_EQ(receiver_ok_or_failed(std::unexpected(std::string_view("write_failed"))), receiver_error_answer("failed"));
  EXPECT_EQ(receiver_secrets_answer("secrets.tooShort")["error"]["code"], "bad_passphrase");

  EXPECT_EQ(onsite_status_key("ca_regenerated_name_constraints"), "onsite.caRenewed");
  EXPECT_EQ(onsite_status_key("ca_regenerated_near_expiry"), "onsite.caRenewed");
  EXPECT_EQ(onsite_status_key("anything"), "error.generic");

  auto bare = onsite_entry_link_url("192.168.1.2", 8443, "front", "");
  EXPECT_EQ(bare.page, "https://192.168.1.2:8443/app/");
  EXPECT_FALSE(bare.entry);
  // SHA-256 of "abc" in base64url.
  auto full = onsite_entry_link_url("h", 1, "s", "YWJj");
  EXPECT_EQ(full.entry, "https://h:1/app/b/s#s=1&pkh=ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");

  const fs::path root = fs::temp_directory_path() / fmt::format("rx-web-{}", ::getpid());
  // Makes a folder named index.html, so a check for mere existence would pick a instead of b.
  fs::create_directories(root / "a" / "index.html");
  spit(root / "b" / "index.html", "<html>");
  const std::vector<fs::path> candidates = {root / "missing", root / "a", root / "b"};
  EXPECT_EQ(onsite_web_folder_pick(candidates), root / "b");
  fs::remove_all(root);
}

using PrintHooksTest = ReceiverRig;

TEST_F(PrintHooksTest, FailedAndCancelledJobsAreLoggedShownAndNotified) {
  auto rx = start();
  receiver_log_flush(*rx, log_dir());
  receiver_on_print_failed(*rx, false, PrintKind::pdf, "printer_unavailable");
  receiver_on_print_cancelled(*rx, true, PrintKind::image);
  // One entry only: the cancelled job gives no notification.
  EXPECT_EQ(shell_->calls_matching("notify"), std::vector<std::string>{"notify Printing failed|pdf: printer_unavailable"});
  auto ui = shell_->data_of("ui engine");
  ASSERT_EQ(ui.size(), 2u);
  EXPECT_EQ(core::json_write_compact(ui[0]),
            R"({"event":"print.failed","kind":"pdf","test":false,"code":"printer_unavailable"})");
  EXPECT_EQ(core::json_write_compact(ui[1]), R"({"event":"print.cancelled","kind":"image","test":true})");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["event"], "print.failed");
  EXPECT_EQ(lines[1]["kind"], "pdf");
  EXPECT_EQ(lines[1]["code"], "printer_unavailable");
  EXPECT_EQ(lines[2]["event"], "print.cancelled");
  EXPECT_FALSE(lines[2].contains("kind"));

  // The part before the colon chooses the text; the detail after it is not shown.
  EXPECT_EQ(onsite_status_text(*rx, "port_in_use: address in use"),
            i18n_format("en", "onsite.errorPortInUse", {{"port", "8443"}}));
}

}  // namespace
}  // namespace pellacrest::receiver::testing
