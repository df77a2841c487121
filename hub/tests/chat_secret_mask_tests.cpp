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

// A real self-signed certificate (P-256), as a person pastes the CA of a mail server.
const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBizCCATGgAwIBAgIUKYxb/R53SGNGkYHtHGcBiupbH30wCgYIKoZIzj0EAwIw\n"
    "GzEZMBcGA1UEAwwQbWFpbC5leGFtcGxlLm9yZzAeFw0yNjEyMjcyMzM5MjhaFw0z\n"
    "NjEyMjQyMzM5MjhaMBsxGTAXBgNVBAMMEG1haWwuZXhhbXBsZS5vcmcwWTATBgcq\n"
    "hkjOPQIBBggqhkjOPQMBBwNCAASQ0yPprJr9bqrzZysBIdZkeKfo7UcSd+UGBWie\n"
    "YKrhetQUqA5V/oy/kARQATJ1K2hFyjdhgwXwlWBAFgLpmWYwo1MwUTAdBgNVHQ4E\n"
    "FgQUOMjoe2fYOG/437eEJXeOJ+EuOvgwHwYDVR0jBBgwFoAUOMjoe2fYOG/437eE\n"
    "JXeOJ+EuOvgwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBur5Zw\n"
    "kp+qTCKDu14moMkLCQknX/wWg9+w7RwuIbSI+QIhAJ7jsJgaL6h0B2AJWlu8Bxw7\n"
    "qAR2TXiHHhbAYTIbFKKf\n"
    "-----END CERTIFICATE-----";

