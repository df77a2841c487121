// Reading records from JSON: one declarative member table per record, read either from JSON
// text (our own pull tokenizer: duplicate members, depth budget, "at line L column C") or from
// an already parsed nlohmann::ordered_json value. Both drivers give the same sentences for the
// member checks (missing, unknown, wrong type or value, short arrays). They differ where only
// text can fail or the value has lost what the text showed: text alone has positions, syntax
// sentences, duplicate members and the depth budget ("recursion limit exceeded"); a positional
// array with too many elements is "trailing characters" in text and "invalid length N, expected
// fewer elements in array" from a value; an enumeration given as a number or as an object
// without exactly one member is "expected value" in text and an invalid type or value from a
// value. Bytes from outside the process are read as text (read_json_text, parse_json_text):
// a value carries no depth budget of its own.
//
// Declaring a record (put the table in the record's .cpp; the header only declares json_record):
//
//   struct Talsk { std::string base_url; std::string model; };
//   struct Disabled {};
//   struct DecisionSettings {
//     std::variant<Disabled, Talsk> value;
//     static const core::JsonTagged<DecisionSettings>& json_record();
//   };
//   enum class ByokKind { open_ai, anthropic };
//   const core::JsonEnum<ByokKind>& json_enum(ByokKind);       // found by ADL, same namespace
//
//   struct AiSettings {
//     DecisionSettings decision;
//     std::string user_preferred_lang;
//     bool reply_translation_context = false;
//     std::vector<std::string> team_queues;
//     std::uint64_t timeout_ms = 15000;                // a defaulted member keeps T{}'s value
//     std::optional<ByokKind> kind;
//     static const core::JsonRecord<AiSettings>& json_record();
//   };
//
//   // in the .cpp:
//   const core::JsonEnum<ByokKind>& json_enum(ByokKind) {
//     static const core::JsonEnum<ByokKind> e{{"open_ai", ByokKind::open_ai},
//                                             {"anthropic", ByokKind::anthropic}};
//     return e;
//   }
//   const core::JsonTagged<DecisionSettings>& DecisionSettings::json_record() {
//     static const auto r = core::tagged<DecisionSettings>("DecisionSettings", "type",
//         &DecisionSettings::value,
//         core::alternative<Disabled>("disabled", "Disabled"),     // no members: ignores the rest
//         core::alternative<Talsk>("talsk", "Talsk",
//             core::required("base_url", &Talsk::base_url),
//             core::required("model", &Talsk::model)));
//     return r;
//   }
//   const core::JsonRecord<AiSettings>& AiSettings::json_record() {
//     static const auto r = core::record<AiSettings>("AiSettings",
//         core::required("decision", &AiSettings::decision),
//         core::required("user_preferred_lang", &AiSettings::user_preferred_lang),
//         core::defaulted("reply_translation_context", &AiSettings::reply_translation_context),
//         core::defaulted("team_queues", &AiSettings::team_queues),
//         core::defaulted("timeout_ms", &AiSettings::timeout_ms),
//         core::optional("kind", &AiSettings::kind));       // member type std::optional<X>
//     return r;
//   }
//
//   auto a = core::read_json_text<AiSettings>(bytes_as_text);   // std::expected<AiSettings, ReadError>
//   auto b = core::read_json_value<AiSettings>(ordered_json_value);
//   if (!a) log(a.error().text());   // "missing field `decision` at line 1 column 2"
//
// Member kinds: required(name, &T::m); optional(name, &T::m) for std::optional members (missing
// or null = absent; required when read by position); defaulted(name, &T::m) keeps the value of a
// default-constructed T when missing, defaulted(name, &T::m, value) sets `value` instead.
// required_at / optional_at / defaulted_at<T>(name, accessor) do the same for a member reached
// through a function (members of a nested part written flat into the record's object).
// Record options: .refuse_unknown() fails on a member name not in the table; .default_whole()
// makes every member defaulted. A tagged record takes .refuse_unknown() for all alternatives.
// Member types read: std::string, bool, every integer width (range-checked), double, float,
// std::vector<X>, std::optional<X>, records and tagged records (static json_record()),
// enumerations (json_enum via ADL), nlohmann::ordered_json (any JSON value) and JsonMap (a JSON
// object only; a repeated name in text replaces the earlier value and keeps its place).
// Another type X can be read by specialising JsonRead<X> (see below).
//
// Writing: core::write_json_value (core/json_write.hpp) walks the same table, members in table
// order. Required and defaulted members are always written (an absent std::optional as null);
// an absent optional member is left out. Per member, .null_when_absent() writes an absent
// optional as null and .omit_when_empty() leaves out an absent optional, a false bool or an
// empty list. Tagged records and types with a JsonRead of their own have no writer.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellacrest::core {

