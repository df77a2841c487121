// Bounces written by a real mail server: OpenSMTPD on loopback refuses an unknown user and
// returns the message to its sender (tests/peers/opensmtpd_bounce.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "email-parser/stage1/stage1.hpp"
#include "email-parser/tests/stage1_run_process.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::email_parser {
namespace {

namespace fs = std::filesystem;

// The peer's work folder, removed when the test is done with the bounce.
struct Bounce {
  std::string dir;
  std::string path;  // empty when the peer produced no bounce (the reason is on stderr)
  std::string raw;
  ~Bounce() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

void make_bounce(Bounce& bounce, const std::string& message_id, const std::string& refusal) {
  std::string templ = (fs::temp_directory_path() / "pellacrest-opensmtpd-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return;
  bounce.dir = templ;
  std::vector<std::string> args = {"/bin/bash", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/opensmtpd_bounce.sh",
                                   templ, message_id};
  if (!refusal.empty()) args.push_back(refusal);
  testing::ProcessResult r = testing::run_process(args);
  if (r.status != 0) return;
  bounce.path = r.out.substr(0, r.out.find('\n'));
  std::ifstream in(bounce.path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  bounce.raw = s.str();
}

class OpenSmtpdBounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(access("/usr/sbin/smtpd", X_OK) == 0, "OpenSMTPD /usr/sbin/smtpd (package opensmtpd)");
  }
};

TEST_F(OpenSmtpdBounceTest, UnknownLocalUser) {
  Bounce bounce;
  make_bounce(bounce, "quote-1@sender.test", "");
  ASSERT_FALSE(bounce.path.empty()) << "OpenSMTPD produced no bounce";
  auto parsed = email_parse_stage1(core::as_bytes(bounce.raw), "acct-1", "imap.sender.test");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->dsn.has_value());
  const DsnInfo& d = *parsed->dsn;
  // OpenSMTPD wraps its report in multipart/mixed, so the plain reading applies; its own refusal
  // ("550 Invalid recipient") carries no enhanced code in the text, so there is no status.
  EXPECT_EQ(d.kind, "plain");
  EXPECT_EQ(d.recipient, "nosuchuser@far.test");
  EXPECT_EQ(d.bounced_message_id, "quote-1@sender.test");
  EXPECT_EQ(d.status, std::nullopt);
  EXPECT_EQ(d.category, BounceCategory::mailbox_not_found);
  EXPECT_EQ(d.reporting_mta, "mx.sender.test");
  EXPECT_TRUE(dsn_is_attributable(d));
  EXPECT_EQ(normalize_address(*d.recipient), "nosuchuser@far.test");
}

TEST_F(OpenSmtpdBounceTest, RemoteRefusalWithStatusCodeThroughTheTool) {
  Bounce bounce;
  make_bounce(
      bounce, "quote-2@sender.test",
      "550 5.1.1 <nosuchuser@far.test>: Recipient address rejected: User unknown in local recipient table");
  ASSERT_FALSE(bounce.path.empty()) << "OpenSMTPD produced no bounce";
  testing::ProcessResult r = testing::run_process({PELLACREST_EML_TOOL, bounce.path});
  ASSERT_EQ(r.status, 0);
  auto json = nlohmann::ordered_json::parse(r.out);
  const auto& dsn = json["dsn"];
  EXPECT_EQ(dsn["kind"], "plain");
  EXPECT_EQ(dsn["recipient"], "nosuchuser@far.test");
  EXPECT_EQ(dsn["status"], "5.1.1");
  EXPECT_EQ(dsn["bounced_message_id"], "quote-2@sender.test");
  EXPECT_EQ(dsn["category"], "mailbox_not_found");
  EXPECT_EQ(json["content_signals"]["machine_sender"], true);
}

}  // namespace
}  // namespace pellacrest::email_parser
