// Reading records from JSON: one declarative member table per record, read either from JSON
// text (our own pull tokenizer: duplicate members, depth budget, "at line L column C") or from
// an already parsed nlohmann::ordered_json value. Both drivers give the same failure sentences.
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
// Another type X can be read by specialising JsonRead<X> with
//   template <class S> static bool read(S& src, X& out);
// built from the source primitives below (read_string, read_number, fail_now, ...).
#pragma once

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

namespace json_detail {

// A JSON number as the tokenizer classifies it: integers that fit u64 are unsigned, negative
// integers that fit i64 are signed, everything else is a float.
struct Number {
  enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Found-value forms used after "invalid type: " / "invalid value: ".
std::string found_number(const Number& n);
std::string list_names(const std::vector<std::string_view>& names);

// Pull reader over JSON text with the positions and sentences of the reading rules.
class TextSource {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}

  struct SeqState { bool first = true; };
  struct MapState { bool first = true; };
  struct Mark { std::size_t index; int depth; };

  // Scalars. Each fails with the wrong-kind sentence naming `expect` for another kind.
  bool read_string(std::string& out, std::string_view expect = "a string");
  bool read_bool(bool& out);
  bool read_number(Number& out, std::string_view expect);
  bool read_any(nlohmann::ordered_json& out);
  bool read_map(nlohmann::ordered_json& out);
  // Consumes a null when one comes next; `is_null` tells whether it did.
  bool take_null(bool& is_null);
  bool skip();

  // Arrays and objects. seq_end/map_end check what follows the last element read.
  bool seq_begin(SeqState& st, std::string_view expect);
  bool seq_next(SeqState& st, bool& more);
  bool seq_end(SeqState& st);
  bool map_begin(MapState& st, std::string_view expect);
  bool map_next_key(MapState& st, std::string& key, bool& more);
  bool map_value(MapState& st);
  bool map_end(MapState& st);
  // What comes next: '[' array, '{' object, 0 anything else (or end of text).
  char peek_container();

  // Enumeration value: a string, or an object with one member whose value is null.
  bool read_variant_name(std::string& name, bool& from_object);
  bool end_variant_object();
  // Wrong-kind failure describing the value that comes next (consuming a scalar).
  bool fail_type(std::string_view expect);

  // Failure at the current place (scalar checks); a deferred failure gets its position when
  // the enclosing record closes (missing, duplicate and unknown members, short arrays).
  bool fail_now(std::string message);
  bool fail_deferred(std::string message);
  void place_after_seq();
  void place_after_map();

  Mark mark() const { return {i_, depth_}; }
  void reset(Mark m) { i_ = m.index; depth_ = m.depth; }
  bool finish();  // only whitespace may follow the value
  bool unit();    // the null of an enumeration object form

  ReadError take_error() { return std::move(*err_); }

 private:
  int peek_ws();
  int peek_byte() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool syntax_at(std::size_t index, const char* message);
  bool error(const char* message) { return syntax_at(i_, message); }
  bool peek_error(const char* message) { return syntax_at(std::min(s_.size(), i_ + 1), message); }
  bool enter();
  void leave() { ++depth_; }
  bool parse_ident(const char* rest);
  bool parse_str(std::string& out);
  bool parse_number(Number& out, bool compute);
  bool describe_next(std::string& found);
  bool value_into(nlohmann::ordered_json& out);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 128;
  std::optional<ReadError> err_;
};

// The same reading protocol over a parsed value (no positions).
class ValueSource {
 public:
  explicit ValueSource(const nlohmann::ordered_json& root) : cur_(&root) {}

  struct SeqState { const nlohmann::ordered_json* node = nullptr; std::size_t next = 0; };
  struct MapState {
    const nlohmann::ordered_json* node = nullptr;
    nlohmann::ordered_json::const_iterator it;
    const nlohmann::ordered_json* pending = nullptr;
  };
  struct Mark { const nlohmann::ordered_json* cur; };

  bool read_string(std::string& out, std::string_view expect = "a string");
  bool read_bool(bool& out);
  bool read_number(Number& out, std::string_view expect);
  bool read_any(nlohmann::ordered_json& out);
  bool read_map(nlohmann::ordered_json& out);
  bool take_null(bool& is_null);
  bool skip() { return true; }

  bool seq_begin(SeqState& st, std::string_view expect);
  bool seq_next(SeqState& st, bool& more);
  bool seq_end(SeqState& st);
  bool map_begin(MapState& st, std::string_view expect);
  bool map_next_key(MapState& st, std::string& key, bool& more);
  bool map_value(MapState& st);
  bool map_end(MapState&) { return true; }
  char peek_container() const;

  bool read_variant_name(std::string& name, bool& from_object);
  bool end_variant_object() { return true; }
  bool fail_type(std::string_view expect);

  bool fail_now(std::string message);
  bool fail_deferred(std::string message) { return fail_now(std::move(message)); }
  void place_after_seq() {}
  void place_after_map() {}