// One reading failure. `message` is the sentence alone; a failure found in JSON text also
// carries its line (from 1) and column (bytes read on that line); line 0 means no position.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The sentence followed by " at line L column C" when it has a position.
  std::string text() const;
};

// A JSON object member whose value may be any object; kept in text order.
struct JsonMap {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
};

// Writes a text the way failure sentences and diagnostic forms quote it: in double quotes,
// with double quotes, backslashes and control characters escaped by a backslash.
std::string quote_text(std::string_view text);

// The shortest decimal form that reads back as the same double; integral values end in ".0"
// (2.0), large and small magnitudes use an exponent (1e100, 1.5e-7).
std::string format_shortest_double(double value);

// A JSON number as the tokenizer classifies it: integers that fit u64 are unsigned, negative
// integers that fit i64 are signed, everything else is a float.
struct JsonNumber {
  enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Reader trait: specialise for a member type of your own,
//   template <> struct JsonRead<X> {
//     template <class S> static bool read(S& src, X& out);
//   };
// where `src` is either source (JSON text or a parsed value) and offers, each returning false
// once it has recorded the failure (then return false at once):
//   src.read_string(std::string&)        a string; another kind fails "invalid type: ..."
//   src.read_bool(bool&)
//   src.read_number(JsonNumber&, expect) `expect` names the wanted kind in that sentence
//   src.read_any(nlohmann::ordered_json&) any value
//   src.take_null(bool& is_null)         consumes a null when one comes next
//   src.fail_now(std::string message)    fails with `message` at the current place
// and JsonRead<Y>::read(src, y) for a member type Y inside X.
template <class T, class = void>
struct JsonRead;

// Value names of an enumeration, in declaration order.
template <class E>
class JsonEnum {
 public:
  JsonEnum(std::initializer_list<std::pair<std::string_view, E>> entries) {
    for (const auto& [n, v] : entries) {
      names_.push_back(n);
      values_.push_back(v);
    }
  }
  const std::vector<std::string_view>& names() const { return names_; }
  const std::vector<E>& values() const { return values_; }
  // The name written for `value` (empty when `value` is not listed).
  std::string_view name(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == value) return names_[i];
    return {};
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<E> values_;
};

template <class E>
concept HasJsonEnum = std::is_enum_v<E> && requires(E e) { json_enum(e); };

template <class T>
class JsonRecord;
template <class T>
class JsonTagged;

}  // namespace pellacrest::core

// The sources, the type-erased member tables and the readers of the member types.
#define PELLACREST_CORE_JSON_READ_INSIDE
#include "core/json_read_detail.hpp"
#undef PELLACREST_CORE_JSON_READ_INSIDE

namespace pellacrest::core {

// ---- member kinds ----

template <class T, class M>
struct MemberOf {
  json_detail::MemberDesc desc;
  using record_type = T;

  // Writing: an absent optional is written as null instead of being left out.
  MemberOf null_when_absent() && {
    desc.omit_empty = false;
    return std::move(*this);
  }
  // Writing: left out when empty (absent, false, an empty list) instead of always written.
  MemberOf omit_when_empty() && {
    desc.omit_empty = true;
    return std::move(*this);
  }
};

template <class T, class M>
MemberOf<T, M> required(std::string_view name, M T::*ptr) {
  return {json_detail::make_member<T>(name, json_detail::field(ptr), json_detail::Presence::required)};
}

template <class T, class M>
MemberOf<T, std::optional<M>> optional(std::string_view name, std::optional<M> T::*ptr) {
  return {json_detail::make_member<T>(name, json_detail::field(ptr), json_detail::Presence::optional)};
}

template <class T, class M>
MemberOf<T, M> defaulted(std::string_view name, M T::*ptr) {
  return {json_detail::make_member<T>(name, json_detail::field(ptr), json_detail::Presence::defaulted)};
}

template <class T, class M, class V>
MemberOf<T, M> defaulted(std::string_view name, M T::*ptr, V value) {
  auto m = json_detail::make_member<T>(name, json_detail::field(ptr), json_detail::Presence::defaulted);
  m.set_default = [ptr, v = M(std::move(value))](void* obj) { static_cast<T*>(obj)->*ptr = v; };
  return {std::move(m)};
}

template <class T, class F>
MemberOf<T, void> required_at(std::string_view name, F access) {
  return {json_detail::make_member<T>(name, std::move(access), json_detail::Presence::required)};
}

template <class T, class F>
MemberOf<T, void> optional_at(std::string_view name, F access) {
  return {json_detail::make_member<T>(name, std::move(access), json_detail::Presence::optional)};
}

template <class T, class F>
MemberOf<T, void> defaulted_at(std::string_view name, F access) {
  return {json_detail::make_member<T>(name, std::move(access), json_detail::Presence::defaulted)};
}

// ---- records ----

template <class T>
class JsonRecord {
 public:
  JsonRecord(std::string_view name, std::vector<json_detail::MemberDesc> members) {
    desc_.name = std::string(name);
    desc_.expectation = "struct " + desc_.name;
    desc_.members = std::move(members);
  }
  JsonRecord& refuse_unknown() {
    desc_.refuse_unknown = true;
    return *this;
  }
  JsonRecord& default_whole() {
    desc_.default_whole = true;
    return *this;
  }
  const json_detail::RecordDesc& desc() const { return desc_; }

