#include "hub/setup_chat/chat_secret_mask.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/provider/translators.hpp"
#include "connectors/connector_config.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "hub/setup_tools/setup_tool_call.hpp"

namespace pellacrest::hub {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kKeyShape = "key_shape";
constexpr std::string_view kLabelledSecret = "labelled_secret";
constexpr std::string_view kPasswordShape = "password_shape";

constexpr std::array<TokenPrefix, 24> kTokenPrefixes{{
    {"sk-", 16},                                                       // AI providers' secret keys
    {"sk_", 16},          {"rk_", 16},                                 // payment secret, restricted
    {"AIza", 30},                                                      // cloud API keys
    {"hlk_", 16},                                                      // our assistant client tokens
    {"ghp_", 20},         {"gho_", 20}, {"ghu_", 20}, {"ghs_", 20}, {"ghr_", 20},  // source host
    {"github_pat_", 20},                                               // its fine-grained tokens
    {"glpat-", 16},                                                    // another source host
    {"xoxb-", 10},        {"xoxp-", 10}, {"xoxa-", 10}, {"xoxr-", 10}, {"xoxe-", 10},  // chat platform
    {"hf_", 20},          {"gsk_", 20}, {"pplx-", 20}, {"r8_", 20},    // model hubs, inference
    {"ya29.", 20},                                                     // cloud OAuth access tokens
    {"AKIA", 16},         {"ASIA", 16},                                // cloud access key ids
}};

constexpr std::array<std::string_view, 32> kLabelWords{
    "passphrase", "passcode", "parola",  "parolă",    "passwort",   "kennwort", "contraseña", "contrasena",
    "clave",      "senha",    "wachtwoord", "hasło",  "haslo",      "şifre",    "şifreniz",   "sifre",
    "cheie",      "cheia",    "schlüssel", "schluessel", "chiave",  "clé",      "sleutel",    "klucz",
    "anahtar",    "סיסמה",    "הסיסמה",  "סיסמא",     "הסיסמא",    "מפתח",     "مفتاح",      "المفتاح"};

constexpr std::array<std::array<std::string_view, 3>, 3> kMultiWordLabels{{
    {"mot", "de", "passe"},
    {"كلمة", "المرور", ""},
    {"كلمة", "السر", ""},
}};

constexpr std::array<std::string_view, 8> kSeparatorWords{":", "=", "-", "->", "—", "–", "：", "=>"};

constexpr std::array<std::string_view, 22> kCopulaWords{
    "is", "was", "este", "era", "e",   "ist", "lautet", "war",   "est", "cest", "es",
    "é",  "è",   "jest", "olan", "dir", "şudur", "sudur", "هي", "هو",  "היא",  "הוא"};

constexpr std::array<std::string_view, 119> kNotValueWords{
    "a",        "an",       "the",       "my",         "your",     "his",      "her",       "our",
    "their",    "this",     "that",      "it",         "its",      "not",      "no",        "wrong",
    "correct",  "right",    "incorrect", "invalid",    "valid",    "required", "needed",    "missing",
    "empty",    "ready",    "set",       "saved",      "changed",  "ok",       "okay",      "fine",
    "same",     "different", "also",     "still",      "now",      "here",     "there",     "too",
    "very",     "already",  "being",     "in",         "on",       "at",       "for",       "of",
    "to",       "from",     "with",      "and",        "or",       "but",      "so",        "if",
    "what",     "which",    "where",     "how",        "when",     "why",      "who",       "typed",
    "entered",  "accepted", "rejected",  "expired",    "working",  "new",      "old",       "only",
    "just",     "always",   "never",     "done",       "asked",    "shown",    "kept",      "stored",
    "safe",     "secure",   "encrypted", "plain",      "login",    "oauth",    "normal",    "enabled",
    "disabled", "off",      "nu",        "este",       "e",        "nicht",    "kein",      "falsch",
    "richtig",  "pas",      "faux",      "nueva",      "nuevo",    "incorrecta", "correcta", "greșită",
    "gresita",  "corectă",  "corecta",   "nouă",       "noua",     "necesară", "necesara",  "în",
    "pe",       "la",       "pentru",    "de",         "si",       "și",       "sau"};

constexpr std::array<std::string_view, 9> kCjkLabels{"パスワード", "暗証番号", "비밀번호", "암호", "密码",
                                                     "密碼",      "口令",     "密钥",     "密鑰"};
constexpr std::u32string_view kCjkSeparators = U":：=是为為はが는은이가";
constexpr std::u32string_view kCjkClosing = U"!),.?！，．？、。";

constexpr std::u32string_view kSpecials = U"!#$%^&*()+=[]{}|\\;',<>?~@\"`";
constexpr std::u32string_view kTrimStart = U"(\"'[\u00AB\u201C";
constexpr std::u32string_view kTrimEnd = U".,;)\"']\u00BB\u201D?";

constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kArmourBegin = "-----BEGIN";
constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";
constexpr std::string_view kProposalIdPrefix = "sp_";
// The Base64url start of a JSON text that opens with '{"' and a letter.
constexpr std::string_view kJwtStart = "eyJ";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool letter(char32_t c) { return ascii_letter(c) || (c >= 0x80 && core::is_alphabetic(c)); }
bool uppercase(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && core::is_uppercase(c)); }
bool lowercase(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 0x80 && core::is_alphabetic(c)); }
bool special(char32_t c) { return kSpecials.find(c) != std::u32string_view::npos; }

