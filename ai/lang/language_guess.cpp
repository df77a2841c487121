/*
 * Guesses the language of a text by its script first and by common words second. One scan counts
 * letters per script and settles texts with enough Arabic, Hebrew, Japanese, Korean or Chinese.
 * Otherwise the text is cut into lower-cased letter runs, which are looked up in ten short word
 * lists, and the leading list wins only by a clear margin. When both passes decline, there is no
 * result. The lookup table is built on first use and only read afterwards.
 */
#include "ai/lang/language_guess.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::ai {

namespace {

// Words must be lower case and separated by single spaces: lookups use lower-cased text, and a
// double space would enter an empty word.
struct StopList {
  const char* code;
  const char* words;
};

// Table order breaks ties.
constexpr StopList kStopLists[] = {
    {"en", "the and you your with for this that are have will please thanks would from our is of to we"},
    {"de", "und der die das nicht sie ich wir ist mit für den dem ein eine auf bitte vielen können unter"},
    {"es", "el los las que por para con una del es su gracias usted pero como muy está hola"},
    {"fr", "le les des est pour vous nous avec une dans pas sur merci bonjour votre que qui du"},
    {"it", "il che per con una sono non della del gli grazie ciao questo anche come è lo di"},
    {"nl", "de het een en van niet ik je wij voor met zijn dat op graag bedankt hallo ook"},
    {"pl", "nie się jest na że to dla jak dziękuję proszę czy ale pan pani oraz jestem tak w"},
    {"pt", "não que uma com para por os as obrigado obrigada você está mas do da em olá muito"},
    {"ro", "și nu este pentru cu că la mulțumesc vă sunt din care într bună una să mai pe"},
    {"tr", "ve bir bu için ile çok teşekkürler teşekkür merhaba değil ama gibi daha sizin olarak da de mi"},
};
constexpr std::size_t kLanguages = std::size(kStopLists);

// Word to the set of lists holding it (bit i: kStopLists[i]).
struct StopWords {
  // The keys are views into the literals of kStopLists, which live as long as the program. The
  // 16-bit mask has room for 16 lists.
  std::unordered_map<std::string_view, std::uint16_t> lists;
  std::size_t longest = 0;
};

const StopWords& stop_words() {
  // A local static is initialised once, even when several threads arrive together.
  static const StopWords table = [] {
    StopWords t;
    for (std::size_t i = 0; i < kLanguages; ++i) {
      std::string_view words = kStopLists[i].words;
      while (!words.empty()) {
        const std::size_t sp = words.find(' ');
        const std::string_view w = words.substr(0, sp);
        // Lists share words, so bits are merged: "que" stands in lists 2, 3 and 7 and gets the
        // mask 4 + 8 + 128 = 140.
        t.lists[w] |= static_cast<std::uint16_t>(1u << i);
        // Measured in UTF-8 bytes, like the word sizes compared with it: "teşekkürler" has 11
        // letters but 13 bytes.
        t.longest = std::max(t.longest, w.size());
        if (sp == std::string_view::npos) break;
        words.remove_prefix(sp + 1);
      }
    }
    return t;
  }();
  return table;
}

// Setting bit 0x20 folds upper case onto lower case. Bytes from 0x80 up stay above 'z' and are
// refused.
constexpr bool ascii_letter(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// U+0080..U+00A9 are never letters.
bool is_letter(char32_t c) {
  if (c < 0x80) return ascii_letter(static_cast<unsigned char>(c));
  return c > 0xA9 && core::is_alphabetic(c);
}

// Decodes the scalar at text[i] (well-formed input inline, the rest through core's decoder).
inline char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
    const char32_t c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    // Refuses bad continuation bytes, overlong forms and surrogates, which then go to the decoder
    // below.
    if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  } else if (b0 >= 0xC2 && b0 < 0xE0 && i + 1 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if ((b1 & 0xC0) == 0x80) {
      i += 2;
      return ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
    }
  }
  // ASCII, four-byte and malformed sequences end up here.
  const auto d = core::decode_utf8(text.substr(i));
  i += d->length;
  return d->scalar;
}

struct ScriptCounts {
  // `other` counts letters outside the five scripts, ASCII ones included, and is the weight
  // by_script compares against.
  std::size_t arabic = 0, hebrew = 0, kana = 0, hangul = 0, han = 0, other = 0;
  std::size_t script() const { return arabic + hebrew + kana + hangul + han; }
};

ScriptCounts count_scripts(std::string_view text) {
  ScriptCounts n;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      n.other += ascii_letter(b);
      ++i;
      continue;
    }
    const char32_t c = next_scalar(text, i);
    // The blocks are tested before is_letter, so a mark or punctuation sign inside a block counts
    // for its script too.
    if (c >= 0x4E00 && c <= 0x9FFF) ++n.han;
    else if (c >= 0x3040 && c <= 0x30FF) ++n.kana;
    else if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF)) ++n.hangul;
    else if ((c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F)) ++n.arabic;
    else if (c >= 0x0590 && c <= 0x05FF) ++n.hebrew;
    else if (is_letter(c)) ++n.other;
  }
  return n;
}

