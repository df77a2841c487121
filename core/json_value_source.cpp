// The reading protocol over an already parsed value: the same sentences, no positions.
#include "core/json_read.hpp"

#include <fmt/format.h>

namespace pellacrest::core::json_detail {

using nlohmann::ordered_json;

namespace {

// Words the value found for a type error; scalars carry their content, so -3 gives "integer `-3`",
// while containers give only their kind. Objects reach the default case.
std::string found_value(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case ordered_json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case ordered_json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case ordered_json::value_t::number_float:
      return "floating point `" + format_shortest_double(v.get<double>()) + "`";
    case ordered_json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
    case ordered_json::value_t::array: return "sequence";
    case ordered_json::value_t::binary: return "byte array";
    default: return "map";
  }
}

}  // namespace

// The result is false in every case, so a reader can store the error and leave in one return
// statement.
bool ValueSource::fail_now(std::string message) {
  err_ = ReadError{std::move(message), 0, 0};
  return false;
}

bool ValueSource::fail_type(std::string_view expect) {
  return fail_now(invalid_type(found_value(*cur_), expect));
}

bool ValueSource::read_string(std::string& out, std::string_view expect) {
  // The type is tested before get, which throws on a mismatch; on failure out keeps its old
  // content.
  if (!cur_->is_string()) return fail_type(expect);
  out = cur_->get<std::string>();
  return true;
}

bool ValueSource::read_bool(bool& out) {
  if (!cur_->is_boolean()) return fail_type("a boolean");
  out = cur_->get<bool>();
  return true;
}

bool ValueSource::read_number(JsonNumber& out, std::string_view expect) {
  switch (cur_->type()) {
    case ordered_json::value_t::number_unsigned:
      out = JsonNumber{JsonNumber::Kind::unsigned_int, cur_->get<std::uint64_t>(), 0, 0};
      return true;
    case ordered_json::value_t::number_integer: {
      auto i = cur_->get<std::int64_t>();
      // A non-negative value held as signed is reported as unsigned, so 5 reads the same whichever
      // way it was stored, and signed_int here means a negative number.
      if (i >= 0)
        out = JsonNumber{JsonNumber::Kind::unsigned_int, static_cast<std::uint64_t>(i), 0, 0};
      else
        out = JsonNumber{JsonNumber::Kind::signed_int, 0, i, 0};
      return true;
    }
    case ordered_json::value_t::number_float:
      out = JsonNumber{JsonNumber::Kind::floating, 0, 0, cur_->get<double>()};
      return true;
    default: return fail_type(expect);
  }
}

bool ValueSource::read_any(ordered_json& out) {
  out = *cur_;
  return true;
}

bool ValueSource::read_map(ordered_json& out) {
  if (!cur_->is_object()) return fail_type("a map");
  out = *cur_;
  return true;
}

bool ValueSource::take_null(bool& is_null) {
  is_null = cur_->is_null();
  return true;
}

bool ValueSource::seq_begin(SeqState& st, std::string_view expect) {
  if (!cur_->is_array()) return fail_type(expect);
  // The state keeps its own pointer to the array because seq_next moves cur_ onto the elements.
  st.node = cur_;
  st.next = 0;
  return true;
}

// For [7, 8] two calls put cur_ on 7 and then 8; the third sets more to false and leaves cur_
// where it was. The end is not an error, so the result is still true.
bool ValueSource::seq_next(SeqState& st, bool& more) {
  more = st.next < st.node->size();
  if (more) cur_ = &(*st.node)[st.next++];
  return true;
}

bool ValueSource::seq_end(SeqState& st) {
  // Fails when the caller stopped early: after two of three elements the message names the full
  // length, 3, not the one left over.
  if (st.next < st.node->size())
    return fail_now(fmt::format("invalid length {}, expected fewer elements in array", st.node->size()));
  return true;
}

bool ValueSource::map_begin(MapState& st, std::string_view expect) {
  if (!cur_->is_object()) return fail_type(expect);
  st.node = cur_;
  st.it = cur_->cbegin();
  return true;
}

bool ValueSource::map_next_key(MapState& st, std::string& key, bool& more) {
  more = st.it != st.node->cend();
  if (more) {
    key = st.it.key();
    // The value's address is saved before the iterator advances; cur_ moves only in map_value, so
    // a value can be skipped by asking for the next key.
    st.pending = &st.it.value();
    ++st.it;
  }
  return true;
}

// Valid only after map_next_key has set more to true, since that call sets pending.
bool ValueSource::map_value(MapState& st) {
  cur_ = st.pending;
  return true;
}

char ValueSource::peek_container() const {
  if (cur_->is_array()) return '[';
  if (cur_->is_object()) return '{';
  return 0;
}

// Accepts "A" or {"A": value}. In the object form cur_ stays on the object and the value's address
// is kept for unit().
bool ValueSource::read_variant_name(std::string& name, bool& from_object) {
  from_object = false;
  if (cur_->is_string()) {
    name = cur_->get<std::string>();
    return true;
  }
  if (cur_->is_object()) {
    if (cur_->size() != 1) return fail_now("invalid value: map, expected map with a single key");
    auto it = cur_->cbegin();
    name = it.key();
    variant_value_ = &it.value();
    from_object = true;
    return true;
  }
  return fail_type("string or map");
}

// Checks the kept value rather than cur_: {"A": null} passes, {"A": 1} fails with integer `1` as
// the value found.
bool ValueSource::unit() {
  if (variant_value_ && !variant_value_->is_null())
    return fail_now(invalid_type(found_value(*variant_value_), "unit"));
  return true;
}

}  // namespace pellacrest::core::json_detail