std::u32string scalars(std::string_view text) {
  std::u32string out;
  while (auto d = core::decode_utf8(text)) {
    out.push_back(d->scalar);
    text.remove_prefix(d->length);
  }
  return out;
}

template <class Test>
bool any_scalar(std::string_view text, Test test) {
  const std::u32string s = scalars(text);
  return std::any_of(s.begin(), s.end(), test);
}

// Maximal runs of scalars without White_Space, as views into the text.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (auto d = core::decode_utf8(text.substr(i))) {
    const bool space = d->valid && core::is_white_space(d->scalar);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d->length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t lf = text.find('\n', from);
    out.push_back(text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from));
    if (lf == std::string_view::npos) return out;
    from = lf + 1;
  }
}

bool only_bytes(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    const auto u = static_cast<unsigned char>(c);
    return ascii_letter(u) || ascii_digit(u) || extra.find(c) != std::string_view::npos;
  });
}

// Every certificate block becomes " [certificate] "; an unclosed one leaves the rest as it is.
std::string without_certificates(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t begin = text.find(kCertBegin);
    const std::size_t end = begin == std::string_view::npos ? begin : text.find(kCertEnd, begin + kCertBegin.size());
    if (end == std::string_view::npos) break;
    out.append(text.substr(0, begin));
    out.append(" [certificate] ");
    text.remove_prefix(end + kCertEnd.size());
  }
  out.append(text);
  return out;
}

bool prefixed_token(std::string_view t) {
  return std::any_of(kTokenPrefixes.begin(), kTokenPrefixes.end(), [t](const TokenPrefix& p) {
    if (!t.starts_with(p.prefix)) return false;
    const std::string_view rest = t.substr(p.prefix.size());
    return rest.size() >= p.min_rest && only_bytes(rest, "-._");
  });
}