TEST(ChatSecretMask, Fixture) {
  const std::string jwt_header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string& cert = kCertificate;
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

TEST(ChatSecretMask, OnlyRealCertificatesAreHidden) {
  const std::string& cert = kCertificate;
  EXPECT_EQ(chat_secret_mask("use " + cert), std::nullopt);
  EXPECT_EQ(chat_secret_mask(cert + "\n" + cert + "\nboth, please"), std::nullopt);
  const Row rows[] = {
      // An unclosed block is not hidden, and armour without its key still counts.
      {"use -----BEGIN CERTIFICATE-----\n" + repeat("aB3d", 10), "key_shape"},
      {"-----BEGIN CERTIFICATE-----", "key_shape"},
      // A private key beside a certificate is still a key.
      {cert + "\n-----BEGIN RSA PRIVATE KEY-----", "key_shape"},
      // Whatever sits inside certificate armour without being a certificate is looked at.
      {"-----BEGIN CERTIFICATE-----\npassword: hunter2\n-----END CERTIFICATE-----", "key_shape"},
      {"-----BEGIN CERTIFICATE-----\nc3VwZXJzZWNyZXQ=\n-----END CERTIFICATE-----", "key_shape"},
      {"-----BEGIN CERTIFICATE-----\nhello\n-----END CERTIFICATE-----", "key_shape"},
      // A certificate with a line added inside it is no longer one.
      {cert.substr(0, 28) + "my pin 4821\n" + cert.substr(28), "key_shape"},
      // Every other block, public or not.
      {"-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----", "key_shape"},
      {"-----BEGIN PGP MESSAGE-----\nhQEMA\n-----END PGP MESSAGE-----", "key_shape"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBO\n-----END ENCRYPTED PRIVATE KEY-----", "key_shape"},
      {"-----END EC PRIVATE KEY-----", "key_shape"},
      // Hyphens that are no armour.
      {"----- so that was it -----", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto rule = chat_secret_mask(row.text);
    EXPECT_EQ(rule ? std::optional<std::string>(*rule) : std::nullopt, row.rule) << row.text;
  }
}

// What a person plausibly types when the chat asks about a password, an app password or a key,
// and the ordinary turns around them that must still reach the model.
TEST(ChatSecretMask, WhatAPersonTypes) {
  const Row refused[] = {
      // grouped app passwords anywhere in a sentence
      {"app password abcd efgh ijkl mnop", "password_shape"},
      {"Here it is abcd efgh ijkl mnop thanks", "password_shape"},
      {"ok: qwer tyui opas dfgh.", "password_shape"},
      {"gmail gave me xkcd wxyz plmo qazw for this", "password_shape"},
      {"the app password is abcdefghijklmnop", "labelled_secret"},
      {"here you go abcdefghijklmnop", "password_shape"},
      {"use abcd-efgh-ijkl-mnop please", "password_shape"},
      {"here: a1b2c3d4e5f6g7h8", "password_shape"},
      // a password typed alone, whatever its letters
      {"hunter2", "password_shape"},
      {"sunshine99", "password_shape"},
      {"llama3", "password_shape"},  // a harmless refusal, kept: alone it reads as a password
      {"pw: Sunshine", "labelled_secret"},
      // label words beyond "password", and a value of several plain words
      {"my imap secret: correct horse battery staple", "labelled_secret"},
      {"passphrase: correct horse battery staple", "labelled_secret"},
      {"my pin is 4821", "labelled_secret"},
      {"PIN 4821", "labelled_secret"},
      {"pwd=Sommer2024", "labelled_secret"},
      {"the pass is Bluebird", "labelled_secret"},
      {"passcode: 7781", "labelled_secret"},
      {"api key: abc123", "labelled_secret"},
      {"token is tk_live_x1", "labelled_secret"},
      // a secret following a mention of a password in the same turn
      {"the password for alice is in my notes: Sunshine99", "labelled_secret"},
      {"I need the password for the mailbox? it's Sunshine", "labelled_secret"},
      {"you asked for my password, it is bluebird", "labelled_secret"},
      {"password for anna@example.org\nfrom my notes: Sunshine99", "labelled_secret"},
      {"The mail password of the office account, the one we set last week when it broke, is Winter", "labelled_secret"},
      // the window's own labels in its languages
      {"Das Passwort ist Sommer", "labelled_secret"},
      {"mein Kennwort: geheim123", "labelled_secret"},
      {"mot de passe : soleil", "labelled_secret"},
      {"mdp : soleil", "labelled_secret"},
      {"la clave es gatito", "labelled_secret"},
      {"a senha é gatinho", "labelled_secret"},
      {"a chave é abcxyz", "labelled_secret"},
      {"la password è gattino", "labelled_secret"},
      {"het wachtwoord is kat", "labelled_secret"},
      {"moje hasło to: kotek", "labelled_secret"},
      {"hasło jest kotek", "labelled_secret"},
      {"parola este pisica", "labelled_secret"},
      {"şifrem: kedicik", "labelled_secret"},
      {"parolam: kedicik", "labelled_secret"},
      {"הסיסמה היא חתול", "labelled_secret"},
      {"סיסמת הדואר: חתול", "labelled_secret"},
      {"كلمة المرور: قطة", "labelled_secret"},
      {"كلمة مرور البريد هي قطة", "labelled_secret"},
      {"パスワードは neko です", "labelled_secret"},
      {"APIキー：abc", "labelled_secret"},
      {"비밀번호는 goyangi", "labelled_secret"},
      {"API 키: abc", "labelled_secret"},
      {"密码是 maomi", "labelled_secret"},
      {"授权码：abcdefgh", "labelled_secret"},
      {"密码在笔记里：maomi", "labelled_secret"},
  };
  for (const Row& row : refused) {
    const auto rule = chat_secret_mask(row.text);
    EXPECT_EQ(rule ? std::optional<std::string>(*rule) : std::nullopt, row.rule) << row.text;
  }
  const char* const passing[] = {
      "my password is not working",
      "what is an app password?",
      "Where do I make an app password for Gmail?",
      "I forgot my password, what should I do?",
      "my password is not working since the update",
      "Password problem: I can't log in",
      "The key point: we need IMAP on port 993",
      "Do I need an API key for this provider?",
      "does your mail work with this",
      "what does that mean for my account",
      "I changed my password yesterday and now the hub says it is wrong",
      "Das Passwort ist falsch",
      "Mon mot de passe ne marche pas",
      "Mi contraseña no funciona",
      "パスワードを忘れました",
      "キーボードが壊れた",
      "일을 시키는 대로 했어요",
      "请输入密码。",
      "please connect anna.berg@example.org with imap.example.org:993",
      "what is the token limit of this model?",
      "I use the model llama3.1:8b on my own computer",
      "is port 993 right for imap?",
  };
  for (const char* text : passing) EXPECT_EQ(chat_secret_mask(text), std::nullopt) << text;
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
