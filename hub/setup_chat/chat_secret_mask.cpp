#include "hub/setup_chat/chat_secret_mask.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/provider/translators.hpp"
#include "connectors/connector_config.hpp"
#include "connectors/tls/tls_config.hpp"
#include "core/ascii.hpp"
#include "core/encoding.hpp"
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

// Forms a person types beyond the words above, in the window's languages: the window's own
// labels (the Arabic label without its article, the Hebrew construct form, Portuguese "chave"),
// plurals and inflections, "secret" and "token" words, PINs and common abbreviations.
constexpr std::string_view kMoreLabelWords[] = {
    "pin",        "pins",       "pincode",   "passcodes", "passphrases", "passwords", "keys",     "mdp",
    "pw",         "psw",        "pswd",      "pword",
    "passwörter", "kennwörter", "geheimnis", "geheimzahl", "schlüssels", "contraseñas", "claves", "secreto",
    "llave",      "clef",       "cle",       "jeton",      "segreto",    "chiavi",     "geheim",   "wachtwoorden",
    "sleutels",   "hasła",      "hasla",     "klucza",     "kluczem",    "sekret",     "chave",    "chaves",
    "senhas",     "segredo",    "parolei",   "parole",     "parolele",   "parolam",    "parolası", "parolasi",
    "şifrem",     "sifrem",     "şifresi",   "sifresi",    "anahtarı",   "anahtari",   "anahtarım", "סיסמת",
    "סיסמתי",     "המפתח",      "סוד",       "טוקן",       "الرمز",      "رمز",        "السر",     "توكن",
    "비번",       "패스워드"};