 private:
  json_detail::RecordDesc desc_;
};

template <class T, class... M>
JsonRecord<T> record(std::string_view name, MemberOf<T, M>... members) {
  return JsonRecord<T>(name, std::vector<json_detail::MemberDesc>{std::move(members.desc)...});
}

// ---- tagged records ----

// One alternative of a tagged record: its tag value, its variant name ("Talsk" in
// "struct variant DecisionSettings::Talsk") and its members. An alternative without members
// accepts and ignores whatever else the object holds.
template <class A>
struct Alternative {
  std::string_view tag;
  json_detail::RecordDesc desc;
};

template <class A, class... M>
Alternative<A> alternative(std::string_view tag, std::string_view variant_name,
                           MemberOf<A, M>... members) {
  Alternative<A> a;
  a.tag = tag;
  a.desc.name = std::string(variant_name);
  a.desc.members = std::vector<json_detail::MemberDesc>{std::move(members.desc)...};
  return a;
}

template <class T>
class JsonTagged {
 public:
  struct Alt {
    std::string_view tag;
    json_detail::RecordDesc desc;
    std::function<void*(T&)> emplace;  // switches the variant and returns the alternative
  };
  // Every alternative fails on a member name it does not list (the tag aside).
  JsonTagged& refuse_unknown() {
    for (Alt& a : alts) a.desc.refuse_unknown = true;
    return *this;
  }

  std::string enum_name;
  std::string tag_member;
  std::vector<Alt> alts;
  std::vector<std::string_view> tags;
};

template <class T, class V, class... A>
JsonTagged<T> tagged(std::string_view enum_name, std::string_view tag_member, V T::*storage,
                     Alternative<A>... alts) {
  JsonTagged<T> t;
  t.enum_name = std::string(enum_name);
  t.tag_member = std::string(tag_member);
  auto add = [&](auto&& alt, auto* type_tag) {
    using Alt = std::remove_pointer_t<decltype(type_tag)>;
    typename JsonTagged<T>::Alt a;
    a.tag = alt.tag;
    a.desc = std::move(alt.desc);
    a.desc.expectation = "struct variant " + t.enum_name + "::" + a.desc.name;
    a.emplace = [storage](T& obj) -> void* { return &(obj.*storage).template emplace<Alt>(); };
    t.tags.push_back(a.tag);
    t.alts.push_back(std::move(a));
  };
  (add(std::move(alts), static_cast<A*>(nullptr)), ...);
  return t;
}

// ---- entry points ----

// Reads T from JSON text: leading and trailing whitespace allowed, nothing else after it.
template <class T>
std::expected<T, ReadError> read_json_text(std::string_view text) {
  json_detail::TextSource src(text);
  T out{};
  if (!JsonRead<T>::read(src, out) || !src.finish()) return std::unexpected(src.take_error());
  return out;
}

// Reads T from a parsed value; failures carry no position.
template <class T>
std::expected<T, ReadError> read_json_value(const nlohmann::ordered_json& value) {
  json_detail::ValueSource src(value);
  T out{};
  if (!JsonRead<T>::read(src, out)) return std::unexpected(src.take_error());
  return out;
}

// Parses JSON text into a value with the same tokenizer (same sentences and positions; a
// repeated object member replaces the earlier value and keeps its place).
std::expected<nlohmann::ordered_json, ReadError> parse_json_text(std::string_view text);

}  // namespace pellacrest::core
