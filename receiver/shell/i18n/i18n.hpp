// The native side's texts: the fifteen embedded locale tables, the language list, the choice of
// a language from the receiver's setting and the system's preferred languages, and a small
// message format with named arguments and plural blocks. Nothing here fails: at worst a lookup
// gives the key itself and a choice gives "en".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::receiver {

struct Language {
  std::string_view code;
  std::string_view own_name;  // shown untranslated in the tray's language menu
};

// The fifteen languages, in list order.
std::span<const Language> i18n_languages();

// Argument name -> value text (numbers as their decimal text).
using I18nArgs = std::map<std::string, std::string, std::less<>>;

// The table of `locale` ("en" when it has none); a key it lacks comes from "en"; a key missing
// everywhere gives the key itself, unformatted.
std::string i18n_format(std::string_view locale, std::string_view key, const I18nArgs& args);
std::string i18n_text(std::string_view locale, std::string_view key);
std::string i18n_text_with(std::string_view locale, std::string_view key, std::string_view name,
                           std::string_view value);

// Formats one message text: plural blocks ("{n, plural, =0 {…} one {# …} other {…}}") first,
// then "{name}" placeholders.
std::string i18n_format_text(std::string_view text, const I18nArgs& args, std::string_view locale);

// "zero", "one", "two", "few", "many" or "other" for n by the rule of the locale's primary subtag.
std::string_view i18n_plural_category(std::string_view locale, std::uint64_t n);

// A language-list code for a tag ("de-AT" -> "de", "pt-PT" -> "pt-BR", "iw" -> "he"), or none.
std::optional<std::string> i18n_normalize_tag(std::string_view tag);

// The setting when it is not "auto" and names a language, else the first candidate that does,
// else "en".
std::string i18n_pick_table(std::string_view setting, std::span<const std::string> candidates);

// The system's preferred languages, best first: the entries of LANGUAGE (a colon list), then the
// first set of LC_ALL, LC_MESSAGES and LANG; codeset and modifier dropped, "C" and "POSIX"
// skipped. ["en"] when nothing remains.
std::vector<std::string> i18n_resolve_locale();
std::vector<std::string> i18n_resolve_locale(const std::function<const char*(const char*)>& getenv);

// The parsed tables: code -> key -> text. Built once, on first use.
using LocaleTable = std::map<std::string, std::string, std::less<>>;
const std::map<std::string, LocaleTable, std::less<>>& i18n_tables();

// The process-wide language the receiver last chose; "en" until then.
std::string i18n_current_locale();
void i18n_set_current_locale(std::string code);

}  // namespace pellacrest::receiver
