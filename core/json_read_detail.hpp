// Internals of core/json_read.hpp: the two sources (JSON text, parsed value), the type-erased
// member tables, and the readers and writers of the member types. Only core/json_read.hpp
// includes this.
#pragma once

#ifndef PELLACREST_CORE_JSON_READ_INSIDE
#error "include core/json_read.hpp instead"
#endif

namespace pellacrest::core {

namespace json_detail {

// Found-value forms used after "invalid type: " / "invalid value: ", and that sentence.
std::string found_number(const JsonNumber& n);
std::string list_names(const std::vector<std::string_view>& names);
std::string invalid_type(std::string_view found, std::string_view expect);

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
  bool read_number(JsonNumber& out, std::string_view expect);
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
  // Gives a deferred failure the position after the array (']') or object ('}') it is in.
  void place_after(char close);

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
  bool parse_number(JsonNumber& out, bool compute);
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
  bool read_number(JsonNumber& out, std::string_view expect);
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
  void place_after(char) {}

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
  // The member's value as written, and whether it is empty (an absent optional, false, an
  // empty list); both empty when the member type has no writer.
  std::function<nlohmann::ordered_json(const void*)> write;
  std::function<bool(const void*)> is_empty;
  bool omit_empty = false;  // an empty value is left out when writing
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

template <class T>
concept PlainRecord = HasRecordTable<T> &&
    std::is_same_v<std::remove_cvref_t<decltype(T::json_record())>, JsonRecord<T>>;
template <class T>
concept TaggedRecord = HasRecordTable<T> &&
    std::is_same_v<std::remove_cvref_t<decltype(T::json_record())>, JsonTagged<T>>;

template <class X>
inline constexpr bool is_optional_v = false;
template <class X>
inline constexpr bool is_optional_v<std::optional<X>> = true;
template <class X>
inline constexpr bool is_vector_v = false;
template <class X, class A>
inline constexpr bool is_vector_v<std::vector<X, A>> = true;

// The record's members as an object, in table order (core/json_write.cpp).
nlohmann::ordered_json write_record(const RecordDesc& rec, const void* obj);

// Types the table writer knows; tagged records and types read by a JsonRead of their own are
// not written.
template <class M>
constexpr bool writable() {
  if constexpr (is_optional_v<M> || is_vector_v<M>)
    return writable<typename M::value_type>();
  else
    return std::is_arithmetic_v<M> || std::is_same_v<M, std::string> ||
           std::is_same_v<M, nlohmann::ordered_json> || std::is_same_v<M, JsonMap> ||
           HasJsonEnum<M> || PlainRecord<M>;
}

template <class M>
nlohmann::ordered_json write_value(const M& v) {
  if constexpr (is_optional_v<M>) {
    return v ? write_value(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (is_vector_v<M>) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : v) list.push_back(write_value(e));
    return list;
  } else if constexpr (HasJsonEnum<M>) {
    return std::string(json_enum(v).name(v));
  } else if constexpr (PlainRecord<M>) {
    return write_record(M::json_record().desc(), &v);
  } else if constexpr (std::is_same_v<M, JsonMap>) {
    return v.value;
  } else {
    return nlohmann::ordered_json(v);
  }
}

template <class M>
bool is_empty(const M& v) {
  if constexpr (is_optional_v<M> || std::is_same_v<M, bool>)
    return !v;
  else if constexpr (is_vector_v<M>)
    return v.empty();
  else
    return false;
}

// A member reached through `access` (T& -> member&): a field pointer, or a member of a nested
// part of T whose members are written flat into the record's object.
template <class T, class F>
MemberDesc make_member(std::string_view name, F access, Presence p) {
  using M = std::remove_reference_t<std::invoke_result_t<F&, T&>>;
  MemberDesc d;
  d.name = std::string(name);
  d.presence = p;
  d.read_text = [access](TextSource& s, void* obj) mutable {
    return JsonRead<M>::read(s, access(*static_cast<T*>(obj)));
  };
  d.read_value = [access](ValueSource& s, void* obj) mutable {
    return JsonRead<M>::read(s, access(*static_cast<T*>(obj)));
  };
  if constexpr (writable<M>()) {
    // The accessor takes T& for reading; writing only looks through it.
    d.write = [access](const void* obj) mutable {
      return write_value<M>(access(const_cast<T&>(*static_cast<const T*>(obj))));
    };
    d.is_empty = [access](const void* obj) mutable {
      return is_empty<M>(access(const_cast<T&>(*static_cast<const T*>(obj))));
    };
  }
  d.omit_empty = p == Presence::optional;
  return d;
}

template <class T, class M>
auto field(M T::*ptr) {
  return [ptr](T& t) -> M& { return t.*ptr; };
}

}  // namespace json_detail

// Member types read by one source primitive each.
template <class V>
  requires std::is_same_v<V, std::string> || std::is_same_v<V, bool> ||
           std::is_same_v<V, nlohmann::ordered_json> || std::is_same_v<V, JsonMap>
struct JsonRead<V> {
  template <class S>
  static bool read(S& s, V& v) {
    if constexpr (std::is_same_v<V, std::string>) return s.read_string(v);
    else if constexpr (std::is_same_v<V, bool>) return s.read_bool(v);
    else if constexpr (std::is_same_v<V, JsonMap>) return s.read_map(v.value);
    else return s.read_any(v);
  }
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
    JsonNumber n;
    if (!s.read_number(n, width())) return false;
    if (n.kind == JsonNumber::Kind::floating)
      return s.fail_now("invalid type: " + json_detail::found_number(n) + ", expected " +
                        std::string(width()));
    bool fits;
    if (n.kind == JsonNumber::Kind::unsigned_int)
      fits = n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    else
      fits = std::is_signed_v<I> && n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
    if (!fits)
      return s.fail_now("invalid value: " + json_detail::found_number(n) + ", expected " +
                        std::string(width()));
    v = n.kind == JsonNumber::Kind::unsigned_int ? static_cast<I>(n.u) : static_cast<I>(n.i);
    return true;
  }
};

template <class F>
struct JsonRead<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  template <class S>
  static bool read(S& s, F& v) {
    JsonNumber n;
    constexpr std::string_view width = sizeof(F) == 4 ? "f32" : "f64";
    if (!s.read_number(n, width)) return false;
    // Beyond the member's range it would read as infinity, be written as null and never read
    // back: refused, as an integer too wide for its member is.
    if (n.kind == JsonNumber::Kind::floating && std::fabs(n.f) > static_cast<double>(std::numeric_limits<F>::max()))
      return s.fail_now("invalid value: " + json_detail::found_number(n) + ", expected " + std::string(width));
    switch (n.kind) {
      case JsonNumber::Kind::unsigned_int: v = static_cast<F>(n.u); break;
      case JsonNumber::Kind::signed_int: v = static_cast<F>(n.i); break;
      case JsonNumber::Kind::floating: v = static_cast<F>(n.f); break;
    }
    return true;
  }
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

template <json_detail::PlainRecord T>
struct JsonRead<T> {
  template <class S>
  static bool read(S& s, T& v) { return json_detail::read_record(s, T::json_record().desc(), &v); }
};

template <json_detail::TaggedRecord T>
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

}  // namespace pellacrest::core