constexpr std::array<std::array<std::string_view, 3>, 6> kMultiWordLabels{{
    {"mot", "de", "passe"},
    {"كلمة", "المرور", ""},
    {"كلمة", "السر", ""},
    {"كلمة", "مرور", ""},
    {"كلمة", "سر", ""},
    {"رمز", "المرور", ""},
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

constexpr std::array<std::string_view, 19> kCjkLabels{
    "パスワード", "暗証番号", "비밀번호", "암호", "密码", "密碼", "口令", "密钥", "密鑰",
    // and the window's key words, tokens, and the codes mail providers give for other programs
    "秘钥", "秘鑰", "令牌", "授权码", "授權碼", "トークン", "パスコード", "토큰", "キー", "키"};
// Labels that are also pieces of longer words ("キーボード", "시키다"): they count only when no
// letter of their own script stands right before them or, past a separator, right after them.
constexpr std::array<std::string_view, 2> kCjkShortLabels{"キー", "키"};
constexpr std::u32string_view kCjkSeparators = U":：=是为為はが는은이가";
constexpr std::u32string_view kCjkClosing = U"!),.?！，．？、。";

constexpr std::u32string_view kSpecials = U"!#$%^&*()+=[]{}|\\;',<>?~@\"`";
constexpr std::u32string_view kTrimStart = U"(\"'[\u00AB\u201C";
constexpr std::u32string_view kTrimEnd = U".,;)\"']\u00BB\u201D?";

constexpr std::string_view kArmourBegin = "-----BEGIN ";
constexpr std::string_view kArmourEnd = "-----END ";
constexpr std::string_view kArmourDashes = "-----";
constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";
constexpr std::string_view kProposalIdPrefix = "sp_";
// The Base64url start of a JSON text that opens with '{"' and a letter.
constexpr std::string_view kJwtStart = "eyJ";

// Words of four lower-case letters common enough in the window's Latin-script languages that
// four of them in a row are a sentence, not a grouped app password.
constexpr std::string_view kCommonFourLetterWords[] = {
    // English
    "able", "also", "away", "back", "been", "best", "both", "call", "came", "cant", "case", "code", "come", "copy",
    "data", "date", "days", "does", "done", "dont", "down", "each", "easy", "else", "even", "ever", "fast", "file",
    "find", "fine", "form", "from", "full", "gave", "gets", "give", "goes", "gone", "good", "half", "hand", "hard",
    "have", "help", "here", "home", "hope", "host", "idea", "info", "into", "isnt", "item", "just", "keep", "kind",
    "knew", "know", "last", "left", "less", "lets", "life", "like", "line", "link", "list", "live", "long", "look",
    "lost", "made", "mail", "main", "make", "many", "mean", "mind", "more", "most", "move", "much", "must", "name",
    "near", "need", "new", "next", "none", "note", "once", "ones", "only", "open", "over", "page", "part", "past",
    "plan", "port", "read", "real", "rest", "room", "safe", "said", "same", "save", "says", "seem", "seen", "self",
    "send", "sent", "sets", "show", "side", "sign", "site", "slow", "some", "soon", "sort", "spam", "stop", "such",
    "sure", "take", "talk", "team", "tell", "test", "text", "than", "that", "them", "then", "they", "this", "thus",
    "till", "time", "told", "took", "true", "turn", "type", "upon", "used", "user", "uses", "very", "view", "wait",
    "want", "ways", "week", "well", "went", "were", "what", "when", "whom", "will", "wish", "with", "wont", "word",
    "work", "yeah", "year", "your", "imap", "smtp", "okay", "mine", "ours", "hers", "why", "lets", "mode", "next",
    // German, Dutch
    "aber", "alle", "also", "auch", "bist", "dann", "dass", "denn", "dich", "dies", "doch", "dort", "eine", "etwa",
    "euch", "ganz", "gern", "geht", "gibt", "gute", "habe", "hier", "ihre", "kann", "kein", "mehr", "mein", "mich",
    "muss", "nach", "nein", "noch", "oben", "oder", "ohne", "sage", "sehr", "sein", "seit", "sich", "sind", "viel",
    "weil", "wenn", "wird", "daar", "deze", "geen", "goed", "heel", "maar", "mijn", "moet", "naar", "niet", "voor",
    "waar", "weet", "werk", "wilt", "zijn", "zoek", "kunt", "jouw",
    // French, Italian, Spanish, Portuguese, Romanian
    "aide", "avec", "bien", "ceci", "cela", "dans", "deux", "dire", "donc", "elle", "fait", "faut", "leur", "mais",
    "mots", "nous", "peux", "plus", "pour", "quoi", "rien", "sans", "sont", "sous", "suis", "tout", "tres", "trop",
    "veux", "voir", "vous", "alla", "anche", "bene", "ciao", "come", "cosa", "devo", "dove", "ecco", "fare", "ogni",
    "puoi", "sono", "vuoi", "algo", "cual", "creo", "dice", "ella", "esta", "este", "hace", "hola", "otra", "otro",
    "para", "pero", "sino", "solo", "todo", "aqui", "essa", "esse", "isso", "mais", "nada", "onde", "pode", "qual",
    "quem", "tudo", "voce", "acum", "asta", "bine", "cand", "care", "cont", "doar", "este", "poti", "prea", "sunt",
    "unde", "vrea",
    // Polish, Turkish
    "jest", "moje", "mnie", "przy", "tego", "bana", "beni", "bunu", "daha", "gibi", "icin", "olan", "sana", "yeni"};

template <class List>
bool one_of(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_lower_letter(char32_t c) { return c >= 'a' && c <= 'z'; }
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

// The body of a block as a certificate: base64 lines that decode to one DER certificate.
bool certificate_body(std::string_view body) {
  std::string packed;
  for (char c : body) {
    if (!core::is_ascii_white_space(c)) packed.push_back(c);
  }
  if (packed.empty() || !only_bytes(packed, "+/=")) return false;
  const auto der = core::base64_decode(packed);
  return der && connectors::is_der_certificate(*der);
}

// Every closed block labelled CERTIFICATE whose body is a certificate becomes " [certificate] ".
// Any other armour (another label, a body that is not a certificate, an opening without its
// end) is left in place, and the caller refuses it: whatever else sits between armour lines
// may be a key.
std::string without_certificates(std::string_view text) {
  constexpr std::string_view begin_line = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end_line = "-----END CERTIFICATE-----";
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t begin = text.find(begin_line, from);
    if (begin == std::string_view::npos) break;
    const std::size_t body = begin + begin_line.size();
    const std::size_t end = text.find(end_line, body);
    if (end == std::string_view::npos) break;
    if (!certificate_body(text.substr(body, end - body))) {
      from = body;
      continue;
    }
    out.append(text.substr(0, begin));
    out.append(" [certificate] ");
    text.remove_prefix(end + end_line.size());
    from = 0;
  }
  out.append(text);
  return out;
}

// An RFC 7468 boundary: five hyphens, BEGIN or END, a space, and an upper-case label.
bool has_armour(std::string_view text) {
  for (std::string_view mark : {kArmourBegin, kArmourEnd}) {
    for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) {
      const std::size_t label = at + mark.size();
      if (label < text.size() && text[label] >= 'A' && text[label] <= 'Z' &&
          text.find(kArmourDashes, label) != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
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

// The words of the whole turn, each with its lower-cased form and whether a line ends after it.
struct TurnWord {
  std::string_view text;
  std::string lower;
  bool line_end = false;
};

std::vector<TurnWord> turn_words(const std::vector<std::string_view>& lines) {
  std::vector<TurnWord> out;
  for (std::string_view line : lines) {
    for (std::string_view w : words_of(line)) out.push_back(TurnWord{w, text_lowercase(w), false});
    if (!out.empty()) out.back().line_end = true;
  }
  return out;
}

// The index of the last word of a multi-word label that starts at i.
std::optional<std::size_t> multi_word_label(const std::vector<TurnWord>& words, std::size_t i) {
  for (const auto& label : kMultiWordLabels) {
    std::size_t n = 0;
    while (n < label.size() && !label[n].empty()) ++n;
    if (i + n > words.size()) continue;
    bool same = true;
    for (std::size_t m = 0; m < n && same; ++m) {
      std::string_view w = words[i + m].lower;
      // The last word may carry its separator ("المرور:").
      if (m + 1 == n && w.size() > label[m].size() && (w.ends_with(':') || w.ends_with('='))) w.remove_suffix(1);
      same = w == label[m] && (m + 1 == n || !words[i + m].line_end);
    }
    if (same) return i + n - 1;
  }
  return std::nullopt;
}

// A sentence ends after "." "?" "!" (alone or closing a word), and at the end of a line.
bool ends_sentence(const TurnWord& w) {
  if (w.line_end) return true;
  const std::string_view t = core::trim_white_space(w.text);
  return !t.empty() && (t.back() == '.' || t.back() == '?' || t.back() == '!');
}

// Words that begin a remark rather than a value: pronouns, helpers and courtesies. Used only
// by the wider look after a mention, where "password problem: I can't log in" must pass.
constexpr std::string_view kRemarkWords[] = {
    "i",      "i'm",   "im",     "we",       "you",    "he",     "she",     "they",   "me",      "us",
    "can",    "can't", "cannot", "could",    "do",     "don't",  "does",    "doesn't", "did",    "didn't",
    "have",   "has",   "had",    "will",     "won't",  "would",  "should",  "please", "thanks", "thank",
    "yes",    "is",    "was",    "are",      "were",   "be",     "been",    "there's", "what's", "where's",
    "ich",    "je",    "j'ai",   "yo",       "io",     "ik",     "eu",      "ja",     "eu",      "ben"};

bool remark_word(const TurnWord& w) {
  const std::string t = text_lowercase(chat_word_trim(w.text));
  return one_of(kRemarkWords, t) || one_of(kCopulaWords, t);
}

bool value_at(const std::vector<TurnWord>& words, std::size_t j) {
  return j < words.size() && secret_value_word(words[j].text);
}

// After a label with its separator: the clause from `from` holds a value. The first word is
// the Part's candidate; a word that says nothing about the secret ("password: not working")
// lets the next words of the sentence count, so a passphrase of plain words is refused too.
bool clause_holds_value(const std::vector<TurnWord>& words, std::size_t from) {
  for (std::size_t j = from; j < words.size(); ++j) {
    if (secret_value_word(words[j].text) && (j == from || !remark_word(words[j]))) return true;
    if (ends_sentence(words[j])) return false;
  }
  return false;
}

// "it's X", "it is X", "c'est X": the forms that hand over what was just mentioned.
std::optional<std::size_t> handover_at(const std::vector<TurnWord>& words, std::size_t j) {
  const std::string t = text_lowercase(chat_word_trim(words[j].text));
  if (t == "it's" || t == "it\u2019s" || t == "c'est" || t == "c\u2019est") return j + 1;
  if (t == "it" && j + 1 < words.size() && !words[j].line_end && (words[j + 1].lower == "is" || words[j + 1].lower == "was")) {
    return j + 2;
  }
  return std::nullopt;
}

// A label ends at `k`: the next five words of its line.
bool value_after_label(const std::vector<TurnWord>& words, std::size_t k) {
  // The next five words of the line: a separator or copula names the candidate, and a first
  // word with a digit, a special character or a capital is one.
  for (std::size_t j = k + 1; j < words.size() && j <= k + 5 && !words[j - 1].line_end; ++j) {
    if (one_of(kSeparatorWords, words[j].lower)) {
      if (clause_holds_value(words, j + 1)) return true;
      break;
    }
    if (one_of(kCopulaWords, words[j].lower)) {
      if (value_at(words, j + 1)) return true;
      break;
    }
    if (j == k + 1) {
      const std::string_view t = chat_word_trim(words[j].text);
      const bool marked = any_scalar(t, [](char32_t c) { return ascii_digit(c) || special(c) || uppercase(c); });
      if (marked && secret_value_word(words[j].text)) return true;
    }
    if (words[j].text == "." || words[j].text == "?" || words[j].text == "," || words[j].text == "!") break;
  }
  // Further on in the same sentence, a copula followed by a word with a digit, a special
  // character or a capital ("The password of the office account, the one we set, is Winter").
  for (std::size_t j = k + 1; j + 1 < words.size() && !ends_sentence(words[j]); ++j) {
    if (!one_of(kCopulaWords, words[j].lower)) continue;
    const std::string_view t = chat_word_trim(words[j + 1].text);
    if (secret_value_word(t) && any_scalar(t, [](char32_t c) { return ascii_digit(c) || special(c) || uppercase(c); })) {
      return true;
    }
  }
  return false;
}

// Anywhere after the first label of the turn: a value after a colon, an equals sign or a
// hand-over phrase ("the password for alice is in my notes: Sunshine99", "... it's Sunshine99").
bool value_later_in_turn(const std::vector<TurnWord>& words, std::size_t k) {
  for (std::size_t j = k + 1; j < words.size(); ++j) {
    const std::string_view w = core::trim_white_space(words[j].text);
    const bool marks = one_of(kSeparatorWords, words[j].lower) || (w.size() > 1 && (w.ends_with(':') || w.ends_with('=')));
    if (marks && value_at(words, j + 1) && !remark_word(words[j + 1])) return true;
    if (auto v = handover_at(words, j); v && value_at(words, *v) && !remark_word(words[*v])) return true;
  }
  return false;
}

bool labelled_in_words(const std::vector<TurnWord>& words) {
  std::optional<std::size_t> first_label;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::optional<std::size_t> k = multi_word_label(words, i);
    if (!k) {
      const std::string& lower = words[i].lower;
      const std::size_t mark = lower.find_first_of(":=");
      if (mark != std::string::npos && secret_label_word(std::string_view(lower).substr(0, mark))) {
        // In the original word: lower-casing may change byte lengths before the mark.
        const std::string_view original = words[i].text;
        const std::size_t at = original.find_first_of(":=");
        const std::string_view after = core::trim_white_space(original.substr(at + 1));
        if (after.empty() ? clause_holds_value(words, i + 1) : secret_value_word(after)) return true;
        if (!first_label) first_label = i;
        continue;
      }
      if (secret_label_word(lower)) k = i;
    }
    if (!k) continue;
    if (!first_label) first_label = *k;
    const std::string_view last = words[*k].lower;
    if ((last.ends_with(':') || last.ends_with('=')) && clause_holds_value(words, *k + 1)) return true;
    if (value_after_label(words, *k)) return true;
  }
  return first_label && value_later_in_turn(words, *first_label);
}

bool same_script_letter(char32_t c, std::string_view label) {
  if (label == "키") return c >= 0xAC00 && c <= 0xD7A3;
  return c >= 0x30A0 && c <= 0x30FF;
}

bool labelled_in_cjk(std::string_view line) {
  for (std::string_view label : kCjkLabels) {
    const bool short_label = one_of(kCjkShortLabels, label);
    for (std::size_t at = line.find(label); at != std::string_view::npos; at = line.find(label, at + 1)) {
      if (short_label && at > 0) {
        const std::u32string before = scalars(line.substr(0, at));
        if (!before.empty() && same_script_letter(before.back(), label)) continue;
      }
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
      } else if (short_label && p < rest.size() && same_script_letter(rest[p], label)) {
        continue;
      }
      if (p < rest.size() && kCjkClosing.find(rest[p]) == std::u32string_view::npos &&
          (separator || ascii_letter(rest[p]) || ascii_digit(rest[p]))) {
        return true;
      }
      // Later in the line, a colon or an equals sign with something after it hands the value
      // over ("密码在笔记里：abc").
      for (std::size_t q = p; q < rest.size(); ++q) {
        if (rest[q] != U':' && rest[q] != U'\uFF1A' && rest[q] != U'=') continue;
        std::size_t v = q + 1;
        while (v < rest.size() && core::is_white_space(rest[v])) ++v;
        if (v < rest.size() && kCjkClosing.find(rest[v]) == std::u32string_view::npos) return true;
      }
    }
  }
  return false;
}

bool is_address(std::string_view text) { return connectors::is_valid_email_address(text); }

bool letters_and_digits_only(std::string_view t) {
  return !t.empty() && only_bytes(t, "") && std::any_of(t.begin(), t.end(), [](char c) { return ascii_letter(c); }) &&
         std::any_of(t.begin(), t.end(), [](char c) { return ascii_digit(c); });
}

bool password_shaped_message(std::string_view whole) {
  const std::u32string s = scalars(whole);
  if (s.size() == 16 && std::all_of(s.begin(), s.end(), ascii_lower_letter)) return true;
  // One word of letters and digits alone ("hunter2", "sunshine99") is what a person types
  // when asked for a password.
  if (whole.size() >= 6 && letters_and_digits_only(whole)) return true;
  if (std::any_of(s.begin(), s.end(), [](char32_t c) { return core::is_white_space(c); })) return false;
  if (s.size() < 6 || s.size() > 128 || whole.find("://") != std::string_view::npos || is_address(whole)) return false;
  const auto has = [&s](auto test) { return std::any_of(s.begin(), s.end(), test); };
  if (!has(letter) || !has(ascii_digit)) return false;
  if (has(special)) return true;
  return s.size() >= 8 && has(uppercase) && has(lowercase) && whole.find_first_of("-._:/@") == std::string_view::npos;
}

bool password_like_word(std::string_view t) {
  if (app_password_groups(t, '-')) return true;
  // Sixteen lower-case letters (or letters and digits), the way app passwords are also handed out.
  if (t.size() == 16 && std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }) &&
      std::any_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return true;
  }
  const std::size_t n = core::scalar_count(t);
  if (n < 8 || n > 128 || t.find("://") != std::string_view::npos || is_address(t)) return false;
  const std::u32string s = scalars(t);
  const auto has = [&s](auto test) { return std::any_of(s.begin(), s.end(), test); };
  return has(letter) && has(ascii_digit) && has(special);
}

bool four_lower_letters(std::string_view w) {
  return w.size() == 4 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Four groups of four lower-case letters in a row anywhere in a line ("Here it is abcd efgh
// ijkl mnop thanks"), unless all four are common words.
bool grouped_in_line(std::string_view line) {
  const auto words = words_of(line);
  for (std::size_t i = 0; i + 4 <= words.size(); ++i) {
    bool groups = true;
    bool all_common = true;
    for (std::size_t m = 0; m < 4 && groups; ++m) {
      // A group keeps no closing mark except after the last one ("... mnop." ends a sentence).
      const std::string_view w = m == 3 ? chat_word_trim(words[i + m]) : words[i + m];
      groups = four_lower_letters(w);
      all_common = all_common && one_of(kCommonFourLetterWords, w);
    }
    if (groups && !all_common) return true;
  }
  return false;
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
  if (one_of(kLabelWords, lower) || one_of(kMoreLabelWords, lower)) return true;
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
  // Armour left after the certificates are out is a key or something dressed as one.
  if (has_armour(work) || (work.find("-----BEGIN") != std::string::npos && work.find(kPrivateKeyLabel) != std::string::npos)) {
    return kKeyShape;
  }
  const std::vector<std::string_view> words = words_of(work);
  if (token_like_words(words)) return kKeyShape;

  const std::vector<std::string_view> lines = lines_of(work);
  if (labelled_in_words(turn_words(lines))) return kLabelledSecret;
  for (std::string_view line : lines) {
    if (labelled_in_cjk(line)) return kLabelledSecret;
  }

  if (password_shaped_message(core::trim_white_space(work))) return kPasswordShape;
  for (std::string_view line : lines) {
    const std::string_view trimmed = core::trim_white_space(line);
    const std::size_t colon = trimmed.find(':');
    if (app_password_groups(trimmed, ' ') ||
        (colon != std::string_view::npos && app_password_groups(core::trim_white_space(trimmed.substr(colon + 1)), ' ')) ||
        grouped_in_line(trimmed)) {
      return kPasswordShape;
    }
  }
  for (std::string_view w : words) {
    if (password_like_word(chat_word_trim(w))) return kPasswordShape;
  }
  return std::nullopt;
}

}  // namespace pellacrest::hub