std::optional<std::string> by_script(const ScriptCounts& n) {
  const std::size_t total = n.script();
  // Needs four script characters and at least half as many as other letters: 10 Han beside 20
  // Latin letters pass, beside 21 they do not.
  if (total < 4 || 2 * total < n.other) return std::nullopt;
  // Must come before the Han test, because Japanese mixes kana with many Han characters. A tenth
  // is enough: 3 kana among 30.
  if (n.kana >= 1 && 10 * n.kana >= total) return "ja";
  // Ties go to the earlier test: Korean, then Arabic. Hebrew is left when Han does not exceed it.
  if (n.hangul >= n.hebrew && n.hangul >= n.arabic && n.hangul >= n.han) return "ko";
  if (n.arabic >= n.han && n.arabic >= n.hebrew) return "ar";
  if (n.han > n.hebrew) return "zh";
  return "he";
}

struct WordTally {
  std::size_t words = 0;
  std::array<std::size_t, kLanguages> hits{};

  // One word of the lower-cased text.
  void add(std::string_view word, const StopWords& table) {
    // Counted before any lookup, so unknown and overlong words still count towards the minimum in
    // by_stop_words.
    ++words;
    if (word.size() > table.longest) return;
    const auto it = table.lists.find(word);
    if (it == table.lists.end()) return;
    // A shared word scores for each of its lists: "que" adds one hit to es, fr and pt alike.
    for (std::size_t l = 0; l < kLanguages; ++l) hits[l] += (it->second >> l) & 1u;
  }
};

// Splits an already lower-cased piece into letter runs.
void add_letter_runs(std::string_view lowered, WordTally& tally, const StopWords& table) {
  std::size_t i = 0, start = std::string_view::npos;
  while (i < lowered.size()) {
    // Decoding moves i, so the position of this scalar is kept to end the run before it.
    const std::size_t at = i;
    const bool letter = is_letter(next_scalar(lowered, i));
    if (letter && start == std::string_view::npos) start = at;
    if (!letter && start != std::string_view::npos) {
      tally.add(lowered.substr(start, at - start), table);
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no following non-letter to close it.
  if (start != std::string_view::npos) tally.add(lowered.substr(start), table);
}

// Words are letter runs of the lower-cased text. Lower-casing maps letters to letters, so each
// run of the original is lower-cased on its own (ASCII directly, the rest through ICU) and
// split again, which saves a lower-cased copy of the whole text.
WordTally tally_words(std::string_view text) {
  const StopWords& table = stop_words();
  WordTally tally;
  std::string lowered;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip to the next letter.
    std::size_t start = i;
    bool ascii_only = true;
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        if (ascii_letter(b)) break;
        ++i;
        continue;
      }
      // Looks ahead with j, so that i stays on the first letter of the run.
      std::size_t j = i;
      if (is_letter(next_scalar(text, j))) break;
      i = j;
    }
    if (i >= text.size()) break;
    start = i;
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        if (!ascii_letter(b)) break;
        ++i;
        continue;
      }
      std::size_t j = i;
      if (!is_letter(next_scalar(text, j))) break;
      ascii_only = false;
      i = j;
    }
    const std::string_view run = text.substr(start, i - start);
    if (ascii_only) {
      // ASCII lower-casing keeps the length, so a run this long cannot match and is counted
      // without a copy.
      if (run.size() > table.longest) {
        ++tally.words;
        continue;
      }
      lowered.assign(run);
      for (char& c : lowered) c = core::ascii_lower_char(c);
      tally.add(lowered, table);
    } else {
      // Full lower-casing can change the byte length, so the size is compared only afterwards, in
      // add.
      lowered = core::to_lower_full(run);
      add_letter_runs(lowered, tally, table);
    }
  }
  return tally;
}

std::optional<std::string> by_stop_words(std::string_view text) {
  const WordTally t = tally_words(text);
  if (t.words < 3) return std::nullopt;
  // kLanguages means no runner-up yet. The first pass of the loop replaces it, so indexing with
  // `second` below stays in range.
  std::size_t first = 0, second = kLanguages;
  for (std::size_t l = 1; l < kLanguages; ++l) {
    // Strictly greater, so a list with equal hits does not displace an earlier one.
    if (t.hits[l] > t.hits[first]) {
      second = first;
      first = l;
    } else if (second == kLanguages || t.hits[l] > t.hits[second]) {
      second = l;
    }
  }
  if (t.hits[first] < 2) return std::nullopt;
  // The runner-up must stay below two thirds of the leader: 4 against 2 gives 6 < 8 and is
  // accepted, 3 against 2 gives 6 < 6 and is declined.
  if (t.hits[second] * 3 < t.hits[first] * 2) return std::string(kStopLists[first].code);
  return std::nullopt;
}

std::string primary_subtag(std::string_view code) {
  // Without a separator the cut is npos and the whole code is taken.
  const std::size_t cut = code.find_first_of("-_");
  return core::ascii_lower(core::trim_white_space(code.substr(0, cut)));
}

}  // namespace

// "Bonjour, merci pour votre message" has no counted script, then scores four hits for fr among
// five words and none elsewhere, so the answer is "fr".
std::optional<std::string> detect_language(std::string_view text) {
  if (auto script = by_script(count_scripts(text))) return script;
  return by_stop_words(text);
}

// Region and case are ignored: "pt-BR" equals "PT_pt".
bool lang_codes_equal(std::string_view a, std::string_view b) { return primary_subtag(a) == primary_subtag(b); }

}  // namespace pellacrest::ai