  Mark mark() const { return {cur_}; }
  void reset(Mark m) { cur_ = m.cur; }
  bool finish() { return true; }
  bool unit();

  ReadError take_error() { return std::move(*err_); }

 private:
  const nlohmann::ordered_json* cur_;
  const nlohmann::ordered_json* variant_value_ = nullptr;
  std::optional<ReadError> err_;
};

enum class Presence { required, optional, defaulted };

// A member of a record with its reader type-erased over the concrete record type.
struct MemberDesc {
  std::string name;
  Presence presence = Presence::required;
  std::function<bool(TextSource&, void*)> read_text;
  std::function<bool(ValueSource&, void*)> read_value;
  std::function<void(void*)> set_default;  // empty: the default-constructed value stays
};

struct RecordDesc {
  std::string name;         // "AiSettings"
  std::string expectation;  // "struct AiSettings" or "struct variant E::V"
  std::vector<MemberDesc> members;
  bool refuse_unknown = false;
  bool default_whole = false;
};

// The record drivers: `skip_key` is a member name to step over (a variant's tag), and
// `skip_first` steps over the tag element of a variant's array form.
bool read_record(TextSource& src, const RecordDesc& rec, void* obj,
                 std::string_view skip_key = {}, bool skip_first = false);
bool read_record(ValueSource& src, const RecordDesc& rec, void* obj,
                 std::string_view skip_key = {}, bool skip_first = false);

// Finds the tag of a tagged record and its alternative (index into `tags`); leaves the source
// at the start of the object (or array) so that the alternative can be read from it, and
// `end` just after it.
bool find_tag(TextSource& src, std::string_view enum_name, std::string_view tag,
              const std::vector<std::string_view>& tags, std::size_t& which, bool& is_array,
              TextSource::Mark& end);
bool find_tag(ValueSource& src, std::string_view enum_name, std::string_view tag,
              const std::vector<std::string_view>& tags, std::size_t& which, bool& is_array,
              ValueSource::Mark& end);

// The enumeration reader over a name list; `which` receives the index of the name.
bool read_enum_index(TextSource& src, const std::vector<std::string_view>& names, std::size_t& which);
bool read_enum_index(ValueSource& src, const std::vector<std::string_view>& names, std::size_t& which);

template <class T>
concept HasRecordTable = requires { T::json_record(); };

}  // namespace json_detail

// Reader trait: specialise for a member type of your own.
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

// ---- member descriptors ----

template <class T, class M>
json_detail::MemberDesc make_member(std::string_view name, M T::*ptr, json_detail::Presence p) {
  json_detail::MemberDesc d;
  d.name = std::string(name);
  d.presence = p;
  d.read_text = [ptr](json_detail::TextSource& s, void* obj) {
    return JsonRead<M>::read(s, static_cast<T*>(obj)->*ptr);
  };
  d.read_value = [ptr](json_detail::ValueSource& s, void* obj) {
    return JsonRead<M>::read(s, static_cast<T*>(obj)->*ptr);
  };
  return d;
}

// The same through an accessor, for a member that lives in a nested part of T (a body whose
// members are written flat into the record's object): required_at<T>("x", [](T& t) -> auto& {...}).
template <class T, class F>
json_detail::MemberDesc make_member_at(std::string_view name, F access, json_detail::Presence p) {
  using M = std::remove_reference_t<std::invoke_result_t<F&, T&>>;
  json_detail::MemberDesc d;
  d.name = std::string(name);
  d.presence = p;
  d.read_text = [access](json_detail::TextSource& s, void* obj) mutable {
    return JsonRead<M>::read(s, access(*static_cast<T*>(obj)));
  };
  d.read_value = [access](json_detail::ValueSource& s, void* obj) mutable {
    return JsonRead<M>::read(s, access(*static_cast<T*>(obj)));
  };
  return d;
}

template <class T, class M>
struct MemberOf {
  json_detail::MemberDesc desc;
  using record_type = T;
};

template <class T, class M>
MemberOf<T, M> required(std::string_view name, M T::*ptr) {
  return {make_member(name, ptr, json_detail::Presence::required)};
}

template <class T, class M>
MemberOf<T, std::optional<M>> optional(std::string_view name, std::optional<M> T::*ptr) {
  return {make_member(name, ptr, json_detail::Presence::optional)};
}

template <class T, class M>
MemberOf<T, M> defaulted(std::string_view name, M T::*ptr) {
  return {make_member(name, ptr, json_detail::Presence::defaulted)};
}

template <class T, class M, class V>
MemberOf<T, M> defaulted(std::string_view name, M T::*ptr, V value) {
  auto m = make_member(name, ptr, json_detail::Presence::defaulted);
  m.set_default = [ptr, v = M(std::move(value))](void* obj) { static_cast<T*>(obj)->*ptr = v; };
  return {std::move(m)};
}

template <class T, class F>
MemberOf<T, void> required_at(std::string_view name, F access) {
  return {make_member_at<T>(name, std::move(access), json_detail::Presence::required)};
}

template <class T, class F>
MemberOf<T, void> optional_at(std::string_view name, F access) {
  return {make_member_at<T>(name, std::move(access), json_detail::Presence::optional)};
}