bool jwt_shaped(std::string_view t) {
  if (t.size() <= 29 || !t.starts_with(kJwtStart)) return false;
  std::size_t count = 0;
  for (std::size_t from = 0;;) {
    const std::size_t dot = t.find('.', from);
    const std::string_view part = t.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (part.empty() || !only_bytes(part, "-_")) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return count == 3;
}

bool free_plan_translation_key(std::string_view t) {
  if (!t.ends_with(ai::kDeepLFreeKeySuffix)) return false;
  const std::string_view body = t.substr(0, t.size() - ai::kDeepLFreeKeySuffix.size());
  return body.size() == 36 && std::all_of(body.begin(), body.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

bool opaque_token(std::string_view t) {
  if (t.size() <= 31 || t.starts_with(kProposalIdPrefix) || !only_bytes(t, "+-/=_")) return false;
  const auto first_letter =
      std::find_if(t.begin(), t.end(), [](char c) { return ascii_letter(static_cast<unsigned char>(c)); });
  return std::any_of(first_letter, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool token_like_words(const std::vector<std::string_view>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view t = chat_word_trim(words[i]);
    if (prefixed_token(t) || jwt_shaped(t) || free_plan_translation_key(t) || opaque_token(t)) return true;
    if (text_lowercase(words[i]) == "bearer" && i + 1 < words.size() && chat_word_trim(words[i + 1]).size() > 15) {
      return true;
    }
  }
  return false;
}

// The index of the last word of a multi-word label that starts at i.
std::optional<std::size_t> multi_word_label(const std::vector<std::string>& lower, std::size_t i) {
  for (const auto& label : kMultiWordLabels) {
    std::size_t n = 0;
    while (n < label.size() && !label[n].empty()) ++n;
    if (i + n > lower.size()) continue;
    if (std::equal(label.begin(), label.begin() + static_cast<std::ptrdiff_t>(n), lower.begin() + static_cast<std::ptrdiff_t>(i))) {
      return i + n - 1;
    }
  }
  return std::nullopt;
}

bool labelled_in_words(const std::vector<std::string_view>& words) {
  std::vector<std::string> lower;
  lower.reserve(words.size());
  for (std::string_view w : words) lower.push_back(text_lowercase(w));
  const auto next_is_value = [&](std::size_t j) { return j < words.size() && secret_value_word(words[j]); };

  for (std::size_t i = 0; i < words.size(); ++i) {
    std::optional<std::size_t> k = multi_word_label(lower, i);
    if (!k) {
      const std::size_t mark = lower[i].find_first_of(":=");
      if (mark != std::string::npos && secret_label_word(std::string_view(lower[i]).substr(0, mark))) {
        // In the original word: lower-casing may change byte lengths before the mark.
        const std::string_view original = words[i];
        const std::size_t at = original.find_first_of(":=");
        const std::string_view after = core::trim_white_space(original.substr(at + 1));
        if (after.empty() ? next_is_value(i + 1) : secret_value_word(after)) return true;
        continue;
      }
      if (secret_label_word(lower[i])) k = i;
    }
    if (!k) continue;
    for (std::size_t j = *k + 1; j <= *k + 5 && j < words.size(); ++j) {
      if (one_of(kSeparatorWords, lower[j]) || one_of(kCopulaWords, lower[j])) {
        if (next_is_value(j + 1)) return true;
        break;
      }
      if (j == *k + 1) {
        const std::string_view t = chat_word_trim(words[j]);
        const bool marked = any_scalar(t, [](char32_t c) { return ascii_digit(c) || special(c) || uppercase(c); });
        if (marked && secret_value_word(words[j])) return true;
      }
      if (words[j] == "." || words[j] == "?" || words[j] == "," || words[j] == "!") break;
    }
  }
  return false;
}

bool labelled_in_cjk(std::string_view line) {
  for (std::string_view label : kCjkLabels) {
    for (std::size_t at = line.find(label); at != std::string_view::npos; at = line.find(label, at + 1)) {
      std::u32string rest = scalars(line.substr(at + label.size()));
      std::size_t p = 0;
      const auto skip_space = [&] {
        while (p < rest.size() && core::is_white_space(rest[p])) ++p;
      };
      skip_space();
      bool separator = false;
      if (p < rest.size() && kCjkSeparators.find(rest[p]) != std::u32string_view::npos) {
        separator = true;
        ++p;
        skip_space();
      }
      if (p >= rest.size() || kCjkClosing.find(rest[p]) != std::u32string_view::npos) continue;
      if (separator || ascii_letter(rest[p]) || ascii_digit(rest[p])) return true;
    }
  }
  return false;
}

bool is_address(std::string_view text) { return connectors::is_valid_email_address(text); }

bool password_shaped_message(std::string_view whole) {
  const std::u32string s = scalars(whole);
  if (s.size() == 16 && std::all_of(s.begin(), s.end(), [](char32_t c) { return c >= 'a' && c <= 'z'; })) return true;
  if (std::any_of(s.begin(), s.end(), [](char32_t c) { return core::is_white_space(c); })) return false;
  if (s.size() < 6 || s.size() > 128 || whole.find("://") != std::string_view::npos || is_address(whole)) return false;
  const auto has = [&s](auto test) { return std::any_of(s.begin(), s.end(), test); };
  if (!has(letter) || !has(ascii_digit)) return false;
  if (has(special)) return true;
  return s.size() >= 8 && has(uppercase) && has(lowercase) && whole.find_first_of("-._:/@") == std::string_view::npos;
}

bool password_like_word(std::string_view t) {
  if (app_password_groups(t, '-')) return true;
  const std::size_t n = core::scalar_count(t);
  if (n < 8 || n > 128 || t.find("://") != std::string_view::npos || is_address(t)) return false;
  const std::u32string s = scalars(t);
  const auto has = [&s](auto test) { return std::any_of(s.begin(), s.end(), test); };
  return has(letter) && has(ascii_digit) && has(special);
}

}  // namespace

std::span<const TokenPrefix> chat_token_prefixes() { return kTokenPrefixes; }

std::string_view chat_word_trim(std::string_view word) {
  return core::str_trim_end_chars(core::str_trim_start_chars(word, kTrimStart), kTrimEnd);
}

std::string text_lowercase(std::string_view text) { return core::to_lower_full(text); }

bool secret_label_word(std::string_view word) {
  if (word.empty() || word.size() > 40) return false;
  const std::string lower = text_lowercase(word);
  if (one_of(kLabelWords, lower)) return true;
  nlohmann::ordered_json probe = nlohmann::ordered_json::object();
  probe[lower] = nullptr;
  return tool_args_find_secret_field(probe).has_value();
}

bool secret_value_word(std::string_view word) {
  const std::string_view t = chat_word_trim(word);
  return !t.empty() && !one_of(kNotValueWords, text_lowercase(t));
}

bool app_password_groups(std::string_view text, char separator) {
  if (text.size() != 19) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 5 == 4 ? c != separator : !(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

std::optional<std::string_view> chat_secret_mask(std::string_view text) {
  const std::string work = without_certificates(text);
  if (work.find(kArmourBegin) != std::string::npos && work.find(kPrivateKeyLabel) != std::string::npos) {
    return kKeyShape;
  }
  const std::vector<std::string_view> words = words_of(work);
  if (token_like_words(words)) return kKeyShape;

  const std::vector<std::string_view> lines = lines_of(work);
  for (std::string_view line : lines) {
    if (labelled_in_words(words_of(line)) || labelled_in_cjk(line)) return kLabelledSecret;
  }

  if (password_shaped_message(core::trim_white_space(work))) return kPasswordShape;
  for (std::string_view line : lines) {
    const std::string_view trimmed = core::trim_white_space(line);
    const std::size_t colon = trimmed.find(':');
    if (app_password_groups(trimmed, ' ') ||
        (colon != std::string_view::npos && app_password_groups(core::trim_white_space(trimmed.substr(colon + 1)), ' '))) {
      return kPasswordShape;
    }
  }
  for (std::string_view w : words) {
    if (password_like_word(chat_word_trim(w))) return kPasswordShape;
  }
  return std::nullopt;
}

}  // namespace pellacrest::hub
