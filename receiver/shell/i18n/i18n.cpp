/*
 * Looks up message texts by locale and key, fills in their arguments, and turns settings and
 * environment variables into the codes the tables use. A lookup goes from i18n_format to the
 * parsed tables, then to format_at, which expands plural blocks with i18n_plural_category and
 * leaves the remaining text to append_placeholders. Choosing a language is separate:
 * i18n_resolve_locale yields raw tags and i18n_pick_table reduces them with i18n_normalize_tag,
 * but neither stores the result; that takes i18n_set_current_locale. The lookups do not read the
 * stored locale, so callers must pass one.
 */
#include "receiver/shell/i18n/i18n.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "receiver/shell/i18n/locale_tables.hpp"
#include "core/ascii.hpp"
#include "core/poison_mutex.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

// i18n_normalize_tag compares these codes with a lower-case primary subtag, so a code with a
// region, such as "pt-BR", cannot match there and needs its own case in that function.
constexpr Language kLanguages[] = {
    {"ar", "العربية"}, {"de", "Deutsch"},  {"en", "English"},   {"es", "Español"},
    {"fr", "Français"}, {"he", "עברית"},    {"it", "Italiano"},  {"ja", "日本語"},
    {"ko", "한국어"},    {"nl", "Nederlands"}, {"pl", "Polski"}, {"pt-BR", "Português (Brasil)"},
    {"ro", "Română"},  {"tr", "Türkçe"},    {"zh", "中文"},
};

// The spacing is part of the match: "{n, plural, …}" is seen as a plural block, "{n,plural,…}" is
// not.
constexpr std::string_view kPluralMark = ", plural,";
// The tables nest plural blocks one level deep; a "#" value that itself holds plural syntax
// must not make the formatter recurse without end.
constexpr int kMaxPluralDepth = 4;

[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Only string values enter a table, so a key with a value of another type counts as missing and
// i18n_format looks for it in "en". Parsing runs without exceptions, which is why a bad text shows
// up as a discarded value.
std::map<std::string, LocaleTable, std::less<>> load_tables() {
  std::map<std::string, LocaleTable, std::less<>> tables;
  for (const EmbeddedLocale& locale : embedded_locales()) {
    auto parsed = nlohmann::ordered_json::parse(locale.json, nullptr, false);
    if (parsed.is_discarded()) stop("embedded desktop locale is valid JSON");
    if (!parsed.is_object()) stop("embedded desktop locale is not an object");
    LocaleTable table;
    for (auto& [key, value] : parsed.items()) {
      if (value.is_string()) table.emplace(key, value.get<std::string>());
    }
    tables.emplace(std::string(locale.code), std::move(table));
  }
  return tables;
}

// The "}" that closes the "{" at `open`, counting nesting; npos when the text ends first.
std::size_t matching_brace(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// An empty name passes, since no character fails the test.
bool is_placeholder_name(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One pass from left to right; inserted values are not scanned again here. With name = "Ana", "Hi
// { name }" gives "Hi Ana"; without that argument it gives "Hi name". Braces around anything but a
// plain name stay, and an unclosed "{" is copied with the rest of the text.
void append_placeholders(std::string& out, std::string_view text, const I18nArgs& args) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('{', pos);
    std::size_t close = open == std::string_view::npos ? open : text.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    out.append(text.substr(pos, open - pos));
    std::string_view name = core::trim_white_space(text.substr(open + 1, close - open - 1));
    if (!is_placeholder_name(name)) {
      out.append("{").append(name).append("}");
    } else if (auto it = args.find(name); it != args.end()) {
      out.append(it->second);
    } else {
      out.append(name);
    }
    pos = close + 1;
  }
}

// Rust's u64 reading: an optional "+", then decimal digits only, no overflow.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. With n =
    // 1844674407370955161 a last digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// For "{n, plural, one {# file} other {# files}}" with n = "3" in "en", the category is "other"
// and the result is "3 files". A block without its closing brace ends the loop, and the text from
// there on gets placeholder treatment only.
std::string format_at(std::string_view text, const I18nArgs& args, std::string_view locale, int depth) {
  std::string out;
  std::size_t pos = 0;
  while (depth < kMaxPluralDepth) {
    std::size_t mark = text.find(kPluralMark, pos);
    if (mark == std::string_view::npos) break;
    std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos || open > mark) break;
    std::size_t close = matching_brace(text, open);
    if (close == std::string_view::npos) break;
    std::string_view name = core::trim_white_space(text.substr(open + 1, mark - open - 1));
    append_placeholders(out, text.substr(pos, open - pos), args);

    std::map<std::string, std::string_view, std::less<>> cases;
    std::string_view rest = text.substr(mark + kPluralMark.size(), close - mark - kPluralMark.size());
    for (std::size_t at = 0;;) {
      std::size_t body_open = rest.find('{', at);
      if (body_open == std::string_view::npos) break;
      std::size_t body_close = matching_brace(rest, body_open);
      if (body_close == std::string_view::npos) break;
      std::string selector(core::trim_white_space(rest.substr(at, body_open - at)));
      // emplace keeps the first body when a selector appears twice.
      cases.emplace(std::move(selector), rest.substr(body_open + 1, body_close - body_open - 1));
      at = body_close + 1;
    }

    auto arg = args.find(name);
    // A missing argument becomes empty text, which is no number, so the block falls to "other".
    std::string value = arg == args.end() ? std::string() : arg->second;
    auto chosen = cases.end();
    // An exact case wins over the category: for 0 in "ro", "=0" is tried first, then "few".
    // Parsing drops leading zeros, so "007" still matches "=7".
    if (auto n = unsigned_number(core::trim_white_space(value))) {
      // g++ 12 reports an overlap inside this inlined string concatenation that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      chosen = cases.find("=" + std::to_string(*n));
#pragma GCC diagnostic pop
      if (chosen == cases.end()) chosen = cases.find(i18n_plural_category(locale, *n));
    }
    if (chosen == cases.end()) chosen = cases.find("other");
    // A block with no matching case and no "other" adds nothing to the output.
    if (chosen != cases.end()) {
      std::string body;
      for (char c : chosen->second) {
        if (c == '#') body += value;
        else body += c;
      }
      // g++ 12 reports an overlap inside the inlined append of this string that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      out += format_at(body, args, locale, depth + 1);
#pragma GCC diagnostic pop
    }
    pos = close + 1;
  }
  append_placeholders(out, text.substr(pos), args);
  return out;
}

