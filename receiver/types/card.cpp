/*
 * Decides whether a parsed JSON card is well formed, answering with success or the single error
 * "invalid_card". card_validate checks the envelope, then kind_members picks the rules by the text
 * in "t" and applies small helpers for texts, whole numbers and lists. The helpers only read the
 * document and keep no state. Members that no rule names are ignored, so an unknown extra member
 * does not make a card invalid.
 */
#include "receiver/types/card.hpp"

#include <limits>

#include "receiver/types/json_checks.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;
using namespace checks;

namespace {

// Decides only what an absent member means. A member that is present must pass its check in either
// case.
enum class Need { required, optional };
constexpr Need req = Need::required;
constexpr Need opt = Need::optional;

// A plain comparison, so neither the locale nor a negative char value affects it.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A string member whose UTF-16 length lies in [lo, hi]; a present null is a wrong kind.
bool text(const ordered_json& o, std::string_view key, Need need, std::size_t lo, std::size_t hi) {
  const ordered_json* v = member(o, key);
  if (v == nullptr) return need == opt;
  if (!v->is_string()) return false;
  // A character outside the basic plane takes two units, so a limit of 24 admits 12 such emoji.
  std::size_t n = core::utf16_len(v->get_ref<const std::string&>());
  return n >= lo && n <= hi;
}

// Gives null both for a missing member and for one of another kind, so callers refuse the two
// alike. The pointer refers into the card and is valid only as long as the card is unchanged.
const std::string* string_member(const ordered_json& o, std::string_view key) {
  const ordered_json* v = member(o, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Both bounds are inclusive, and a value that whole() does not accept fails even when the member
// is optional.
bool number(const ordered_json& o, std::string_view key, Need need, double lo, double hi) {
  const ordered_json* v = member(o, key);
  if (v == nullptr) return need == opt;
  auto d = whole(v);
  return d && *d >= lo && *d <= hi;
}

// Leaves one side of a range open: every finite number lies below it.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

bool not_negative(const ordered_json& o, std::string_view key) {
  return number(o, key, req, 0, kUnbounded);
}

// Absent is valid; else an array of at most `max` {l, v, k?} objects.
bool label_pairs(const ordered_json* list, std::size_t max) {
  if (list == nullptr) return true;
  if (!list->is_array() || list->size() > max) return false;
  for (const auto& e : *list) {
    if (!e.is_object()) return false;
    if (!text(e, "l", req, 1, 24) || !text(e, "v", req, 1, 60) || !text(e, "k", opt, 0, 15))
      return false;
  }
  return true;
}

// Checks the form only: ten bytes, with "-" at index 4 and 7 and digits elsewhere. Month and day
// ranges are not looked at.
bool date_form(const std::string* s) {
  if (s == nullptr || s->size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    char c = (*s)[i];
    // The conditional binds more loosely than ||, so both dash positions take the first branch and
    // the rest take the second.
    if (i == 4 || i == 7 ? c != '-' : !is_ascii_digit(c)) return false;
  }
  return true;
}

bool time_form(const std::string* s) {
  // The length is tested before any index is used. After the digit test, "23:59" gives 23 and 59
  // and passes, while "24:00" fails on the hour.
  if (s == nullptr || s->size() != 5 || (*s)[2] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4})
    if (!is_ascii_digit((*s)[i])) return false;
  int hour = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  int minute = ((*s)[3] - '0') * 10 + ((*s)[4] - '0');
  return hour < 24 && minute < 60;
}

// Only "ty" is required. When "fm" is present it must name one to three formats, so an empty list
// is refused although a missing one is fine.
bool document_item(const ordered_json& item) {
  if (!item.is_object()) return false;
  const std::string* ty = string_member(item, "ty");
  bool ok = ty != nullptr && is_doc_type(*ty);
  ok = number(item, "sd", opt, 1, 2) && ok;
  ok = number(item, "pg", opt, 1, 10) && ok;
  ok = text(item, "n", opt, 0, 40) && ok;
  if (const ordered_json* fm = member(item, "fm")) {
    if (!fm->is_array() || fm->empty() || fm->size() > 3) return false;
    for (const auto& f : *fm)
      if (!f.is_string() || !is_one_of(f.get_ref<const std::string&>(), {"photo", "pdf", "office"}))
        return false;
  }
  return ok;
}

bool selection(const ordered_json& s) {
  return s.is_object() && number(s, "z", req, 0, 999) && number(s, "n", opt, 1, 99) &&
         text(s, "s", opt, 1, 80);
}

// The whole block may be absent and so may each of its members, but a member that is present may
// not be empty.
bool contact(const ordered_json* f) {
  if (f == nullptr) return true;
  return f->is_object() && text(*f, "table", opt, 1, 12) && text(*f, "name", opt, 1, 32) &&
         text(*f, "phone", opt, 1, 20) && text(*f, "email", opt, 1, 40);
}

// A missing list fails here, unlike in label_pairs, so a caller with an optional list tests for
// null first.
template <class Pred>
bool array_of(const ordered_json* a, std::size_t lo, std::size_t hi, Pred each) {
  if (a == nullptr || !a->is_array() || a->size() < lo || a->size() > hi) return false;
  for (const auto& e : *a)
    if (!each(e)) return false;
  return true;
}

bool note(const ordered_json& c, std::size_t hi) { return text(c, "note", opt, 0, hi); }

// Holds one rule set per kind. The kinds are compared exactly, case included, and a text that
// matches none of them falls through to the refusal at the end.
bool kind_members(std::string_view t, const ordered_json& c) {
  if (t == "booking")
    return date_form(string_member(c, "date")) && time_form(string_member(c, "time")) &&
           number(c, "party", req, 1, 50) && text(c, "name", req, 1, 32) &&
           text(c, "phone", opt, 0, 20) && note(c, 100);
  if (t == "review")
    return number(c, "rating", req, 1, 5) && text(c, "text", req, 0, 200) &&
           text(c, "label", opt, 0, 40);
  if (t == "document") {
    if (!text(c, "purpose", req, 1, 80) || !number(c, "count", req, 1, 200) ||
        !not_negative(c, "totalBytes"))
      return false;
    const ordered_json* items = member(c, "items");
    // The list may be left out, but if present it needs one to eight entries.
    return items == nullptr || array_of(items, 1, 8, document_item);
  }
  if (t == "confirmation")
    return text(c, "purpose", req, 1, 80) && number(c, "videoSeconds", opt, 1, 60);
  if (t == "generic") return text(c, "text", req, 1, 200);
  if (t == "custom") {
    const ordered_json* fields = member(c, "fields");
    // label_pairs accepts a missing or an empty list, so both are ruled out before it is called.
    return fields != nullptr && fields->is_array() && !fields->empty() && label_pairs(fields, 6);
  }
  if (t == "form") {
    const std::string* tpl = string_member(c, "tpl");
    if (tpl == nullptr || tpl->size() != 6 || !is_b64url_text(*tpl)) return false;
    return number(c, "g", req, 1, 99999) && array_of(member(c, "sel"), 1, 50, selection) &&
           contact(member(c, "f")) && text(c, "note", opt, 1, 280);
  }
  if (t == "room.invite") {
    const std::string* rm = string_member(c, "rm");
    if (rm == nullptr || !is_prefixed_b64url22(*rm, "rm_")) return false;
    // The open bounds let any whole number pass, negative ones included; only the kind of value is
    // checked.
    return text(c, "name", req, 1, 32) && text(c, "link", req, 1, 512) &&
           number(c, "expiresAt", opt, -kUnbounded, kUnbounded);
  }
  if (t == "booking.confirmed") return text(c, "ref", req, 1, 16) && note(c, 120);
  if (t == "booking.declined") return text(c, "alt", opt, 0, 120);
  if (t == "document.retry") {
    const std::string* slot = string_member(c, "slot");
    if (slot == nullptr || !is_slot(*slot)) return false;
    // The list itself must be present but may be empty, as the lower bound is 0.
    return array_of(member(c, "codes"), 0, 6,
                    [](const ordered_json& e) {
                      return e.is_string() && is_problem_code(e.get_ref<const std::string&>());
                    }) &&
           note(c, 80);
  }
  if (t == "document.received")
    return array_of(member(c, "roots"), 0, 200,
                    [](const ordered_json& e) {
                      if (!e.is_string()) return false;
                      const auto& s = e.get_ref<const std::string&>();
                      return s.size() == 43 && is_b64url_text(s);
                    }) &&
           not_negative(c, "at");
  if (t == "confirmation.retry") return text(c, "reason", req, 1, 80);
  if (t == "confirmation.ok" || t == "review.thanks" || t == "form.confirmed" ||
      t == "form.declined")
    return note(c, 120);
  if (t == "handover.sealed") {
    // Bytes, not UTF-16 units: the stamp is lower-case hex.
    const std::string* stamp = string_member(c, "stamp");
    if (stamp == nullptr || stamp->size() < 8 || stamp->size() > 64) return false;
    for (char ch : *stamp)
      if (!is_ascii_digit(ch) && !(ch >= 'a' && ch <= 'f')) return false;
    return not_negative(c, "at") && number(c, "items", req, 1, 99);
  }
  return false;  // not one of the kinds
}

}  // namespace

// Every refusal gives the same error, so the caller cannot tell which rule failed.
CheckResult card_validate(const ordered_json& card) {
  const auto refuse = std::unexpected(std::string("invalid_card"));
  if (!card.is_object()) return refuse;
  const std::string* t = string_member(card, "t");
  if (t == nullptr) return refuse;
  // "room.invite" is the one kind accepted without a version; the others need "v" to be 1.
  if (*t != "room.invite") {
    auto v = whole(member(card, "v"));
    if (!v || *v != 1) return refuse;
  }
  // The result is only stored here. A malformed "extra" on a "form" card, for example, does not
  // refuse it.
  bool extra_ok = label_pairs(member(card, "extra"), 3);
  if (!kind_members(*t, card)) return refuse;
  // The label pairs count only for the kinds that show them.
  if (!extra_ok && is_one_of(*t, {"booking", "review", "document", "confirmation", "generic"}))
    return refuse;
  return {};
}

}  // namespace pellacrest::receiver
