// The setup chat's secret detector over a fixture of messages a person might type: what it
// refuses (with the rule), what it lets through, and the token prefix table at its bounds.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub/setup_chat/chat_secret_mask.hpp"

namespace pellacrest::hub {
namespace {

struct Row {
  std::string text;
  std::optional<std::string> rule;
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kUuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

TEST(ChatSecretMask, Fixture) {
  const std::string jwt_header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUXk2yq7w0E8\n-----END CERTIFICATE-----";
  const Row rows[] = {
      // token-like words and key blocks
      {"my key is sk-" + repeat("a1", 8), "key_shape"},
      {"sk-ant-api03-" + repeat("Ab9", 10), "key_shape"},
      {"AIza" + repeat("x", 35), "key_shape"},
      {"the key: " + kUuid + ":fx", "key_shape"},
      {"hlk_" + repeat("Zz-_9", 8) + "abc", "key_shape"},
      {jwt_header + ".eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U", "key_shape"},
      {"here:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----", "key_shape"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----", "key_shape"},
      {"Authorization: Bearer abcdefghijklmnop", "key_shape"},
      {repeat("aB3d", 10), "key_shape"},
      {"acme-labs/Chat-Model-R1-Distill-32B", "key_shape"},  // a harmless refusal, kept
      // labelled secrets
      {"my password is Tr0ub4dor&3", "labelled_secret"},
      {"password:hunter2", "labelled_secret"},
      {"mon mot de passe : soleil", "labelled_secret"},
      {"Das Passwort lautet Sommer", "labelled_secret"},
      {"mi contraseña es gatito", "labelled_secret"},
      {"パスワードは abc", "labelled_secret"},
      {"비밀번호: hello", "labelled_secret"},
      {"הסיסמה היא shalom", "labelled_secret"},
      {"the password is long", "labelled_secret"},  // a harmless refusal, kept
      {"token = abc", "labelled_secret"},
      {"my password Xy", "labelled_secret"},  // the word right after the label, with a capital
      // password shapes
      {"abcd efgh ijkl mnop", "password_shape"},
      {"code: abcd efgh ijkl mnop", "password_shape"},
      {"abcdefghijklmnop", "password_shape"},
      {"it is abcd-efgh-ijkl-mnop", "password_shape"},
      {"Tr0ub4dor&3", "password_shape"},
      {"Hunter2Hunter", "password_shape"},
      {"try with x9!longword here", "password_shape"},
      // passing
      {"my CA:\n" + cert + "\nplease use it", std::nullopt},
      {"sp_0123456789abcdef0123456789abcdef", std::nullopt},
      {"Bearer abcdefghijklmno", std::nullopt},
      {"the password is wrong", std::nullopt},
      {"password: required", std::nullopt},
      {"Where do I type my password?", std::nullopt},
      {"请输入密码。", std::nullopt},
      {"anna.berg@example.org", std::nullopt},
      {"https://mail.example.org:993/x1", std::nullopt},
      {"smtp.example.org:587", std::nullopt},
      {"12345678", std::nullopt},
      {"gpt-4o-mini", std::nullopt},
      {"Llama-3.1-8B", std::nullopt},
      {"my keyboard is new", std::nullopt},
      {"Please connect anna@example.org with IMAP on port 993.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto rule = chat_secret_mask(row.text);
    EXPECT_EQ(rule ? std::optional<std::string>(*rule) : std::nullopt, row.rule) << row.text;
  }
}

TEST(ChatSecretMask, CertificateOnlyHidesCertificates) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\n" + repeat("aB3d", 10) + "\n-----END CERTIFICATE-----";
  EXPECT_EQ(chat_secret_mask("use " + cert), std::nullopt);
  // An unclosed block is not hidden, so its body still counts.
  EXPECT_EQ(chat_secret_mask("use -----BEGIN CERTIFICATE-----\n" + repeat("aB3d", 10)), "key_shape");
  // A private key beside a certificate is still a key.
  EXPECT_EQ(chat_secret_mask(cert + "\n-----BEGIN RSA PRIVATE KEY-----"), "key_shape");
}

TEST(ChatSecretMask, EveryPrefixAtItsMinimumRest) {
  ASSERT_EQ(chat_token_prefixes().size(), 24u);
  for (const TokenPrefix& p : chat_token_prefixes()) {
    const std::string at_min = std::string(p.prefix) + repeat("a", p.min_rest);
    const std::string below = std::string(p.prefix) + repeat("a", p.min_rest - 1);
    EXPECT_EQ(chat_secret_mask("x " + at_min), "key_shape") << at_min;
    EXPECT_EQ(chat_secret_mask("x " + below), std::nullopt) << below;
    // The rest takes only letters, digits, "-", "." and "_".
    EXPECT_EQ(chat_secret_mask("x " + at_min.substr(0, at_min.size() - 1) + ":"), std::nullopt) << p.prefix;
  }
  EXPECT_EQ(chat_secret_mask(std::string("hlk_") + repeat("a", 16)), "key_shape");
}

TEST(ChatSecretMask, HelperRules) {
  EXPECT_EQ(chat_word_trim("«(\"[password]\").»"), "password");
  EXPECT_EQ(chat_word_trim("“word”?"), "word");
  EXPECT_EQ(text_lowercase("ÉCOLE İ"), "école i\u0307");
  for (const char* w : {"password", "API_KEY", "Passwort", "clé", "הסיסמה", "token:"}) EXPECT_TRUE(secret_label_word(w)) << w;
  for (const char* w : {"keyboard", "hello", "", "passe"}) EXPECT_FALSE(secret_label_word(w)) << w;
  EXPECT_FALSE(secret_label_word(repeat("password", 6)));  // over 40 bytes
  EXPECT_TRUE(secret_value_word("Sommer"));
  for (const char* w : {"wrong", "(Required).", "\"\"", "NICHT"}) EXPECT_FALSE(secret_value_word(w)) << w;
  EXPECT_TRUE(app_password_groups("abcd efgh ijkl mnop", ' '));
  for (const char* t : {"abcd efgh ijkl", "abcd efgh ijkl mnop qrst", "abcd efgh ijkl mnoP", "abcd  efgh ijkl mno"})
    EXPECT_FALSE(app_password_groups(t, ' ')) << t;
}

}  // namespace
}  // namespace pellacrest::hub