// "de_AT.UTF-8@euro" -> "de-AT"; none for "C", "POSIX" and empty entries.
std::optional<std::string> system_tag(std::string_view entry) {
  // Cutting the suffix first lets "C.UTF-8" be recognised as "C".
  entry = entry.substr(0, entry.find_first_of(".@"));
  if (entry.empty() || entry == "C" || entry == "POSIX") return std::nullopt;
  std::string tag(entry);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

// A function-local static is built on the first call, so the cell is ready whichever caller comes
// first.
core::PoisonMutex<std::string>& current_locale_cell() {
  static core::PoisonMutex<std::string> cell{"en"};
  return cell;
}

}  // namespace

std::span<const Language> i18n_languages() { return kLanguages; }

const std::map<std::string, LocaleTable, std::less<>>& i18n_tables() {
  static const auto tables = load_tables();
  return tables;
}

// The caller's locale selects the plural rule even when the text comes from "en": for 3 in "pl",
// an English text with only "one" and "other" is asked for "few" and ends at "other".
std::string i18n_format(std::string_view locale, std::string_view key, const I18nArgs& args) {
  const auto& tables = i18n_tables();
  auto table = tables.find(locale);
  if (table == tables.end()) table = tables.find("en");
  std::string_view text;
  bool found = false;
  if (table != tables.end()) {
    if (auto it = table->second.find(key); it != table->second.end()) {
      text = it->second;
      found = true;
      // A text may carry a "⟦code⟧ " draft marker; it is never shown.
      std::string marker = "⟦" + std::string(locale) + "⟧ ";
      if (text.starts_with(marker)) text.remove_prefix(marker.size());
    }
  }
  if (!found) {
    auto en = tables.find("en");
    auto it = en == tables.end() ? LocaleTable::const_iterator() : en->second.find(key);
    if (en == tables.end() || it == en->second.end()) return std::string(key);
    text = it->second;
  }
  return format_at(text, args, locale, 0);
}

std::string i18n_text(std::string_view locale, std::string_view key) {
  return i18n_format(locale, key, {});
}

std::string i18n_text_with(std::string_view locale, std::string_view key, std::string_view name,
                           std::string_view value) {
  return i18n_format(locale, key, I18nArgs{{std::string(name), std::string(value)}});
}

std::string i18n_format_text(std::string_view text, const I18nArgs& args, std::string_view locale) {
  return format_at(text, args, locale, 0);
}