template <class T, class F>
MemberOf<T, void> defaulted_at(std::string_view name, F access) {
  return {make_member_at<T>(name, std::move(access), json_detail::Presence::defaulted)};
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

// ---- the readers of each member type ----

template <>
struct JsonRead<std::string> {
  template <class S>
  static bool read(S& s, std::string& v) { return s.read_string(v); }
};

template <>
struct JsonRead<bool> {
  template <class S>
  static bool read(S& s, bool& v) { return s.read_bool(v); }
};

template <class I>
struct JsonRead<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view width() {
    if constexpr (std::is_signed_v<I>) {
      if constexpr (sizeof(I) == 1) return "i8";
      else if constexpr (sizeof(I) == 2) return "i16";
      else if constexpr (sizeof(I) == 4) return "i32";
      else return "i64";
    } else {
      if constexpr (sizeof(I) == 1) return "u8";
      else if constexpr (sizeof(I) == 2) return "u16";
      else if constexpr (sizeof(I) == 4) return "u32";
      else return "u64";
    }
  }
  template <class S>
  static bool read(S& s, I& v) {
    using json_detail::Number;
    Number n;
    if (!s.read_number(n, width())) return false;
    if (n.kind == Number::Kind::floating)
      return s.fail_now("invalid type: " + json_detail::found_number(n) + ", expected " +
                        std::string(width()));
    bool fits;
    if (n.kind == Number::Kind::unsigned_int)
      fits = n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    else
      fits = std::is_signed_v<I> && n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
    if (!fits)
      return s.fail_now("invalid value: " + json_detail::found_number(n) + ", expected " +
                        std::string(width()));
    v = n.kind == Number::Kind::unsigned_int ? static_cast<I>(n.u) : static_cast<I>(n.i);
    return true;
  }
};

template <class F>
struct JsonRead<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  template <class S>
  static bool read(S& s, F& v) {
    using json_detail::Number;
    Number n;
    if (!s.read_number(n, sizeof(F) == 4 ? "f32" : "f64")) return false;
    switch (n.kind) {
      case Number::Kind::unsigned_int: v = static_cast<F>(n.u); break;
      case Number::Kind::signed_int: v = static_cast<F>(n.i); break;
      case Number::Kind::floating: v = static_cast<F>(n.f); break;
    }
    return true;
  }
};

template <>
struct JsonRead<nlohmann::ordered_json> {
  template <class S>
  static bool read(S& s, nlohmann::ordered_json& v) { return s.read_any(v); }
};

template <>
struct JsonRead<JsonMap> {
  template <class S>
  static bool read(S& s, JsonMap& v) { return s.read_map(v.value); }
};

template <class X>
struct JsonRead<std::optional<X>> {
  template <class S>
  static bool read(S& s, std::optional<X>& v) {
    bool null = false;
    if (!s.take_null(null)) return false;
    if (null) {
      v.reset();
      return true;
    }
    return JsonRead<X>::read(s, v.emplace());
  }
};

template <class X>
struct JsonRead<std::vector<X>> {
  template <class S>
  static bool read(S& s, std::vector<X>& v) {
    typename S::SeqState st;
    if (!s.seq_begin(st, "a sequence")) return false;
    v.clear();
    for (;;) {
      bool more = false;
      if (!s.seq_next(st, more)) return false;
      if (!more) break;
      if (!JsonRead<X>::read(s, v.emplace_back())) return false;
    }
    return s.seq_end(st);
  }
};

template <class T>
  requires json_detail::HasRecordTable<T> &&
           std::is_same_v<std::remove_cvref_t<decltype(T::json_record())>, JsonRecord<T>>
struct JsonRead<T> {
  template <class S>
  static bool read(S& s, T& v) { return json_detail::read_record(s, T::json_record().desc(), &v); }
};

template <class T>
  requires json_detail::HasRecordTable<T> &&
           std::is_same_v<std::remove_cvref_t<decltype(T::json_record())>, JsonTagged<T>>
struct JsonRead<T> {
  template <class S>
  static bool read(S& s, T& v) {
    const JsonTagged<T>& t = T::json_record();
    std::size_t which = 0;
    bool is_array = false;
    typename S::Mark end{};
    if (!json_detail::find_tag(s, t.enum_name, t.tag_member, t.tags, which, is_array, end))
      return false;
    const auto& alt = t.alts[which];
    void* obj = alt.emplace(v);
    if ((!alt.desc.members.empty() || alt.desc.refuse_unknown) &&
        !json_detail::read_record(s, alt.desc, obj, t.tag_member, is_array))
      return false;
    s.reset(end);
    return true;
  }
};

template <class E>
  requires HasJsonEnum<E>
struct JsonRead<E> {
  template <class S>
  static bool read(S& s, E& v) {
    const auto& e = json_enum(E{});
    std::size_t which = 0;
    if (!json_detail::read_enum_index(s, e.names(), which)) return false;
    v = e.values()[which];
    return true;
  }
};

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