// The subtag comparison is case-sensitive, so codes should come from the language list; an unknown
// subtag takes the last rule, "one" for 1 and "other" for the rest.
std::string_view i18n_plural_category(std::string_view locale, std::uint64_t n) {
  std::string_view lang = locale.substr(0, locale.find('-'));
  const std::uint64_t n10 = n % 10;
  const std::uint64_t n100 = n % 100;
  if (lang == "ja" || lang == "ko" || lang == "zh") return "other";
  if (lang == "ar") {
    if (n == 0) return "zero";
    if (n == 1) return "one";
    if (n == 2) return "two";
    if (n100 >= 3 && n100 <= 10) return "few";
    if (n100 >= 11 && n100 <= 99) return "many";
    return "other";
  }
  if (lang == "he") {
    if (n == 1) return "one";
    if (n == 2) return "two";
    return "other";
  }
  if (lang == "pl") {
    if (n == 1) return "one";
    // 22 gives "few", while 12, 21 and 0 give "many".
    if (n10 >= 2 && n10 <= 4 && !(n100 >= 12 && n100 <= 14)) return "few";
    return "many";
  }
  if (lang == "ro") {
    if (n == 0) return "few";
    if (n == 1) return "one";
    // The last two digits decide: 101 and 119 give "few", 100 and 120 give "other".
    if (n100 >= 1 && n100 <= 19) return "few";
    return "other";
  }
  if (lang == "fr" || lang == "pt") {
    if (n == 0 || n == 1) return "one";
    // 2000000 gives "many", 1500000 gives "other".
    if (n != 0 && n % 1000000 == 0) return "many";
    return "other";
  }
  if (lang == "es" || lang == "it") {
    if (n == 1) return "one";
    if (n != 0 && n % 1000000 == 0) return "many";
    return "other";
  }
  return n == 1 ? "one" : "other";
}

// Script and region are dropped, so "zh-Hant-TW" gives "zh"; a tag that starts with a separator
// has an empty primary subtag and gives none.
std::optional<std::string> i18n_normalize_tag(std::string_view tag) {
  std::string lowered = core::ascii_lower(tag);
  for (char& c : lowered) {
    if (c == '_') c = '-';
  }
  std::string_view primary = std::string_view(lowered).substr(0, lowered.find('-'));
  if (primary.empty()) return std::nullopt;
  if (primary == "pt") return "pt-BR";
  if (primary == "iw") return "he";
  for (const Language& language : kLanguages) {
    if (language.code == primary) return std::string(language.code);
  }
  return std::nullopt;
}

// A setting that names no listed language is not an error; it is treated like "auto".
std::string i18n_pick_table(std::string_view setting, std::span<const std::string> candidates) {
  if (setting != "auto") {
    if (auto code = i18n_normalize_tag(setting)) return *code;
  }
  for (const std::string& candidate : candidates) {
    if (auto code = i18n_normalize_tag(candidate)) return *code;
  }
  return "en";
}

// Tags keep their region and are not checked against the language list; i18n_pick_table does that.
// LANGUAGE "de_AT:en" with LANG "fr_FR.UTF-8" gives "de-AT", "en", "fr-FR".
std::vector<std::string> i18n_resolve_locale(const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> out;
  if (const char* language = getenv("LANGUAGE"); language != nullptr) {
    std::string_view rest = language;
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      if (auto tag = system_tag(rest.substr(0, colon))) out.push_back(std::move(*tag));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (auto tag = system_tag(value)) out.push_back(std::move(*tag));
    // The first non-empty variable ends the search even when it yields no tag: LC_ALL "C" hides
    // LANG "de_DE".
    break;
  }
  if (out.empty()) out.emplace_back("en");
  return out;
}

std::vector<std::string> i18n_resolve_locale() {
  return i18n_resolve_locale([](const char* name) { return std::getenv(name); });
}

// Returns a copy made under the lock, so a later change of locale does not affect the caller's
// string.
std::string i18n_current_locale() {
  auto guard = current_locale_cell().lock();
  if (!guard || (*guard)->empty()) return "en";
  return **guard;
}

// The code is stored as given, without a check against the tables; an empty one reads back as
// "en". If the lock is not obtained, the call changes nothing.
void i18n_set_current_locale(std::string code) {
  if (auto guard = current_locale_cell().lock()) **guard = std::move(code);
}

}  // namespace pellacrest::receiver
